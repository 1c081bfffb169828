#include "model/SequenceOutputs.h"

#include "model/StitchParam.h"

namespace sequence_outputs {

std::string path(const std::string& folder, int number) {
  // "out/" as dst names the same folder as "out".
  const bool slash = !folder.empty() && folder.back() == '/';
  return folder + (slash ? "" : "/") + "output_" + std::to_string(number) + ".jpg";
}

int groupNumber(const StitchParam& param, size_t position) {
  const auto& group = param.input.groups[position];
  return group && group->number >= 0 ? group->number : static_cast<int>(position);
}

}  // namespace sequence_outputs
