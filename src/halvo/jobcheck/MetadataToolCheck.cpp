#include "jobcheck/MetadataToolCheck.h"

#include "llog.h"
#include "model/ImageMetadata.h"
#include "model/StitchParam.h"

namespace metadata_tool {

void warnWhenMissing(const StitchParam& param) {
  const int32_t type = param.input.type;
  if (type == InputParam::kVideo || type == InputParam::kRaw) return;
  // A time-lapse's or burst's panoramas are JPEG files in the dst folder.
  const bool sequence = type == InputParam::kTimelapse || type == InputParam::kBurst;
  if (!sequence && !ImageMetadata::tagsFormat(param.output.dst)) return;
  if (!ImageMetadata::exiv2ToolPath().empty()) return;
  LLOG(WARNING) << "no exiv2 tool beside the program or on PATH: " << (sequence ? "the panoramas in " : "")
                << param.output.dst << (sequence ? " get" : " gets")
                << " no spherical metadata (GPano tags); install exiv2 to add them";
}

}  // namespace metadata_tool
