/*
 * Runs the checks as one chain of early returns over a single StitchParam: a check that answers
 * false ends the chain with its step's code. Video and still jobs share the chain and part ways at
 * the probe and again at the output check. The probe stands in the middle because the shape check
 * after it compares with the sizes it measured. The log check is a separate entry that only passes
 * its arguments on.
 */
#include "jobcheck/JobCheck.h"

#include "jobcheck/CalibrationInputCheck.h"
#include "jobcheck/GyroCheck.h"
#include "jobcheck/InputFilesCheck.h"
#include "jobcheck/LogFileCheck.h"
#include "jobcheck/MetadataToolCheck.h"
#include "jobcheck/OffsetCheck.h"
#include "jobcheck/OutputCheck.h"
#include "jobcheck/OutputNamesCheck.h"
#include "jobcheck/TrimCheck.h"
#include "jobcheck/VideoClipsCheck.h"
#include "jobcheck/VideoOutputCheck.h"
#include "jobcheck/VideoSettingsCheck.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace job_check {

namespace {

constexpr int32_t kUnusableInput = -2;
constexpr int32_t kUnusableValue = -1;

}  // namespace

bool logFileUsable(const StitchParam& param, bool parsed, log_file::Words& words, const std::string& paramFile,
                   const std::string& logFile) {
  return log_file::isNoJobFile(param, parsed, words, paramFile, logFile);
}

int32_t beforeWork(StitchParam& param, const std::string& paramFile) {
  const bool video = param.input.type == InputParam::kVideo;
  // The host's line for a rig the blender cannot take follows ours.
  const auto rigRefused = [&] {
    // Only a still job that blends with given strings gets this second line; a video or
    // calibrating job just gets -2.
    if (!video && !param.blend.calibration) LLOG(ERROR) << "init blender failed ";
    return kUnusableInput;
  };
  if (!OutputCheck::sizeWritten(param, paramFile) || !output_names::noneIsNamed(param, paramFile)) {
    return kUnusableInput;
  }
  // Must precede the file check, which counts on a lensCount of at least 1.
  if (!offset_check::lensCountUsable(param)) return rigRefused();
  if (!input_files::usable(param, paramFile)) return kUnusableInput;
  if (video) {
    // Bad values end in -1 before the clips are looked at, so a job with both a bad trim and a
    // short clip reports the trim.
    if (!trim_check::valuesUsable(param) || !calibration_input::captureTimeUsable(param)) return kUnusableValue;
    if (!video_clips::wholeClips(param)) return kUnusableInput;
    // Which stream of a clip is read is said before what is found in it.
    video_clips::noteVideoStreams(param);
    if (!video_clips::movingPictures(param) || !video_clips::clipsMatch(param) || !trim_check::holdsPictures(param)) {
      return kUnusableInput;
    }
    // The trims as given are checked: the probe holds them inside the clips.
    param.detectVideoInfo();
  } else {
    param.detectImageInfo();
  }
  // The order matters: shapesMatch parses the strings without testing them, so usable has to
  // accept them first.
  if (param.blend.calibration ? !calibration_input::filesUsable(param)
                               : !offset_check::usable(param) || !offset_check::shapesMatch(param)) {
    return rigRefused();
  }
  if (!(video ? video_output::usable(param) : OutputCheck::forJob(param))) return kUnusableInput;
  metadata_tool::warnWhenMissing(param);
  if (video && !video_settings::usable(param)) return kUnusableValue;
  if (!gyro_check::usable(param, paramFile)) return kUnusableValue;
  return 0;
}

}  // namespace job_check
