/*
 * Asks ImageMetadata which exiv2 would run and turns the answer into at most one warning: none
 * when a tool is found with nothing passed over, a note when another stands in, or word that the
 * panoramas stay untagged.
 */
#include "jobcheck/MetadataToolCheck.h"

#include <string>
#include <vector>

#include "llog.h"
#include "model/ImageMetadata.h"
#include "model/StitchParam.h"

namespace metadata_tool {

namespace {

// Text still empty means no separator yet: "a" and "b" give "a; b", and no notes give "".
std::string joined(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

}  // namespace

void warnWhenMissing(const StitchParam& param) {
  const int32_t type = param.input.type;
  if (type == InputParam::kVideo || type == InputParam::kRaw) return;
  // A time-lapse's or burst's panoramas are JPEG files in the dst folder.
  const bool sequence = type == InputParam::kTimelapse || type == InputParam::kBurst;
  // For a sequence dst is a folder, so its name is not asked for a format.
  if (!sequence && !ImageMetadata::tagsFormat(param.output.dst)) return;
  std::vector<std::string> passedOver;
  const std::string tool = ImageMetadata::exiv2ToolPath(&passedOver);
  if (!tool.empty() && passedOver.empty()) return;
  if (!tool.empty()) {
    LLOG(WARNING) << "the exiv2 tool " << joined(passedOver) << "; " << tool << " tags "
                  << (sequence ? "the panoramas in " : "") << param.output.dst << " instead";
    return;
  }
  // Reached with no tool at all; the brackets appear only when candidates were passed over.
  LLOG(WARNING) << "no exiv2 tool beside the program or on PATH: " << (sequence ? "the panoramas in " : "")
                << param.output.dst << (sequence ? " get" : " gets")
                << " no spherical metadata (GPano tags); install exiv2 to add them"
                << (passedOver.empty() ? "" : " (" + joined(passedOver) + ")");
}

}  // namespace metadata_tool
