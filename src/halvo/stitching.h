#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HalvoStitcher;
class PartialFile;
class StitchArgs;
class StitchParam;

// One stitching job: read the parameters, probe the inputs, calibrate when
// asked, run the stitcher chosen by the input type, and for video stitch every
// group and merge the group files.
class Stitching {
 public:
  // Makes the stitcher for an input type (InputParam::SourceType).
  using StitcherMaker = std::function<std::shared_ptr<HalvoStitcher>(int32_t sourceType)>;
  // Joins the group files (the job's own) into output.dst of the parameters;
  // the job's result.
  using GroupMerger = std::function<int32_t(const std::vector<std::shared_ptr<PartialFile>>& groupFiles,
                                            const StitchParam&)>;
  // Runs the calibration on the parameters (default: calibrate).
  using Calibrator = std::function<void(StitchParam&)>;
  // The checks before any work, given the parameter file's path: 0, or the
  // job's result (default: job_check::beforeWork).
  using Checker = std::function<int32_t(StitchParam&, const std::string& paramFile)>;

  explicit Stitching(StitchArgs* args);
  Stitching(StitchArgs* args, StitcherMaker makeStitcher, GroupMerger mergeGroups,
            Calibrator calibrator = nullptr, Checker checker = nullptr);

  // -1 when the parameter file cannot be used (or calibration or the merge
  // preparation fails), -2 when the stitcher does not initialise, otherwise
  // the stitcher's or the merge's result (0 also for a cancelled job).
  int32_t run();

  // Computes the offset strings from the first file group and clears
  // blend.calibration; leaves it set when no offsets could be computed. Memory
  // that ran out is thrown on, for the job to report once.
  void calibrate(StitchParam& param);

  // image and raw: ImageStitcher; timelapse and burst: ImageSequenceStitcher;
  // hdr: HDRStitcher; video and anything else: VideoStitcher.
  static std::shared_ptr<HalvoStitcher> makeStitcher(int32_t sourceType);
  // Prepares and runs a VideoMerger; -1 when it refuses to prepare.
  static int32_t mergeGroups(const std::vector<std::shared_ptr<PartialFile>>& groupFiles,
                             const StitchParam& param);

 private:
  // run() once the parameter file is read; `failedStatus` is the status of an
  // exception thrown at the step it is in.
  int32_t runParsed(StitchParam& param, std::chrono::steady_clock::time_point started,
                    int32_t& failedStatus);
  int32_t stitchVideoGroups(HalvoStitcher& stitcher, StitchParam& param);

  StitchArgs* args;
  StitcherMaker makeStitcherFor;
  GroupMerger mergeGroupOutputs;
  Calibrator calibrateWith;
  Checker checkBeforeWork;
  // A cancel came before the first video group: dst was never written.
  bool nothingWritten = false;
};
