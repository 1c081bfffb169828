#include "jobcheck/OffsetCheck.h"

#include <string>
#include <utility>
#include <vector>

#include "Offset.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace offset_check {

namespace {

// Why a field of `offset` cannot be used, or "".
std::string fieldProblem(const std::string& offset, const StitchParam& param) {
  int lens = -1;
  const std::string why = vlq::Offset::problem(offset, lens);
  if (why.empty() || lens < 0) return why;
  const auto& group = param.input.groups.empty() ? nullptr : param.input.groups[0];
  const bool named = group && lens < static_cast<int>(group->files.size());
  return "lens " + std::to_string(lens) + (named ? " (" + group->files[lens] + ")" : std::string()) + ": " + why;
}

}  // namespace

bool lensCountUsable(const StitchParam& param) {
  if (param.input.lensCount >= 1) return true;
  LLOG(ERROR) << "input lensCount=\"" << param.input.lensCount << "\" cannot be used: a job needs at least one lens";
  return false;
}

bool usable(const StitchParam& param) {
  const HalvoOffset& offset = param.blend.offset;
  const bool stereo = param.blend.mode != vlq::halvo::kPano;
  // The reader has made sure that the strings the mode needs are there.
  std::vector<std::pair<const char*, const std::string*>> strings;
  if (!offset.pano.empty()) strings.push_back({"pano", &offset.pano});
  if (stereo) {
    strings.push_back({"stereoLeft", &offset.stereoLeft});
    strings.push_back({"stereoRight", &offset.stereoRight});
  }
  bool ok = true;
  for (const auto& [element, text] : strings) {
    if (text->empty()) continue;
    const std::string why = fieldProblem(*text, param);
    if (why.empty()) continue;
    LLOG(ERROR) << "unusable offset in <" << element << ">: " << why;
    ok = false;
  }
  if (!ok) return false;
  // One lens count for the job: strings of another count are one fault.
  std::string elements;
  int count = 0;
  for (const auto& [element, text] : strings) {
    if (text->empty()) continue;
    const int lenses = vlq::Offset::toInt(vlq::Offset::split(*text)[0]);
    if (lenses == param.input.lensCount) continue;
    elements += std::string(elements.empty() ? "" : ", ") + "<" + element + ">";
    count = lenses;
  }
  if (elements.empty()) return true;
  LLOG(ERROR) << "unusable offset in " << elements << ": it describes " << count << " lens(es), the job has "
              << param.input.lensCount << " (lensCount)";
  return false;
}

}  // namespace offset_check
