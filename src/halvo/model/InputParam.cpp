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
  std::vector<std::pair<int32_t, size_t>> shortGroups;  // number, files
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
      shortGroups.emplace_back(number, group->files.size());
    }
  }
  if (!groups.empty()) {
    for (const auto& [dropped, files] : shortGroups) {
      LLOG(WARNING) << groupName << " " << dropped << " dropped: it holds " << files << " file(s), lensCount is "
                    << lensCount;
    }
  } else if (!shortGroups.empty()) {
    // Nothing is left to stitch: this is the job's one ERROR, before the
    // host's fixed lines.
    std::ostringstream error;
    const size_t named = std::min<size_t>(shortGroups.size(), 3);
    for (size_t i = 0; i < named; ++i) {
      error << (i == 0 ? "" : ", ") << groupName << " " << shortGroups[i].first << " holds "
            << shortGroups[i].second << " file(s)";
    }
    if (shortGroups.size() > named) error << " (and " << shortGroups.size() - named << " more such groups)";
    error << ", lensCount is " << lensCount << ": no group holds a file for every lens, so there is nothing to stitch";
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
