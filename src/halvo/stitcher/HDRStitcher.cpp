/*
 * Fuses several exposures of each lens into one frame, blends the frames into a panorama and
 * writes it to the output path. initWithParam stores the parameters, checks inputs and output, and
 * builds the blender; stitch then runs mergeGroup, optional levelling, the blend and the write in
 * that order. The blender pointer doubles as the ready flag: both stitch and stitchFileGroup
 * return early while it is null. stitchFileGroup is a second route that skips fusion and hands the
 * panorama back instead of writing it.
 */
#include "stitcher/HDRStitcher.h"

#include <algorithm>
#include <opencv2/photo.hpp>
#include <string>
#include <vector>

#include "llog.h"
#include "model/HalvoGyroLeveling.h"
#include "model/ImageMetadata.h"
#include "stitcher/BlenderFactory.h"
#include "stitcher/PanoramaFile.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"
#include "utils/MediaTypeDetector.h"
#include "utils/JobFailure.h"
#include "jobcheck/OutputCheck.h"

namespace {

std::string sizeText(const cv::Mat& image) {
  return std::to_string(image.cols) + "x" + std::to_string(image.rows);
}

}  // namespace

HDRStitcher::HDRStitcher() = default;
HDRStitcher::~HDRStitcher() = default;

bool HDRStitcher::initWithParam(StitchParam const& parameters) {
  param = parameters;
  // Dropped before the checks, so an early return after a repeated init cannot leave the previous
  // job's blender in use.
  blender.reset();
  // A photo's kind is taken from its name, as for the other still jobs.
  if (!MediaTypeDetector::namesAreOfKind(MediaTypeDetector::usedFiles(param, param.input.groups.size()),
                                         MediaTypeDetector::kImage)) {
    return false;
  }
  // Run on its own line, not inside the condition, so that checkOutput still runs after a bad
  // bracket and one attempt reports both kinds of problem.
  const bool bracketsOk = checkBrackets();
  if (!checkOutput() || !bracketsOk) return false;
  blender.reset(BlenderFactory::create(param, false));
  if (!blender->init()) {
    LLOG(ERROR) << "init blender failed";
    // Nothing may blend with it: stitch refuses without a ready blender.
    blender.reset();
    return false;
  }
  return true;
}

bool HDRStitcher::checkOutput() const {
  // Before the fusion: a job that cannot write its result fails at once.
  const std::string& dst = param.output.dst;
  std::string error;
  const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
  if (!OutputCheck::image(dst, param.output.width, param.output.height, eyes, error)) {
    LLOG(ERROR) << error << ": " << dst;
    return false;
  }
  for (const auto& group : param.input.groups) {
    // A null group counts as an empty list. The conditional yields a copy of the file list, which
    // lives until the loop ends.
    for (const std::string& file : group ? group->files : std::vector<std::string>()) {
      if (OutputCheck::sameFile(dst, file)) {
        LLOG(ERROR) << "the output " << dst << " is the input photo " << file << "; it would be overwritten";
        return false;
      }
    }
  }
  return true;
}

bool HDRStitcher::checkBrackets() const {
  // Header only: the photos are decoded one lens at a time during the fusion.
  bool ok = true;
  for (const auto& group : param.input.groups) {
    // The loop goes on after a failure, so each unreadable file gets its own ERROR before the job
    // is refused.
    for (const std::string& file : group ? group->files : std::vector<std::string>()) {
      ImageInfo info;
      std::string error;
      if (!ImageFile::readInfo(file, info, error)) {
        LLOG(ERROR) << "cannot read bracket: " << error << ": " << file << input_path::whereMissing(file);
        ok = false;
      }
    }
  }
  return ok;
}

int32_t HDRStitcher::stitch() {
  if (!blender) {
    LLOG(ERROR) << "stitch called before a successful initWithParam";
    return -1;
  }
  if (param.input.groups.empty()) {
    LLOG(WARNING) << "No input file groups to be stitched";
    return 0;
  }
  try {
    return fuseBlendAndWrite();
  } catch (const std::exception& e) {
    // Running out of memory gets its own closing message; other exceptions are logged as a plain
    // ERROR. Both then fall through to -1.
    if (job_failure::outOfMemory(std::current_exception())) {
      job_failure::sayEnd(job_failure::describe(std::current_exception(), param.output.dst));
    } else {
      LLOG(ERROR) << "HDR stitching of " << param.output.dst << " failed: " << e.what();
    }
  }
  return -1;
}

int32_t HDRStitcher::fuseBlendAndWrite() {
  const std::string& dst = param.output.dst;
  std::string error;
  auto origin = mergeGroup();
  // mergeGroup has already logged the reason.
  if (!origin) return -1;
  blender->setOrigin(origin);
  if (param.gyro.enable) {
    std::shared_ptr<vlq::halvo::GyroData> reading = param.gyro.gyroData;
    const auto& first = param.input.groups[0];
    // A reading supplied with the job wins; the first photo's metadata is opened only when there
    // is none.
    if (!reading && first && !first->files.empty()) reading = ImageMetadata(first->files[0]).readGyro();
    levelFrom(reading);
  }
  cv::Mat pano;
  blender->blend(pano);
  origin.reset();
  if (pano.empty()) {
    LLOG(ERROR) << "blend failed, output is empty";
    return -1;
  }
  // The true marks this as the job's last panorama, as there is only one.
  if (!PanoramaFile::write(dst, pano, true, error)) {
    LLOG(ERROR) << "cannot write panorama: " << dst << ": " << error;
    return -1;
  }
  return 0;
}

