#include "jobcheck/OffsetCheck.h"

#include <algorithm>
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

// "<pano>", "<pano> and <stereoLeft>", "<pano>, <stereoLeft> and <stereoRight>".
std::string elementList(const std::vector<std::string>& elements) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == elements.size() ? " and " : ", ") + ("<" + elements[i] + ">");
  }
  return out;
}

// The strings the job blends with: <pano> when given, and in a stereo mode
// both eye strings (the reader has made sure that those the mode needs are
// there).
std::vector<std::pair<const char*, const std::string*>> blendedStrings(const StitchParam& param) {
  const HalvoOffset& offset = param.blend.offset;
  std::vector<std::pair<const char*, const std::string*>> strings;
  if (!offset.pano.empty()) strings.push_back({"pano", &offset.pano});
  if (param.blend.mode != vlq::halvo::kPano) {
    if (!offset.stereoLeft.empty()) strings.push_back({"stereoLeft", &offset.stereoLeft});
    if (!offset.stereoRight.empty()) strings.push_back({"stereoRight", &offset.stereoRight});
  }
  return strings;
}

// One ERROR per cause: the elements that share it (the same string pasted
// into each, as the docs advise) are named in it together.
struct Causes {
  std::vector<std::pair<std::string, std::vector<std::string>>> list;  // why, elements; in order found
  void add(const std::string& why, const std::string& element) {
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.first == why; });
    if (same == list.end()) {
      list.push_back({why, {}});
      same = list.end() - 1;
    }
    same->second.push_back(element);
  }
};

}  // namespace

bool sameShape(int width, int height, int measuredWidth, int measuredHeight) {
  if (width <= 0 || height <= 0 || measuredWidth <= 0 || measuredHeight <= 0) return false;
  const double slackWidth = std::max(kShapeSlackPixels, kShapeSlackShare * width);
  const double slackHeight = std::max(kShapeSlackPixels, kShapeSlackShare * height);
  // The scales that take each measured side onto the photo's within its slack
  // must meet.
  const double low = std::max((width - slackWidth) / measuredWidth, (height - slackHeight) / measuredHeight);
  const double high = std::min((width + slackWidth) / measuredWidth, (height + slackHeight) / measuredHeight);
  return low <= high;
}

bool lensCountUsable(const StitchParam& param) {
  if (param.input.lensCount >= 1) return true;
  LLOG(ERROR) << "input lensCount=\"" << param.input.lensCount << "\" cannot be used: a job needs at least one lens";
  return false;
}

bool usable(const StitchParam& param) {
  const auto strings = blendedStrings(param);
  Causes causes;
  for (const auto& [element, text] : strings) {
    const std::string why = fieldProblem(*text, param);
    if (!why.empty()) causes.add(why, element);
  }
  for (const auto& [why, elements] : causes.list) {
    LLOG(ERROR) << "unusable offset in " << elementList(elements) << ": " << why;
  }
  if (!causes.list.empty()) return false;
  // One lens count for the job: strings of another count are one fault.
  std::vector<std::string> elements;
  int count = 0;
  for (const auto& [element, text] : strings) {
    const int lenses = vlq::Offset::toInt(vlq::Offset::split(*text)[0]);
    if (lenses == param.input.lensCount) continue;
    elements.push_back(element);
    count = lenses;
  }
  if (elements.empty()) return true;
  std::string named;
  for (const std::string& element : elements) named += std::string(named.empty() ? "" : ", ") + "<" + element + ">";
  LLOG(ERROR) << "unusable offset in " << named << ": it describes " << count << " lens(es), the job has "
              << param.input.lensCount << " (lensCount)";
  return false;
}

bool shapesMatch(const StitchParam& param) {
  // The first lens of another shape in each string; strings that say the
  // same are one fault.
  struct Mismatch {
    const SourceFileGroup* group;
    size_t lens;
    int measuredWidth, measuredHeight;
    std::vector<std::string> elements;
  };
  std::vector<Mismatch> found;
  // The probe's sizes: every photo of the job is of group 0's, as shown; a
  // later video group may be of another size (it is scaled too), so each
  // group the probe measured is held to the strings.
  for (const auto& entry : param.input.groups) {
    if (!entry || entry->width <= 0 || entry->height <= 0 || entry->files.empty()) continue;
    const SourceFileGroup& group = *entry;
    for (const auto& [element, text] : blendedStrings(param)) {
      vlq::Offset offset;
      offset.parseOffset(*text);
      std::vector<int> widths, heights;
      offset.getWidthAndHeight(widths, heights);
      for (size_t lens = 0; lens < widths.size() && lens < heights.size(); ++lens) {
        if (sameShape(group.width, group.height, widths[lens], heights[lens])) continue;
        auto same = std::find_if(found.begin(), found.end(), [&](const Mismatch& m) {
          return m.group == &group && m.lens == lens && m.measuredWidth == widths[lens] &&
                 m.measuredHeight == heights[lens];
        });
        if (same == found.end()) {
          found.push_back({&group, lens, widths[lens], heights[lens], {}});
          same = found.end() - 1;
        }
        same->elements.push_back(element);
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) return true;
  // One ERROR: the photos of a group are one size, so a string of another
  // shape is one fault however many of its lenses (or of the strings) say it.
  const Mismatch& m = found.front();
  const SourceFileGroup& group = *m.group;
  const int width = group.width, height = group.height;
  const bool video = param.input.type == InputParam::kVideo;
  const int32_t type = param.input.type;
  const std::string word = video                     ? "input clip"
                           : type == InputParam::kRaw ? "raw photo"
                           : type == InputParam::kHdr ? "bracket"
                                                      : "input photo";
  const std::string& file = m.lens < group.files.size() ? group.files[m.lens] : group.files.front();
  std::string turned;
  if (sameShape(width, height, m.measuredHeight, m.measuredWidth)) {
    turned = "; it is turned a quarter against the offset's";
  }
  LLOG(ERROR) << word << " " << file << " is " << width << "x" << height << (video ? "" : " as shown") << " (group "
              << std::max(group.number, 0) << ", lens " << m.lens << "), but the offset in " << elementList(m.elements)
              << " was measured on " << m.measuredWidth << "x" << m.measuredHeight << " for that lens: a "
              << (video ? "clip" : "photo") << " of another shape would be stretched (every " << word
              << (video ? " of its group is " : " of the job is ") << width << "x" << height << turned << ")";
  return false;
}

}  // namespace offset_check
