#include "stitcher/CpuSeamlessBlender.h"

#include "Offset.h"
#include "SeamlessBlender/SeamlessBlender.h"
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

void CpuSeamlessBlender::setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>>) {
  LLOG(ERROR) << "decoded-frame input is not supported by the cpu blender in this build";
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
  LLOG(ERROR) << "decoded-frame output is not supported by the cpu blender in this build";
  frame.reset();
}

void CpuSeamlessBlender::setRotation(cv::Mat& rotation) { blender->setRotation(rotation); }
