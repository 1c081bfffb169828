/*
 * Blends fisheye sets on an OpenCL device through an engine chosen at construction by the optical
 * flow setting. `init` must succeed first; then a `setOrigin` overload leaves the images in
 * `origin` as cv::UMat, and a `blend` overload hands them to the engine. The overloads for cv::Mat
 * and AVFrame convert at the edges and rely on the cv::UMat ones for the blending. An empty
 * panorama is how a failed blend is passed from one overload to the next.
 */
#include "stitcher/OpenCLBlender.h"

#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "SeamlessBlender/SeamlessBlender.h"
#include "llog.h"
#include "stitcher/BlendSetup.h"
#include "stitcher/OpenclBlenderEngines.h"
#include "media/gpu_frame_conversion.h"

OpenCLBlender::OpenCLBlender(StitchParam& param, bool frames)
    : MultifisheyeBlender(param),
      videoFrames(frames),
      blender(OpenclBlenderFactory::CreateBlender(param.blend.useOpticalFlow)) {}

OpenCLBlender::~OpenCLBlender() {
  blender.reset();
  origin.reset();
}

bool OpenCLBlender::init() {
  if (!vlq::SeamlessBlender::isOpenclAvailable()) {
    LLOG(ERROR) << "opencl not available";
    return false;
  }
  LLOG(INFO) << "init opencl blender";
  BlendSetup setup;
  // Comes before the group is read below: `setup` supplies the offsets, sizes and panorama type
  // that the engine's Init takes.
  if (!makeBlendSetup(param, setup)) return false;
  // Nothing blends 16-bit Bayer images on the device.
  if (param.input.type == InputParam::kRaw) {
    LLOG(ERROR) << "raw input has no OpenCL blender; use <blender type=\"cpu\"/>";
    return false;
  }
  const SourceFileGroup& group = *param.input.groups[0];
  LLOG(INFO) << "init param:" << param.blend.offset.pano << ";" << group.width << ";"
             << group.height << ";" << param.output.width << ";" << param.output.height;
  if (!blender->Init(setup.first, setup.widths, setup.heights, setup.outWidth, setup.outHeight,
                     setup.panoType, vlq::BLENDER_OPENCL,
                     static_cast<vlq::SPEED>(param.blend.samplingLevel), setup.second)) {
    LLOG(ERROR) << "init opencl blender failed";
    return false;
  }
  return true;
}

void OpenCLBlender::setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> images) {
  const int lenses = param.input.lensCount;
  const int count = images ? static_cast<int>(images->frames.size()) : 0;
  if (count != lenses) {
    LLOG(ERROR) << "image set of " << count << " images for " << lenses << " lenses ignored";
    return;
  }
  // An existing set of the right size is reused and its entries are replaced one by one. A wrong
  // count returned earlier, so the previous set is then still there for the next blend.
  if (!origin || static_cast<int>(origin->frames.size()) != lenses) {
    origin = std::make_shared<FisheyeOrigin<cv::UMat>>(lenses);
  }
  for (int i = 0; i < lenses; ++i) {
    // A new UMat for each image gets its own buffer, so replacing the entry does not overwrite
    // pixels that another holder of the old UMat still uses.
    cv::UMat device;
    images->getFrameAt(i).copyTo(device);
    std::lock_guard<std::mutex> lock(origin->mutex);
    origin->frames[i] = device;
    origin->filled[i] = true;
  }
}

void OpenCLBlender::setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> decoded) {
  const int count = decoded ? static_cast<int>(decoded->frames.size()) : 0;
  auto images = std::make_shared<FisheyeOrigin<cv::UMat>>(count);
  for (int i = 0; i < count; ++i) {
    const std::shared_ptr<AVFrame> frame = decoded->getFrameAt(i);
    // A missing frame is skipped without shrinking the set: its slot stays unfilled and the later
    // lenses keep their indices.
    if (!frame) continue;
    cv::UMat image;
    if (!vlq::halvo::avFrame2GpuMat(frame, image)) {
      LLOG(ERROR) << "the decoded frame of lens " << i << " could not be converted";
      // Drops the earlier set as well, or the next blend would repeat the previous panorama as if
      // it were new.
      origin.reset();
      return;
    }
    images->addFrameAt(i, image);
  }
  setOrigin(images);
}

void OpenCLBlender::setOrigin(std::shared_ptr<FisheyeOrigin<cv::UMat>> images) {
  origin = std::move(images);
}

void OpenCLBlender::blend(cv::UMat& pano) {
  vlq::PerformanceTrackingObj timer("opencl blend");
  LLOG(INFO) << "blend start:" << videoFrames << ";" << startFlag;
  bool blended = false;
  if (!origin) {
    LLOG(ERROR) << "blend without images";
  } else {
    blended = videoFrames ? blender->BlendFrame(origin->frames, pano)
                          : blender->BlendImage(origin->frames, pano);
  }
  // Clears whatever a failed engine call left behind, because the other two overloads judge
  // success by `empty()` alone.
  if (!blended) pano.release();
  LLOG(INFO) << "blend complete";
}

void OpenCLBlender::blend(cv::Mat& pano) {
  cv::UMat device;
  blend(device);
  if (device.empty()) {
    pano.release();
    return;
  }
  device.copyTo(pano);
}

void OpenCLBlender::blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext* context) {
  if (!context) return;
  if (!frame) {
    LLOG(ERROR) << "blend into an empty output frame";
    return;
  }
  cv::UMat pano;
  blend(pano);
  // Resetting the pointer is the caller's only sign of failure, as nothing is returned. A null
  // context, by contrast, returned above with the frame untouched.
  if (pano.empty() || !vlq::halvo::gpuMat2AVFrame(context, pano, frame)) frame.reset();
}

void OpenCLBlender::setRotation(cv::Mat& rotation) {
  cv::UMat device;
  rotation.copyTo(device);
  // Call this after `init`: the engines drop a rotation that arrives before their own Init has
  // made the inner blender.
  blender->SetRotation(device);
}
