#include "stitcher/CpuSeamlessBlender.h"

#include <cstring>
#include <string>

#include "Offset.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "llog.h"

namespace {

vlq::PANOTYPE panoTypeFor(const BlendParam& blend) {
  if (blend.mode == vlq::halvo::kStereoTopLeft) return vlq::PANO_STEREO_LEFT_TOP;
  if (blend.mode == vlq::halvo::kStereoTopRight) return vlq::PANO_STEREO_RIGHT_TOP;
  return vlq::PANO_MONO;
}

// The engine would blend a NaN angle or a zero radius into a black or
// smeared panorama; the ERROR names the lens, its photo and the value.
bool usableOffset(const std::string& offset, const SourceFileGroup& group, int lensCount) {
  int lens = -1;
  const std::string why = vlq::Offset::problem(offset, lens);
  if (!why.empty()) {
    if (lens < 0) {
      LLOG(ERROR) << "unusable offset: " << why;
    } else {
      const bool named = lens < static_cast<int>(group.files.size());
      LLOG(ERROR) << "unusable offset for lens " << lens
                  << (named ? " (" + group.files[lens] + ")" : std::string()) << ": " << why;
    }
    return false;
  }
  const int count = vlq::Offset::toInt(vlq::Offset::split(offset)[0]);
  if (count != lensCount) {
    LLOG(ERROR) << "unusable offset: it describes " << count << " lens(es), the job has "
                << lensCount;
    return false;
  }
  return true;
}

}  // namespace

CpuSeamlessBlender::CpuSeamlessBlender(StitchParam& param, bool frames)
    : MultifisheyeBlender(param), videoFrames(frames) {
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
  if (param.input.groups.empty() || !param.input.groups[0]) {
    LLOG(ERROR) << "no source";
    return false;
  }
  const SourceFileGroup& group = *param.input.groups[0];
  // The parameter file's lensCount sizes the per-lens lists below.
  if (param.input.lensCount < 1) {
    LLOG(ERROR) << "invalid lens count: " << param.input.lensCount;
    return false;
  }
  if (param.input.type == InputParam::kRaw) {
    LLOG(ERROR) << "raw input is not supported by the cpu blender in this build";
    return false;
  }
  const std::vector<int> widths(param.input.lensCount, group.width);
  const std::vector<int> heights(param.input.lensCount, group.height);
  const int outWidth = param.output.width;
  const int outHeight =
      param.blend.mode != vlq::halvo::kPano ? param.output.height / 2 : param.output.height;

  // The pano offset serves both eyes. A stereo file may give only the two eye
  // strings; each eye then gets its own.
  std::string first = param.blend.offset.pano;
  std::string second;
  if (first.empty()) {
    const HalvoOffset& offset = param.blend.offset;
    const bool stereo = param.blend.mode != vlq::halvo::kPano;
    if (!stereo || offset.stereoLeft.empty() || offset.stereoRight.empty()) {
      LLOG(ERROR) << "no offset to blend with: the pano offset is empty"
                  << (stereo ? " and the stereo eye offsets are incomplete" : "");
      return false;
    }
    const bool leftOnTop = param.blend.mode == vlq::halvo::kStereoTopLeft;
    first = leftOnTop ? offset.stereoLeft : offset.stereoRight;
    second = leftOnTop ? offset.stereoRight : offset.stereoLeft;
  }

  if (!usableOffset(first, group, param.input.lensCount) || (!second.empty() && !usableOffset(second, group, param.input.lensCount))) {
    return false;
  }

  LLOG(INFO) << "init param:" << param.blend.offset.pano << ";" << group.width << ";"
             << group.height << ";" << param.output.width << ";" << param.output.height
             << "speed:" << param.blend.samplingLevel;
  blender->setSpeed(static_cast<vlq::SPEED>(param.blend.samplingLevel));
  if (!blender->init(first, widths, heights, outWidth, outHeight, second)) {
    LLOG(ERROR) << "init seamless blender failed";
    return false;
  }
  LLOG(INFO) << "init complete";
  return true;
}

void CpuSeamlessBlender::setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> images) {
  origin = std::move(images);
}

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
    cv::Mat image(bgr->height, bgr->width, CV_8UC3);
    const size_t rowBytes = static_cast<size_t>(bgr->width) * 3;
    for (int y = 0; y < bgr->height; ++y) {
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
  const bool blended = videoFrames ? blender->blendFrame(origin->frames, pano)
                                   : blender->blendImage(origin->frames, pano);
  if (!blended) pano.release();
  LLOG(INFO) << "blend complete";
}

void CpuSeamlessBlender::blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext*) {
  if (!frame) {
    LLOG(ERROR) << "blend into an empty output frame";
    return;
  }
  std::shared_ptr<AVFrame> bgr = vlq::NewAVFrame(frame->width, frame->height, AV_PIX_FMT_BGR24, 32);
  av_frame_copy_props(bgr.get(), frame.get());
  cv::Mat pano;
  blend(pano);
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
