// The job's calibration step: the offset strings computed from the first
// file group, before any stitcher is made. Any failure leaves
// blend.calibration set, so the job ends without stitching; the first ERROR
// names the cause.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "AutoCalib/SolverLog.h"
#include "DngFile.h"
#include "OutOfMemory.h"
#include "calibration/autostitcherwrapper.h"
#include "graphcut_builder.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "stitching.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"

namespace {

constexpr int kLensCount = 6;
// The calibration's lens model; the parameter file's lensType is not read, so
// the strings say 12 and the stitcher uses the very model that was fitted.
constexpr int kCalibrationLensType = 12;

bool fillImageSet(const StitchParam& param, FisheyeImageOrigin& origin) {
  if (param.input.groups.empty()) {
    LLOG(ERROR) << "calibration: no file group";
    return false;
  }
  const std::vector<std::string>& files = param.input.groups.front()->files;
  if (files.size() < static_cast<size_t>(kLensCount)) {
    LLOG(ERROR) << "calibration: the first file group holds " << files.size() << " files, "
                << kLensCount << " needed";
    return false;
  }
  for (int i = 0; i < kLensCount; ++i) {
    const std::string& path = files[i];
    if (param.input.type == InputParam::kRaw) {
      // The calibration sees the photo developed to 8-bit colour.
      vlq::dng::DngFile file;
      cv::Mat image;
      std::string reason;
      if (!file.open(path, reason) || !file.parse(reason) || !file.render(image, reason)) {
        LLOG(ERROR) << "calibration: cannot render raw photo " << path << ": " << reason
                    << input_path::whereMissing(path);
        return false;
      }
      origin.addSource(image);
    } else if (param.input.type == InputParam::kVideo) {
      if (!origin.captureVideoSource(path, param.blend.captureTime)) {
        LLOG(ERROR) << "calibration: no frame at " << param.blend.captureTime << " ms in " << path;
        return false;
      }
    } else {
      std::string reason;
      origin.addSource(path, &reason);
      if (origin.images().back().empty()) {
        LLOG(ERROR) << "calibration: cannot read " << path << ": " << reason << input_path::whereMissing(path);
        return false;
      }
    }
    const cv::Size first = origin.images().front().size();
    const cv::Size size = origin.images().back().size();
    // The size the check found before the work (the photos as decoded).
    const SourceFileGroup& group = *param.input.groups.front();
    if (param.input.type != InputParam::kVideo && param.input.type != InputParam::kRaw && group.width > 0 && group.height > 0 &&
        size != cv::Size(group.width, group.height)) {
      LLOG(ERROR) << "calibration: input photo " << path << " (group " << std::max(group.number, 0) << ", lens " << i
                  << ") decodes to " << size.width << "x" << size.height
                  << ", the check before the work found the job's photos " << group.width << "x" << group.height;
      return false;
    }
    if (size != first) {
      LLOG(ERROR) << "calibration: " << path << " is " << size.width << "x" << size.height
                  << ", lens 0 is " << first.width << "x" << first.height;
      return false;
    }
  }
  return true;
}

// Standard output keeps the string as hosts read it (run on into what
// follows); the log file gets it as a line of its own, so that it keeps the
// offsets a job was stitched with.
void logOffsetToFile(const char* label, const std::string& offset) {
  if (vlq::Configuration::GetInstance().threshold > vlq::LLOG_LEVEL_INFO) return;
  vlq::LLog::Instance().Write(vlq::FormatLinePrefix(std::chrono::system_clock::now(),
                                                    static_cast<uint64_t>(pthread_self()), "INFO",
                                                    __FILE__, __LINE__) +
                              label + " " + offset + "\n");
}

// The calibration library warns on standard error alone when the fit's lens
// arrangement is not the one asked for; the job's log keeps it too.
void warnOnOtherVersion(const BlendParam& blend, const std::string& offset) {
  const size_t last = offset.rfind('_');
  if (last == std::string::npos) return;
  const std::string shown = offset.substr(last + 1);
  if (shown == std::to_string(blend.lensVersion)) return;
  LLOG(WARNING) << "input camera version seams not correct. please check... (the offsets show "
                << "version " << shown << ", <calibration> lensVersion is " << blend.lensVersion
                << ")";
}

// One offset string; false (with its ERROR and the reason) when the
// calibration did not succeed or its result is implausible. With
// useDefaultOffset the start ring is what was asked for.
bool computeOffset(AutoStitcherWrapper& wrapper, const StitchParam& param, vlq::PANOTYPE type,
                   const char* label, const char* name, std::string& out) {
  std::string offset;
  const int status = wrapper.getOffset(offset, type, param.blend.useDefaultOffset);
  const bool succeeded = status == 100 || (param.blend.useDefaultOffset && status >= 0);
  const CalibrationVerdict& verdict = wrapper.verdict();
  if (!succeeded || offset.empty() || !verdict.plausible()) {
    std::string why = verdict.reason.empty() ? "" : ": " + verdict.reason;
    const std::vector<std::string>& files = param.input.groups.front()->files;
    for (int lens : {verdict.lens, verdict.other}) {
      if (lens < 0 || lens >= static_cast<int>(files.size())) continue;
      why += (lens == verdict.lens ? "; lens " : ", lens ") + std::to_string(lens) + " is " +
             files[lens];
    }
    // The refused string stays in the log for a look at what was fitted.
    if (!offset.empty()) LLOG(INFO) << "refused " << name << " offset " << offset;
    LLOG(ERROR) << "calibration failed for the " << name << " offset" << why;
    return false;
  }
  out = offset;
  if (type == vlq::PANO_MONO) warnOnOtherVersion(param.blend, out);
  std::cout << label << out;
  logOffsetToFile(label, out);
  return true;
}

bool calibrateFromInput(StitchParam& param) {
  BlendParam& blend = param.blend;
  const bool stereo =
      blend.mode == vlq::halvo::kStereoTopLeft || blend.mode == vlq::halvo::kStereoTopRight;
  AutoStitcherWrapper wrapper(static_cast<vlq::Lens::LENSVER>(blend.lensVersion), kLensCount);
  FisheyeImageOrigin origin(kLensCount, kCalibrationLensType);
  if (!fillImageSet(param, origin)) return false;
  wrapper.addOrigin(origin);

  if (blend.useDefaultCircle) {
    wrapper.findDefaultCircle();
  } else if (!wrapper.findCircle()) {
    LLOG(ERROR) << "calibration: the circle search did not run";
    return false;
  }
  const cv::Size frame = origin.images().front().size();
  for (size_t i = 0; i < wrapper.circles().size(); ++i) {
    if (!(wrapper.circles()[i].r > 0)) {
      LLOG(ERROR) << "calibration: no image circle for lens " << i << " (" << frame.width << "x"
                  << frame.height << ")";
      return false;
    }
  }

  HalvoOffset& offset = blend.offset;
  if (!computeOffset(wrapper, param, vlq::PANO_MONO, "got pano offset", "pano", offset.pano)) {
    return false;
  }
  if (stereo) {
    if (!computeOffset(wrapper, param, vlq::PANO_LEFT_EYE, "got stereo left offset", "stereo left",
                       offset.stereoLeft) ||
        !computeOffset(wrapper, param, vlq::PANO_RIGHT_EYE, "got stereo right offset",
                       "stereo right", offset.stereoRight)) {
      return false;
    }
    // Without optical flow the eyes are blended straight from their strings,
    // so they must first agree with the panorama's.
    if (!blend.useOpticalFlow) {
      wrapper.alignOffset(offset.pano, offset.stereoLeft, offset.stereoRight);
    }
  }
  buildGraphCutMaps(param, origin.images());
  return true;
}

}  // namespace

void Stitching::calibrate(StitchParam& param) {
  std::cout << "start calibration" << std::endl;
  // The solver's lines go into the job's log, not raw onto standard error or
  // into files of glog's own.
  vlq::routeGlogToLog("HalvoStitcher");
  try {
    if (calibrateFromInput(param)) param.blend.calibration = false;
  } catch (const std::exception& error) {
    // Memory is the job's end, said once by the job, not a calibration fault.
    if (vlq::outOfMemory()) throw;
    LLOG(ERROR) << "calibration failed: " << error.what();
  } catch (const char* error) {
    LLOG(ERROR) << "calibration failed: " << error;
  } catch (...) {
    LLOG(ERROR) << "calibration failed: unexpected exception";
  }
}
