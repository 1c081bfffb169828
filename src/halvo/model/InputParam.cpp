#include "model/InputParam.h"

#include <tinyxml.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "llog.h"
#include "model/XmlValues.h"

InputParam::SourceType InputParam::str2Type(std::string const& word) {
  static const std::map<std::string, SourceType> table = {
      {"image", kImage}, {"video", kVideo}, {"timelapse", kTimelapse},
      {"hdr", kHdr},     {"burst", kBurst}, {"raw", kRaw}};
  auto it = table.find(word);
  return it == table.end() ? kImage : it->second;
}

namespace {

// "a, b and c", or "a, b, c and 4 more" beyond `most` items.
std::string namedInOrder(const std::vector<std::string>& items, size_t most = 4) {
  const size_t shown = std::min(items.size(), most);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    out += (i == 0 ? "" : i + 1 == shown && shown == items.size() ? " and " : ", ") + items[i];
  }
  if (shown < items.size()) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// What a group short of files lacks, by camera order: its n-th <file> is
// lens n's, so a lens lacks one where that <file> has no src or is not there.
// "no clip for lens 5", "no clip for lenses 2 and 5 (the <file> on line 7
// has no src)", "no file for lenses 0 to 5".
std::string lensesWithoutFile(const TiXmlElement* group, int32_t lensCount, const char* what) {
  std::vector<std::pair<int32_t, int32_t>> runs;  // first and last lens
  std::vector<std::string> emptyLines;
  const auto lack = [&](int32_t first, int32_t last) {
    if (!runs.empty() && runs.back().second + 1 == first) {
      runs.back().second = last;
    } else {
      runs.emplace_back(first, last);
    }
  };
  int32_t lens = 0;
  for (const TiXmlElement* file = group->FirstChildElement("file"); file && lens < lensCount;
       file = file->NextSiblingElement("file"), ++lens) {
    const char* src = file->Attribute("src");
    if (src && *src) continue;
    lack(lens, lens);
    emptyLines.push_back(std::to_string(file->Row()));
  }
  if (lens < lensCount) lack(lens, lensCount - 1);
  std::vector<std::string> shown;
  for (const auto& [first, last] : runs) {
    if (last >= first + 2) {
      shown.push_back(std::to_string(first) + " to " + std::to_string(last));
    } else {
      for (int32_t one = first; one <= last; ++one) shown.push_back(std::to_string(one));
    }
  }
  const bool one = runs.size() == 1 && runs[0].first == runs[0].second;
  std::string out = std::string("no ") + what + " for " + (one ? "lens " : "lenses ") + namedInOrder(shown);
  if (emptyLines.size() == 1) out += " (the <file> on line " + emptyLines[0] + " has no src)";
  if (emptyLines.size() > 1) out += " (the <file>s on lines " + namedInOrder(emptyLines) + " have no src)";
  return out;
}

// Where lensCount came from when the file did not set it: "" when it did.
std::string lensCountOrigin(const TiXmlElement* input, int32_t lensCount) {
  const char* text = input->Attribute("lensCount");
  int read = 0;
  if (text && input->QueryIntAttribute("lensCount", &read) == TIXML_SUCCESS) return "";
  const std::string line = input->Row() > 0 ? " (line " + std::to_string(input->Row()) + ")" : "";
  const std::string why = text ? " lensCount \"" + std::string(text) + "\"" + line + " is not an integer"
                               : line + " sets no lensCount";
  return "; lensCount " + std::to_string(lensCount) + " is the default: <input>" + why;
}

}  // namespace

