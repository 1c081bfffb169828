#include "utils/RawPhotoFile.h"

#include "DngFile.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

bool RawPhotoFile::measure(const std::string& path, int& width, int& height, std::string& error) {
  vlq::dng::DngFile file;
  if (!file.open(path, error) || !file.parse(error)) return false;
  width = file.negative().width;
  height = file.negative().height;
  return true;
}

bool RawPhotoFile::read(const std::string& path, vlq::dng::Negative& negative, std::string& error) {
  vlq::dng::DngFile file;
  if (!file.open(path, error) || !file.parse(error)) return false;
  const vlq::dng::Negative& n = file.negative();
  if (n.samplesPerPixel != 1 || n.photometric != 32803) {
    error = "not a one-plane colour filter array raw image (" + std::to_string(n.samplesPerPixel) +
            " samples per pixel, photometric " + std::to_string(n.photometric) + ")";
    return false;
  }
  const std::string pattern = n.cfaName();
  if (pattern != "RGGB" && pattern != "BGGR") {
    error = "colour filter pattern " + (pattern.empty() ? std::string("not 2x2 RGB") : pattern) +
            ": only RGGB and BGGR (greens off the diagonal) are stitched";
    return false;
  }
  if (!file.readStage1Image(error)) return false;
  double high = 0;
  cv::minMaxLoc(file.negative().stage1, nullptr, &high);
  if (high > kMaxSample) {
    error = "samples up to " + std::to_string(static_cast<int>(high)) + ", above " +
            std::to_string(kMaxSample);
    return false;
  }
  negative = std::move(file.negative());
  return true;
}

bool RawPhotoFile::write(const std::string& dst, const vlq::dng::Negative& negative, bool completesJob,
                         std::string& error) {
  PartialFile output(dst);
  if (!output.registered()) {
    error = "cannot create its temporary file: " + output.problem();
    return false;
  }
  if (!vlq::dng::writeDng(output.descriptor(), output.path(), negative, error)) return false;
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
