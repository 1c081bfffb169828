#include "stitching.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "graphcut_builder.h"
#include "llog.h"
#include "model/GyroCheck.h"
#include "model/StitchParam.h"
#include "model/VideoSettingsCheck.h"
#include "stitchargs.h"
#include "stitcher/HDRStitcher.h"
#include "stitcher/ImageSequenceStitcher.h"
#include "stitcher/ImageStitcher.h"
#include "stitcher/VideoMerger.h"
#include "stitcher/VideoStitcher.h"
#include "utils/PathStem.h"

namespace {

// The archives live from the calibration until stitching ends; the records
// themselves stay with the parameters.
void releaseGraphCutBuffers(HalvoOffset& offset) {
  for (GraphCutMap* map : {offset.leftGraphCutMap, offset.rightGraphCutMap, offset.panoGraphCutMap}) {
    if (map && map->data) {
      delete[] map->data;
      map->data = nullptr;
      map->length = 0;
    }
  }
}

// The last line of a successful job: what was written, how big, how long it took.
void logWritten(const OutputParam& output, std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char taken[32];
  std::snprintf(taken, sizeof(taken), "%.2f s", seconds);
  struct stat info;
  if (stat(output.dst.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    LLOG(INFO) << "wrote " << output.dst << " (" << output.width << " x " << output.height << ", "
               << info.st_size << " bytes) in " << taken;
  } else {
    LLOG(INFO) << "job finished in " << taken << ", output " << output.dst;
  }
}

}  // namespace

Stitching::Stitching(StitchArgs* args) : Stitching(args, makeStitcher, mergeGroups) {}

Stitching::Stitching(StitchArgs* args, StitcherMaker makeStitcher, GroupMerger mergeGroups,
                     Calibrator calibrator)
    : args(args),
      makeStitcherFor(std::move(makeStitcher)),
      mergeGroupOutputs(std::move(mergeGroups)),
      calibrateWith(std::move(calibrator)) {}

std::shared_ptr<HalvoStitcher> Stitching::makeStitcher(int32_t sourceType) {
  switch (sourceType) {
    case InputParam::kImage:
    case InputParam::kRaw:
      return std::make_shared<ImageStitcher>();
    case InputParam::kTimelapse:
    case InputParam::kBurst:
      return std::make_shared<ImageSequenceStitcher>();
    case InputParam::kHdr:
      return std::make_shared<HDRStitcher>();
    default:
      return std::make_shared<VideoStitcher>();
  }
}

int32_t Stitching::mergeGroups(const std::vector<std::string>& groupOutputs,
                               const StitchParam& param) {
  auto merger = std::make_shared<VideoMerger>();
  if (merger->Prepare(groupOutputs, param) != 0) return -1;
  return merger->Merge();
}

std::string Stitching::groupOutputPath(const std::string& destination, int index) {
  return vlq::halvo::pathStem(destination) + "_" + std::to_string(index) + ".mp4";
}

int32_t Stitching::run() {
  const auto started = std::chrono::steady_clock::now();
  StitchParam param;
  if (!args->parseStitchParam(param)) {
    LLOG(ERROR) << "parse command line for stitching failed";
    return -1;
  }

  const int32_t type = param.input.type;
  if (type == InputParam::kVideo) {
    param.detectVideoInfo();
  } else {
    param.detectImageInfo();
  }
  if (!gyro_check::usable(param, args->stitchParamPath())) return -1;
  if (type == InputParam::kVideo && !video_settings::usable(param)) return -1;

  // The graph-cut records the calibration may make go with the job, after the
  // stitcher (declared later, so released first).
  struct GraphCutRecords {
    StitchParam& param;
    ~GraphCutRecords() { deleteGraphCutMaps(param); }
  } graphCutRecords{param};

  if (param.blend.calibration) {
    if (calibrateWith) {
      calibrateWith(param);
    } else {
      calibrate(param);
    }
    if (param.blend.calibration) {
      LLOG(ERROR) << "calibration failed: no offsets to stitch with";
      return -1;
    }
  }

  std::shared_ptr<HalvoStitcher> stitcher = makeStitcherFor(type);
  int32_t result = 0;
  if (type != InputParam::kVideo) {
    result = stitcher->initWithParam(param) ? stitcher->stitch() : -2;
  } else {
    result = stitchVideoGroups(*stitcher, param);
  }
  releaseGraphCutBuffers(param.blend.offset);
  if (result == 0 && !stitcher->cancelled()) logWritten(param.output, started);
  return result;
}

int32_t Stitching::stitchVideoGroups(HalvoStitcher& stitcher, StitchParam& param) {
  const std::string destination = param.output.dst;
  std::vector<std::string> groupOutputs;
  int32_t result = 0;
  // The group count is read again after every group.
  for (size_t i = 0; i < param.input.groups.size(); ++i) {
    if (param.input.groups.size() >= 2) {
      param.output.dst = groupOutputPath(destination, static_cast<int>(i));
    }
    groupOutputs.push_back(param.output.dst);
    // The video stitcher takes the next group on every call.
    if (!stitcher.initWithParam(param)) return -2;
    result = stitcher.stitch();
    // A failed or cancelled group ends the job; finished group files stay.
    if (result != 0) return result;
    if (stitcher.cancelled()) {
      LLOG(INFO) << "video job cancelled after group " << i;
      return 0;
    }
  }
  if (groupOutputs.size() < 2) return result;
  param.output.dst = destination;
  return mergeGroupOutputs(groupOutputs, param);
}