bool InputParam::parseXml(TiXmlElement* element) {
  // A missing type attribute reads as an empty word, hence an image job.
  const std::string word = halvo_xml::attributeOf(element, "type");
  std::cout << "type" << word << std::endl;

  typeReplaced = halvo_xml::checkWord(element, "type", {"image", "video", "timelapse", "hdr", "burst", "raw"},
                                      "image");
  type = str2Type(word);
  int count = 6;
  halvo_xml::readInt(element, "lensCount", &count);
  lensCount = count;

  for (const char* kind : {"imageGroup", "videoGroup"}) {
    for (TiXmlElement* child = element->FirstChildElement(kind); child; child = child->NextSiblingElement(kind)) {
      SourceFileGroup named;
      named.parseXml(child);
      namedFiles.insert(namedFiles.end(), named.files.begin(), named.files.end());
    }
  }

  const bool video = type == kVideo;
  const char* groupName = video ? "videoGroup" : "imageGroup";
  int32_t number = 0;
  struct ShortGroup {
    int32_t number;
    int line;
    size_t files;
    std::string lacking;  // "no clip for lens 5"
  };
  std::vector<ShortGroup> shortGroups;
  for (TiXmlElement* child = element->FirstChildElement(groupName); child;
       child = child->NextSiblingElement(groupName), ++number) {
    std::shared_ptr<SourceFileGroup> group;
    if (video) {
      group = std::make_shared<VideoFileGroup>();
    } else {
      group = std::make_shared<SourceFileGroup>();
    }
    group->parseXml(child);
    group->number = number;
    if (static_cast<int64_t>(group->files.size()) >= lensCount) {
      groups.push_back(group);
    } else {
      const char* what = video ? "clip" : "file";
      shortGroups.push_back({number, child->Row(), group->files.size(), lensesWithoutFile(child, lensCount, what)});
    }
  }
  if (!groups.empty()) {
    for (const ShortGroup& dropped : shortGroups) {
      LLOG(WARNING) << groupName << " " << dropped.number << " dropped: it holds " << dropped.files
                    << " file(s), lensCount is " << lensCount << " (" << dropped.lacking << ")";
    }
  } else if (!shortGroups.empty()) {
    // Nothing is left to stitch: this is the job's one ERROR, before the
    // host's fixed lines. The host's words first, then which lenses lack a
    // file and where the lens count comes from.
    std::ostringstream error;
    const size_t named = std::min<size_t>(shortGroups.size(), 3);
    for (size_t i = 0; i < named; ++i) {
      error << (i == 0 ? "" : ", ") << groupName << " " << shortGroups[i].number << " holds " << shortGroups[i].files
            << " file(s)";
    }
    if (shortGroups.size() > named) error << " (and " << shortGroups.size() - named << " more such groups)";
    error << ", lensCount is " << lensCount << ": no group holds a file for every lens, so there is nothing to stitch";
    for (size_t i = 0; i < named; ++i) {
      error << (i == 0 ? ": " : "; ") << groupName << " " << shortGroups[i].number;
      if (shortGroups[i].line > 0) error << " (line " << shortGroups[i].line << ")";
      error << " has " << shortGroups[i].lacking;
    }
    error << lensCountOrigin(element, lensCount);
    LLOG(ERROR) << error.str();
  }
  if (groups.empty()) {
    // Groups of the other kind are not read; say so, since they look like input.
    const char* otherName = video ? "imageGroup" : "videoGroup";
    if (number == 0 && element->FirstChildElement(otherName)) {
      const std::string job = video || !typeReplaced.empty()
                                  ? std::string(video ? "a video job" : "an image job")
                                  : "a job of type \"" + (word.empty() ? "image" : word) + "\"";
      LLOG(ERROR) << job << " takes <" << groupName << "> elements; its <" << otherName << "> elements are not read"
                  << (typeReplaced.empty() ? "" : " (" + typeReplaced + ")");
    } else if (number == 0) {
      LLOG(ERROR) << "no <" << groupName << "> element in <input>";
    }
    LLOG(ERROR) << "failed to find any valid file group";
    return false;
  }

  if (type == kTimelapse) {
    float value = 3.0f;
    if (TiXmlElement* timelapse = element->FirstChildElement("timelapse")) {
      halvo_xml::readFloat(timelapse, "interval", &value);
    }
    interval = value;
  }
  return true;
}
