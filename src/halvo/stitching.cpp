#include "stitching.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "CancelLatch.h"
#include "graphcut_builder.h"
#include "jobcheck/JobCheck.h"
#include "jobcheck/LogFileCheck.h"
#include "llog.h"
#include "model/ImageMetadata.h"
#include "model/StitchParam.h"
#include "stitchargs.h"
#include "stitcher/HDRStitcher.h"
#include "stitcher/ImageSequenceStitcher.h"
#include "stitcher/ImageStitcher.h"
#include "stitcher/VideoMerger.h"
#include "stitcher/VideoStitcher.h"
#include "utils/JobFailure.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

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
                     Calibrator calibrator, Checker checker)
    : args(args),
      makeStitcherFor(std::move(makeStitcher)),
      mergeGroupOutputs(std::move(mergeGroups)),
      calibrateWith(std::move(calibrator)),
      checkBeforeWork(checker ? std::move(checker) : Checker(job_check::beforeWork)) {}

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

int32_t Stitching::mergeGroups(const std::vector<std::shared_ptr<PartialFile>>& groupFiles,
                               const StitchParam& param) {
  auto merger = std::make_shared<VideoMerger>();
  if (merger->Prepare(groupFiles, param) != 0) return -1;
  return merger->Merge();
}

int32_t Stitching::run() {
  const auto started = std::chrono::steady_clock::now();
  // Until dst is known the job makes what its parameter file describes.
  job_failure::install("the job of " + args->stitchParamPath());
  StitchParam param;
  // The log is opened only once it is known to be none of the job's files,
  // whatever is wrong with the parameter file: a refused log file is left as
  // it was. The document's words are looked at only when one could name
  // the log.
  const std::string logFile = args->logFilePath();
  log_file::Words words(logFile);
  const bool parsed = args->parseStitchParam(
      param, words.wanted() ? [&](const std::string& where, const std::string& value) { words.see(where, value); }
                            : StitchParam::ValueSeen());
  if (!job_check::logFileUsable(param, parsed, words, args->stitchParamPath(), logFile)) return -2;
  if (!parsed && log_file::mayBeNamedUnseen(args->stitchParamPath(), logFile)) {
    // A name the lenient scan did not read as XML would may lead to it.
    vlq::LLog::Instance().DropHeldLines();
    LLOG(WARNING) << "the log file " << logFile << " is not written: a refused parameter file may name it; "
                  << "the log goes to standard output only";
  } else if (!logFile.empty() && !saveLogFile(logFile)) {
    return -2;
  }
  if (!parsed) {
    LLOG(ERROR) << "parse command line for stitching failed";
    return -1;
  }

  // An exception no thread of the job handles ends it with an ERROR naming
  // dst, never an abort; on this thread the same ERROR and the status of the
  // step it came from (preparing: 254, working: 255).
  const std::string destination = param.output.dst;
  job_failure::install(destination);
  ImageMetadata::initialize();
  int32_t failedStatus = -1;
  try {
    return runParsed(param, started, failedStatus);
  } catch (...) {
    job_failure::sayEnd(job_failure::describe(std::current_exception(), destination));
  }
  return failedStatus;
}

