/*
 * Runs the CPU blending engine on sets of lens images and converts between decoded video frames
 * and the BGR matrices it works on. init() comes first, then for each panorama a setOrigin()
 * followed by a blend(). Both setOrigin() forms end in the same stored image set, and the frame
 * version of blend() calls the matrix version and converts its result. The two scalers are created
 * on first use and shared by later calls. Failures show up as an empty panorama or a reset frame,
 * not as a return value.
 */
#include "stitcher/CpuSeamlessBlender.h"

#include <cstring>
#include <exception>
#include <string>

#include "SeamlessBlender/SeamlessBlender.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "llog.h"
#include "stitcher/BlendSetup.h"
#include "utils/JobFailure.h"

CpuSeamlessBlender::CpuSeamlessBlender(StitchParam& param, bool frames)
    : MultifisheyeBlender(param), videoFrames(frames) {
  // The engine type is fixed here for the object's lifetime, so param must already hold the final
  // input type and blend mode.
  const vlq::BLENDERTYPE type =
      param.input.type == InputParam::kRaw ? vlq::BLENDER_RAW : vlq::BLENDER_CPU;
  blender = std::make_unique<vlq::SeamlessBlender>(type, panoTypeFor(param.blend));
}

CpuSeamlessBlender::~CpuSeamlessBlender() {
  blender.reset();
  origin.reset();
}

bool CpuSeamlessBlender::init() {
  LLOG(INFO) << "init cpu blender";
  BlendSetup setup;
  if (!makeBlendSetup(param, setup)) return false;
  // The raw blend writes whole 2 x 2 Bayer cells.
  if (param.input.type == InputParam::kRaw &&
      (setup.outWidth % 2 != 0 || setup.outHeight % 2 != 0)) {
    LLOG(ERROR) << "raw panorama needs an even width and eye height, got " << setup.outWidth
                << "x" << setup.outHeight << " (output " << param.output.width << "x"
                << param.output.height << ")";
    return false;
  }
  // Dereferenced without a test because makeBlendSetup() has already refused an empty group list
  // and a null first group.
  const SourceFileGroup& group = *param.input.groups[0];
  LLOG(INFO) << "init param:" << param.blend.offset.pano << ";" << group.width << ";"
             << group.height << ";" << param.output.width << ";" << param.output.height
             << "speed:" << param.blend.samplingLevel;
  blender->setSpeed(static_cast<vlq::SPEED>(param.blend.samplingLevel));
  // An empty setup.second means that the first offset serves the whole panorama.
  if (!blender->init(setup.first, setup.widths, setup.heights, setup.outWidth, setup.outHeight,
                     setup.second)) {
    LLOG(ERROR) << "init seamless blender failed";
    return false;
  }
  LLOG(INFO) << "init complete";
  return true;
}

void CpuSeamlessBlender::setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> images) {
  origin = std::move(images);
}

