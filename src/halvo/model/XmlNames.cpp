/*
 * Compares a parsed parameter file with a fixed table of the names the readers know and logs what
 * the table lacks. The walk goes down the file and the table together, gathers unknown names under
 * their message, and logs only when it is done, so a name repeated in many places gives one
 * WARNING. Each WARNING carries a hint from the spelling search, which ignores case and counts
 * edits; the same measure also ranks a whole list of names by nearness.
 */
#include "model/XmlNames.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "llog.h"

// Named, so that a unity build does not meet the helpers of other files.
namespace xml_names_detail {

// An element the readers know: its attributes and its child elements.
struct Known {
  // Points at a literal: compare it through a std::string, as == between two of these would
  // compare addresses.
  const char* name;
  std::vector<const char*> attributes;
  std::vector<Known> children;
};

// Built on the first call and shared after it. A name missing here is warned of even if a reader
// takes it, so the table must grow with the readers.
const Known& document() {
  // Copied into both groups below, so it must be built before the root. The file element under
  // gyro is spelled out apart, since it takes no src.
  static const Known file{"file", {"src"}, {}};
  static const Known root{
      "stitchParam",
      {},
      {{"input",
        {"type", "lensCount"},
        {{"imageGroup", {}, {file}},
         {"videoGroup", {}, {file, {"trim", {"start", "end"}, {}}}},
         {"timelapse", {"interval"}, {}}}},
       {"preference",
        {},
        {{"encode", {"useHardware", "threads"}, {}},
         {"decode", {"useHardware", "threads", "count"}, {}},
         {"blender", {"type"}, {}}}},
       {"blend",
        {"samplingLevel", "mode", "useOpticalFlow"},
        {{"calibration", {"lensVersion", "lensType", "captureTime", "useDefaultCircle", "useDefaultOffset"}, {}},
         {"offset", {}, {{"pano", {}, {}}, {"stereoLeft", {}, {}}, {"stereoRight", {}, {}}}}}},
       {"gyro",
        {"version", "type", "filter", "enable"},
        {{"gyroData", {"gx", "gy", "gz", "ax", "ay", "az"}, {}},
         {"timeOffset", {}, {}},
         {"files", {}, {{"file", {}, {}}}}}},
       {"output", {"width", "height", "dst"}, {{"video", {"fps", "bitrate", "codec"}, {}}}}}};
  return root;
}

std::string lower(const std::string& text) {
  std::string out = text;
  // The cast matters for bytes above 127: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) from `a` to `b`.
size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Makes two swapped neighbours one edit instead of two replacements: "wdith" is 1 from
      // "width", by d[1][1] + 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// One unknown name under one parent: where it was first met, and how often.
struct Unknown {
  // The hint, fixed when the name is first met.
  std::string text;
  int line = 0;
  int count = 0;
};

std::vector<std::string> names(const std::vector<const char*>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

std::vector<std::string> names(const std::vector<Known>& list) {
  std::vector<std::string> out;
  for (const Known& known : list) out.push_back(known.name);
  return out;
}

std::string joined(const std::vector<std::string>& list, const char* open, const char* close) {
  std::string out;
  for (const std::string& name : list) out += (out.empty() ? "" : ", ") + (open + name + close);
  return out;
}

// What the WARNING adds after the place: the nearest name, else what the
// element takes.
std::string hint(const std::string& name, const std::vector<std::string>& known, bool element,
                 const char* parent) {
  // A near name beats the full list; an element that takes nothing says so rather than print an
  // empty list.
  const std::string close = XmlNames::nearest(name, known);
  if (!close.empty()) return element ? "; did you mean <" + close + ">?" : "; did you mean " + close + "?";
  if (known.empty()) return std::string("; <") + parent + "> takes no " + (element ? "elements" : "attributes");
  return std::string("; <") + parent + "> takes " + (element ? joined(known, "<", ">") : joined(known, "", ""));
}

// Collects during the walk and logs afterwards, because how often a name occurs is known only at
// the end.
class Walk {
 public:
  // Goes down only where the table has a matching child, so the recursion is no deeper than the
  // table, however deep the file is. The name of `node` itself is not checked: for a child the
  // caller has matched it, for the root nobody has.
  void element(const TiXmlElement* node, const Known& known, const std::string& parentName) {
    const std::string where = parentName.empty() ? "" : " in <" + parentName + ">";
    for (const TiXmlAttribute* a = node->FirstAttribute(); a; a = a->Next()) {
      const std::string name = a->Name();
      // Case counts here: "Width" is unknown, and the hint then offers "width".
      if (std::find(known.attributes.begin(), known.attributes.end(), name) != known.attributes.end()) continue;
      note("unknown attribute " + name + " of <" + known.name + ">" + where,
           hint(name, names(known.attributes), false, known.name), a->Row() > 0 ? a->Row() : node->Row());
    }
    for (const TiXmlElement* child = node->FirstChildElement(); child; child = child->NextSiblingElement()) {
      const std::string name = child->Value();
      const auto it = std::find_if(known.children.begin(), known.children.end(),
                                   [&](const Known& k) { return name == k.name; });
      if (it != known.children.end()) {
        element(child, *it, known.name);
        continue;
      }
      // The subtree of an unknown element is not walked, so a misspelt parent gives one WARNING
      // and not one more for each name inside it.
      note("unknown element <" + name + "> in <" + known.name + ">", hint(name, names(known.children), true, known.name),
           child->Row());
    }
  }

  void log() const {
    // The map sorts by message; this list keeps the order in which the names were first met.
    for (const std::string& key : order_) {
      const Unknown& unknown = found_.at(key);
      std::ostringstream out;
      out << key << " (line " << unknown.line;
      if (unknown.count > 1) out << ", and " << unknown.count - 1 << " more";
      out << ")" << unknown.text;
      LLOG(WARNING) << out.str();
    }
  }

 private:
  void note(const std::string& key, const std::string& text, int line) {
    Unknown& unknown = found_[key];
    // A new entry starts at count 0, so only the first find sets the hint and line and joins the
    // order; later ones just add to the count.
    if (unknown.count++ == 0) {
      unknown.text = text;
      unknown.line = line;
      order_.push_back(key);
    }
  }

  std::map<std::string, Unknown> found_;
  std::vector<std::string> order_;
};

}  // namespace xml_names_detail

std::string XmlNames::nearest(const std::string& name, const std::vector<std::string>& known) {
  using namespace xml_names_detail;
  const std::string low = lower(name);
  // A name that differs only in case wins at once, before edits are counted.
  for (const std::string& candidate : known) {
    if (lower(candidate) == low) return candidate;
  }
  // A slip is about one edit in four letters, at least one and at most three.
  const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, low.size() / 4));
  std::string best;
  // Starting one past the allowance makes the strict test below refuse anything farther, which
  // leaves "" for no match. Between equals the earlier name in `known` stays.
  size_t bestDistance = allowed + 1;
  for (const std::string& candidate : known) {
    const size_t d = distance(low, lower(candidate));
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<std::string> XmlNames::nearestFirst(const std::string& name, const std::vector<std::string>& known) {
  using namespace xml_names_detail;
  const std::string low = lower(name);
  std::vector<std::pair<size_t, std::string>> ranked;
  for (const std::string& candidate : known) {
    const std::string other = lower(candidate);
    // Unlike nearest(), this drops no candidate however far off. A match but for case ranks 0, and
    // one edit ranks 2.
    ranked.emplace_back(other == low ? 0 : distance(low, other) + 1, candidate);
  }
  // Stable, and comparing ranks alone, so equally near names keep their order in `known`.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& entry : ranked) out.push_back(entry.second);
  return out;
}

void XmlNames::warnUnknown(const TiXmlElement* root) {
  // A fresh walk for each call, so no counts carry over from another file. `root` must not be
  // null: it is read at once.
  xml_names_detail::Walk walk;
  walk.element(root, xml_names_detail::document(), "");
  walk.log();
}
