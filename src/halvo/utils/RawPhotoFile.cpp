/*
 * Moves raw photos between DNG files and the negative the stitcher works on. Reading opens and
 * parses the file, refuses layouts the stitcher cannot take, and only then decodes the samples.
 * Writing goes the other way through a temporary file, which is renamed onto the destination once
 * the whole DNG is in it.
 */
#include "utils/RawPhotoFile.h"

#include <exiv2/exiv2.hpp>

#include "DngFile.h"
#include "model/ImageMetadata.h"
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
  // Decoding comes after the tag checks, so an unsupported layout is refused without the cost of
  // its samples. The brightest sample can be judged only now.
  if (!file.readStage1Image(error)) return false;
  double high = 0;
  cv::minMaxLoc(file.negative().stage1, nullptr, &high);
  if (high > kMaxSample) {
    error = "samples up to " + std::to_string(static_cast<int>(high)) + ", above " +
            std::to_string(kMaxSample);
    return false;
  }
  // The caller's negative is assigned only here, so a read that fails any check leaves it as it
  // was.
  negative = std::move(file.negative());
  return true;
}

namespace {

// The XMP packet with a tiff:Orientation other than 1 made 1; as it was when
// it holds none or cannot be read (a viewer cannot read it either).
std::string uprightXmp(const std::string& packet) {
  // A quick text search: a packet without the word goes back byte for byte, not parsed and written
  // anew.
  if (packet.find("Orientation") == std::string::npos) return packet;
  ImageMetadata::initialize();
  try {
    Exiv2::XmpData data;
    if (Exiv2::XmpParser::decode(data, packet) != 0) return packet;
    const auto orientation = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    // A missing orientation and an explicit 1 both mean upright already, so the packet is kept
    // unchanged.
    if (orientation == data.end() || orientation->toString() == "1") return packet;
    orientation->setValue("1");
    std::string written;
    if (Exiv2::XmpParser::encode(written, data) != 0) return packet;
    return written;
  } catch (const Exiv2::AnyError&) {
    return packet;
  }
}

}  // namespace

bool RawPhotoFile::write(const std::string& dst, const vlq::dng::Negative& negative, bool completesJob,
                         std::string& error) {
  PartialFile output(dst);
  if (!output.registered()) {
    error = "cannot create its temporary file: " + output.problem();
    return false;
  }
  // The panorama is stored as it is seen: whatever way a lens photo was
  // turned, the negative it was written with may not turn the panorama.
  vlq::dng::Negative upright = negative;
  upright.orientation = 1;
  upright.xmp = uprightXmp(negative.xmp);
  // Returning early drops `output` uncommitted, which removes the temporary file and leaves the
  // destination untouched.
  if (!vlq::dng::writeDng(output.descriptor(), output.path(), upright, error)) return false;
  // Announced after the DNG is written and just before the rename, so a failed write never reports
  // the job's result as arriving.
  if (completesJob) job_ending::destinationCompleting();
  return output.commit(error);
}