int32_t Stitching::runParsed(StitchParam& param, std::chrono::steady_clock::time_point started,
                             int32_t& failedStatus) {
  const int32_t type = param.input.type;
  // Everything that can be found wrong before any work, for every job type
  // (the probe of the inputs among it).
  if (const int32_t refused = checkBeforeWork(param, args->stitchParamPath())) return refused;

  // The graph-cut records the calibration may make go with the job, after the
  // stitcher (declared later, so released first).
  struct GraphCutRecords {
    StitchParam& param;
    ~GraphCutRecords() { deleteGraphCutMaps(param); }
  } graphCutRecords{param};

  std::shared_ptr<HalvoStitcher> stitcher = makeStitcherFor(type);
  if (param.blend.calibration) {
    const uint64_t errorsBefore = vlq::ErrorLinesWritten();
    if (calibrateWith) {
      calibrateWith(param);
    } else {
      calibrate(param);
    }
    if (param.blend.calibration) {
      // The line tools look for; an ERROR only when the calibration did not
      // say why it failed (one fault, one ERROR).
      if (vlq::ErrorLinesWritten() > errorsBefore) {
        LLOG(WARNING) << "calibration failed: no offsets to stitch with";
      } else {
        LLOG(ERROR) << "calibration failed: no offsets to stitch with";
      }
      return -1;
    }
  }

  // Video, time-lapse and burst jobs take "cancel"; from here on none is lost.
  std::unique_ptr<CancelLatch> cancelLatch;
  if (type == InputParam::kVideo || type == InputParam::kTimelapse || type == InputParam::kBurst) {
    cancelLatch = std::make_unique<CancelLatch>();
  }

  int32_t result = 0;
  if (type != InputParam::kVideo) {
    failedStatus = -2;
    const bool ready = stitcher->initWithParam(param);
    failedStatus = -1;
    result = ready ? stitcher->stitch() : -2;
  } else {
    result = stitchVideoGroups(*stitcher, param);
  }
  releaseGraphCutBuffers(param.blend.offset);
  // The pipes' progress lines stay below 1 (their sources may be read to the
  // end while the encoder still works); the host learns that the whole job
  // is done from this one 1.
  if (type == InputParam::kVideo && result == 0) {
    std::fputs("progress 1\n", stdout);
    std::fflush(stdout);
  }
  if (result == 0 && !stitcher->cancelled() && !nothingWritten) logWritten(param.output, started);
  return result;
}

int32_t Stitching::stitchVideoGroups(HalvoStitcher& stitcher, StitchParam& param) {
  const std::string destination = param.output.dst;
  const size_t groups = param.input.groups.size();
  // Several groups: each is stitched into a file of the job's own, made
  // exclusively beside dst (never a file that is there already) and removed
  // on any ending; the join writes dst.
  std::vector<std::shared_ptr<PartialFile>> groupFiles;
  for (size_t i = 0; groups >= 2 && i < groups; ++i) {
    groupFiles.push_back(std::make_shared<PartialFile>(destination));
    if (!groupFiles.back()->registered()) {
      LLOG(ERROR) << "cannot create the group files beside the output " << destination << ": "
                  << groupFiles.back()->problem();
      return -2;
    }
  }
  // The groups' sound, kept raw for the joins (a file of the job's own too).
  if (groups >= 2) {
    param.output.soundSpool = std::make_shared<PartialFile>(destination);
    if (!param.output.soundSpool->registered()) {
      LLOG(ERROR) << "cannot create the file that keeps the sound beside the output " << destination << ": "
                  << param.output.soundSpool->problem();
      return -2;
    }
  }
  int32_t result = 0;
  size_t done = 0;
  for (size_t i = 0; i < groups; ++i) {
    // A cancel held from before this group (the calibration, the group
    // before it, the step between them) leaves it unstitched.
    if (CancelLatch::requested()) {
      LLOG(INFO) << "video job cancelled before group " << i;
      if (i == 0) {
        LLOG(WARNING) << "cancelled before any frame was written; nothing is left at " << destination;
        nothingWritten = true;
      }
      break;
    }
    if (groups >= 2) {
      param.output.dst = groupFiles[i]->path();
      param.output.shownDst = destination;
    }
    // The video stitcher takes the next group on every call.
    if (!stitcher.initWithParam(param)) return -2;
    result = stitcher.stitch();
    // A failed group ends the job; the group files go with it.
    if (result != 0) return result;
    ++done;
    if (stitcher.cancelled()) {
      LLOG(INFO) << "video job cancelled in group " << i;
      break;
    }
  }
  if (groups < 2) return result;
  param.output.dst = destination;
  param.output.shownDst.clear();
  // Joining what was stitched is what the cancel promised; only a cancel
  // from now on stops the join.
  CancelLatch::clear();
  // A cancelled group keeps the frames it finished; one that had none left
  // its file empty.
  std::vector<std::shared_ptr<PartialFile>> joined;
  for (size_t i = 0; i < done; ++i) {
    struct stat info;
    if (stat(groupFiles[i]->path().c_str(), &info) == 0 && info.st_size > 0) joined.push_back(groupFiles[i]);
  }
  if (joined.size() >= 2) return mergeGroupOutputs(joined, param);
  if (joined.empty()) return 0;
  std::string error;
  job_ending::destinationCompleting();
  if (!joined.front()->commit(error)) {
    LLOG(ERROR) << "cannot move the stitched video to " << destination << ": " << error;
    return -1;
  }
  return 0;
}
