/*
 * Turns the <output> element into a panorama's size, destination and video settings, and checks
 * the shape of stereo eyes. Parsing takes the size first, then the destination, then the optional
 * video element. A side with trailing text does not fail the parse but leaves its message in
 * sizeRefused, while a missing destination returns false before the video settings are read. The
 * stereo check uses the width, height and sizeRefused that parsing left, so it has to run
 * afterwards.
 */
#include "model/OutputParam.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "llog.h"
#include "model/XmlValues.h"
#include "model/XmlWords.h"

int32_t OutputParam::str2Codec(const std::string& word) {
  // The names users and tools give the two codecs, in any case.
  static const std::map<std::string, int32_t> table = {
      {"h264", kCodecH264}, {"h.264", kCodecH264}, {"avc", kCodecH264}, {"x264", kCodecH264},
      {"h265", kCodecHevc}, {"h.265", kCodecHevc}, {"hevc", kCodecHevc}, {"x265", kCodecHevc}};
  std::string lower = word;
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold for
  // non-ASCII bytes, hence the cast first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = table.find(lower);
  return it == table.end() ? 0 : it->second;
}

bool OutputParam::parseXml(TiXmlElement* element) {
  // A side read as its leading digits ("2O48" as 2) would make a panorama of
  // a size the file never meant: such a side is refused before work.
  std::vector<std::string> unreadSides;
  std::string line;  // the first refused side's
  const auto readSide = [&](const char* name, int fallback) {
    int value = fallback;
    const std::string after = halvo_xml::textAfterWholeNumber(element, name);
    if (after.empty()) {
      halvo_xml::readInt(element, name, &value);
    } else {
      unreadSides.push_back(std::string(name) + " \"" + element->Attribute(name) + "\"");
      // Both sides may be refused, but only the first one's line is kept, since the message has
      // room for one.
      if (line.empty()) line = XmlWords::lineOf(element, name);
    }
    return value;
  };
  width = readSide("width", 1920);
  height = readSide("height", 960);
  sizeRefused.clear();
  if (!unreadSides.empty()) {
    sizeRefused = "<output> " + unreadSides[0] + (unreadSides.size() > 1 ? " and " + unreadSides[1] : "") + line;
    sizeRefused += unreadSides.size() > 1 ? " are not numbers of pixels: text follows their digits"
                                          : " is not a number of pixels: text follows its digits";
    sizeRefused += "; write a size in digits alone";
  }

  const char* path = element->Attribute("dst");
  dst = path ? path : "";
  if (dst.empty()) {
    LLOG(ERROR) << "<output> needs a dst attribute naming the output file"
                << (path ? " (it is empty)" : "");
    return false;
  }

  if (TiXmlElement* video = element->FirstChildElement("video")) {
    // Starting from 0 means a video element without fps still asks for the first video group's
    // frame rate.
    float rate = 0;
    halvo_xml::readFloat(video, "fps", &rate);
    fps = rate;
    // A float would round 2000000001 down into the encoders' range.
    bitrate = 3e7;
    halvo_xml::readDouble(video, "bitrate", &bitrate);
    if (const char* word = video->Attribute("codec")) {
      const int32_t named = str2Codec(word);
      if (named == 0) {
        codecReplaced = XmlWords::warnUnknown(video, "codec", word, "h264",
                                              {"h264", "h265", "avc", "hevc", "x264", "x265", "h.264", "h.265"},
                                              "in any case");
      }
      // An unknown word arrives here as 0 and so becomes H.264, matching the replacement named in
      // the warning.
      codec = named == kCodecHevc ? kCodecHevc : kCodecH264;
    }
  }
  return true;
}

void OutputParam::warnUnlessTwoToOneEyes(const TiXmlElement* element) const {
  if (!sizeRefused.empty()) return;
  // Eyes the output check refuses as too small get its ERROR alone.
  if (width == height || width < 2 || height / 2 < 2) return;
  std::string line = element->Row() > 0 ? " (line " + std::to_string(element->Row()) + ")" : "";
  // For 3840 x 1920 the eyes are 3840 x 960, so the message proposes height 3840, giving eyes of
  // 3840 x 1920.
  LLOG(WARNING) << "<output> width " << width << " height " << height << line
                << " gives each eye of the stereo panorama " << width << " x " << height / 2
                << " (the eyes lie one above the other), not 2:1: height=\"" << width
                << "\" gives two 2:1 eyes of " << width << " x " << width / 2;
}
