/*
 * Turns group numbers into output picture names and back. A number from 0 up that `path` writes
 * into a name comes back from `numberOf`, so the prefix, suffix and digit form must change in both
 * together.
 */
#include "model/SequenceOutputs.h"

#include <climits>

#include "model/StitchParam.h"

namespace sequence_outputs {

std::string path(const std::string& folder, int number) {
  // "out/" as dst names the same folder as "out".
  const bool slash = !folder.empty() && folder.back() == '/';
  return folder + (slash ? "" : "/") + "output_" + std::to_string(number) + ".jpg";
}

int numberOf(const std::string& name) {
  static const std::string head = "output_", tail = ".jpg";
  // The `<=` demands at least one character between prefix and suffix: "output_.jpg" is 7 + 4 = 11
  // long and is refused here, so `digits` is never empty below.
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Written as std::to_string writes a group's number: no sign, no leading zero.
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0')) {
    return -1;
  }
  // Ten digits at most always fit a long long, so std::stoll cannot throw; 2147483648 gets this
  // far and is then refused as above INT_MAX.
  const long long number = std::stoll(digits);
  return number > INT_MAX ? -1 : static_cast<int>(number);
}

int groupNumber(const StitchParam& param, size_t position) {
  // `position` must be below the number of groups, as the index is not checked; a null group falls
  // back to its position.
  const auto& group = param.input.groups[position];
  return group && group->number >= 0 ? group->number : static_cast<int>(position);
}

}  // namespace sequence_outputs