// A null or empty set returns before anything changes. Otherwise slot 0 sets the size and format
// the other lenses must share, and the images are stored only once the whole set has been
// converted.
void CpuSeamlessBlender::setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> decoded) {
  const int count = decoded ? static_cast<int>(decoded->frames.size()) : 0;
  if (count <= 0) return;
  // A set that cannot be converted whole leaves no images, so the next blend
  // fails instead of blending last frame's lenses with this one's.
  auto fail = [this](const std::string& why) {
    LLOG(ERROR) << why;
    origin.reset();
  };
  const std::shared_ptr<AVFrame>& first = decoded->frames[0];
  if (!first) return fail("decoded frame set without a frame in slot 0");
  const auto format = static_cast<AVPixelFormat>(first->format);

  auto images = std::make_shared<FisheyeOrigin<cv::Mat>>(count);
  if (format == AV_PIX_FMT_CUDA) {
    // No device download exists here: the lenses stay empty images.
    for (int i = 0; i < count; ++i) images->addFrameAt(i, cv::Mat());
    setOrigin(images);
    return;
  }
  // BGR24 frames need no scaler. One that fails to initialise is dropped, so the next set tries
  // again instead of using a half-built one.
  if (format != AV_PIX_FMT_BGR24 && !inScaler) {
    inScaler = std::make_shared<vlq::Scaler>(first->width, first->height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
    if (!inScaler->Init(first)) {
      inScaler.reset();
      return fail("cannot convert decoded frames of format " + std::to_string(first->format) + " to BGR");
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::shared_ptr<AVFrame>& frame = decoded->frames[i];
    if (!frame) return fail("decoded frame set without a frame in slot " + std::to_string(i));
    // One scaler, initialised from slot 0, converts all lenses, so a frame of another size or
    // format cannot go through it.
    if (frame->width != first->width || frame->height != first->height || frame->format != first->format) {
      return fail("decoded frame of lens " + std::to_string(i) + " is " + std::to_string(frame->width) + "x" +
                  std::to_string(frame->height) + " format " + std::to_string(frame->format) + ", lens 0's is " +
                  std::to_string(first->width) + "x" + std::to_string(first->height) + " format " +
                  std::to_string(first->format));
    }
    std::shared_ptr<AVFrame> bgr = frame;
    if (format != AV_PIX_FMT_BGR24 && inScaler->ScaleFrame(frame, bgr) < 0) {
      return fail("cannot convert the decoded frame of lens " + std::to_string(i) + " to BGR");
    }
    // The matrix allocates its own pixels, so the image stays valid after the decoded frame is
    // released.
    cv::Mat image(bgr->height, bgr->width, CV_8UC3);
    const size_t rowBytes = static_cast<size_t>(bgr->width) * 3;
    for (int y = 0; y < bgr->height; ++y) {
      // Copied row by row because frame rows may be padded: at width 1002 a row has 3006 bytes of
      // pixels, but with 32-byte alignment the next row starts 3008 bytes later.
      std::memcpy(image.ptr(y), bgr->data[0] + static_cast<ptrdiff_t>(y) * bgr->linesize[0], rowBytes);
    }
    images->addFrameAt(i, image);
  }
  setOrigin(images);
}

void CpuSeamlessBlender::blend(cv::Mat& pano) {
  LLOG(INFO) << "blend start:" << videoFrames << ";" << startFlag;
  if (!origin) {
    LLOG(ERROR) << "blend without images";
    pano.release();
    return;
  }
  bool blended = false;
  try {
    // The video call may use the previous frame's flow, so frames must arrive in stream order; the
    // image call treats each set on its own.
    blended = videoFrames ? blender->blendFrame(origin->frames, pano)
                          : blender->blendImage(origin->frames, pano);
  } catch (const std::exception& e) {
    // Memory that ran out is the job's to report.
    if (job_failure::outOfMemory(std::current_exception())) throw;
    // The raw blender throws on a wrong image count.
    LLOG(ERROR) << "blend failed: " << e.what();
  }
  // Covers both a false result and a caught exception, since blended is still false after either.
  if (!blended) pano.release();
  LLOG(INFO) << "blend complete";
}

// `frame` is both input and output: its size, format and metadata describe what is wanted, and it
// is reset when the blend or the scaler setup fails. Callers must test it afterwards.
void CpuSeamlessBlender::blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext*) {
  if (!frame) {
    LLOG(ERROR) << "blend into an empty output frame";
    return;
  }
  std::shared_ptr<AVFrame> bgr = vlq::NewAVFrame(frame->width, frame->height, AV_PIX_FMT_BGR24, 32);
  av_frame_copy_props(bgr.get(), frame.get());
  cv::Mat pano;
  blend(pano);
  // Checked before the copy, which reads the panorama at the frame's dimensions. A 16-bit raw
  // mosaic fails the type test, so this path delivers BGR panoramas only.
  if (pano.empty() || pano.cols != bgr->width || pano.rows != bgr->height || pano.type() != CV_8UC3) {
    LLOG(ERROR) << "the blend gave no " << bgr->width << "x" << bgr->height << " BGR panorama";
    frame.reset();
    return;
  }
  const size_t rowBytes = static_cast<size_t>(bgr->width) * 3;
  for (int y = 0; y < bgr->height; ++y) {
    std::memcpy(bgr->data[0] + static_cast<ptrdiff_t>(y) * bgr->linesize[0], pano.ptr(y), rowBytes);
  }
  if (!outScaler) {
    // A CUDA frame lives in GPU memory, which the software scaler cannot write, so the panorama is
    // converted to NV12 in main memory instead.
    const auto target = frame->format == AV_PIX_FMT_CUDA ? AV_PIX_FMT_NV12 : static_cast<AVPixelFormat>(frame->format);
    outScaler = std::make_shared<vlq::Scaler>(frame->width, frame->height, target, SWS_FAST_BILINEAR);
    if (!outScaler->Init(bgr)) {
      LLOG(ERROR) << "cannot convert the BGR panorama to format " << frame->format;
      outScaler.reset();
      frame.reset();
      return;
    }
  }
  // On failure the scaler logs it and leaves `frame` empty.
  outScaler->ScaleFrame(bgr, frame);
}

void CpuSeamlessBlender::setRotation(cv::Mat& rotation) { blender->setRotation(rotation); }