// A null reading returns before setRotation, so the blender's rotation is left as it was. Callers
// must have checked that the blender exists.
void HDRStitcher::levelFrom(std::shared_ptr<vlq::halvo::GyroData> reading) {
  if (!reading) return;
  HalvoGyroLeveling leveling(reading, static_cast<vlq::Stabilizer::FILTERTYPE>(param.gyro.filter));
  cv::Mat rotation = leveling.getLevelingMatrix();
  blender->setRotation(rotation);
}

// Walks lens by lens across the groups: with 3 groups of 2 files, the three files[0] become frame
// 0 and the three files[1] become frame 1.
std::shared_ptr<FisheyeOrigin<cv::Mat>> HDRStitcher::mergeGroup() {
  LLOG(VERBOSE) << "merge original files";
  const auto groups = param.input.groups;
  const int lensCount = param.input.lensCount;
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(std::max(0, lensCount));
  // The well-exposedness term is off (weight 0), contrast and saturation count.
  cv::Ptr<cv::MergeMertens> fusion = cv::createMergeMertens(1, 1, 0);
  for (int i = 0; i < lensCount; ++i) {
    // One lens's brackets at a time.
    std::vector<cv::Mat> brackets;
    std::string firstFile;
    for (const auto& group : groups) {
      // A short group just adds no exposure for this lens: with groups of 2, 2 and 1 files, lens 1
      // is fused from two brackets. It is an error only when no group has a file for the lens.
      if (!group || static_cast<int>(group->files.size()) <= i) continue;
      const std::string& file = group->files[i];
      cv::Mat image;
      std::string error;
      if (!ImageFile::read(file, image, error)) {
        LLOG(ERROR) << "cannot read bracket: " << error << ": " << file << input_path::whereMissing(file);
        return nullptr;
      }
      // The blender was set up for the size the check found before the work.
      const SourceFileGroup& first = groups[0] ? *groups[0] : *group;
      // Skipped when the recorded width or height is 0.
      if (first.width > 0 && first.height > 0 && (image.cols != first.width || image.rows != first.height)) {
        // The subtraction gives the index because group refers to an element of groups itself. A
        // third group with a negative number is reported as 2.
        const size_t place = static_cast<size_t>(&group - &groups[0]);
        LLOG(ERROR) << "bracket " << file << " (group " << (group->number >= 0 ? group->number : static_cast<int>(place))
                    << ", lens " << i << ") decodes to " << sizeText(image)
                    << ", the check before the work found the job's photos " << first.width << "x" << first.height;
        return nullptr;
      }
      // Still needed when no size was recorded, as the fusion requires brackets of equal size.
      if (!brackets.empty() && image.size() != brackets[0].size()) {
        LLOG(ERROR) << "bracket " << file << " is " << sizeText(image) << " but " << firstFile
                    << " of the same lens is " << sizeText(brackets[0]);
        return nullptr;
      }
      if (brackets.empty()) firstFile = file;
      brackets.push_back(image);
    }
    if (brackets.empty()) {
      LLOG(ERROR) << "no bracket for lens " << i;
      return nullptr;
    }
    cv::Mat fused;
    try {
      fusion->process(brackets, fused);
      // The fusion gives floats of about 0 to 1, which can overshoot. Scaling by 255 saturates:
      // 0.5 becomes 128, 1.02 (260.1) becomes 255 and negatives become 0.
      fused.convertTo(fused, CV_8UC3, 255.0, 0.0);
    } catch (const cv::Exception& e) {
      // Passed on so that stitch reports it as memory running out, not as a failed fusion of this
      // lens.
      if (job_failure::outOfMemory(std::current_exception())) throw;
      LLOG(ERROR) << "exposure fusion failed for lens " << i << " (" << firstFile << "): " << e.what();
      return nullptr;
    }
    origin->addFrameAt(i, fused);
  }
  return origin;
}

cv::Mat HDRStitcher::stitchFileGroup(std::shared_ptr<SourceFileGroup> group) {
  // The count must match exactly; extra files are refused too.
  if (!blender || !group || static_cast<int>(group->files.size()) != param.input.lensCount) return {};
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(param.input.lensCount);
  for (size_t i = 0; i < group->files.size(); ++i) {
    cv::Mat image;
    std::string error;
    if (!ImageFile::read(group->files[i], image, error)) {
      LLOG(ERROR) << "failed to load image: " << error << ": " << group->files[i]
                    << input_path::whereMissing(group->files[i]);
      return {};
    }
    origin->addFrameAt(static_cast<int>(i), image);
  }
  blender->setOrigin(origin);
  // Levelled from the group's own photo whether gyro use is on or not.
  levelFrom(ImageMetadata(group->files[0]).readGyro());
  cv::Mat pano;
  blender->blend(pano);
  // An empty blend result is returned without an ERROR, so the caller has to test for it.
  return pano;
}
