#include "model/OutputParam.h"

#include <tinyxml.h>

#include <cstring>

#include "llog.h"
#include "model/XmlValues.h"

bool OutputParam::parseXml(TiXmlElement* element) {
  int value = 1920;
  halvo_xml::readInt(element, "width", &value);
  width = value;
  value = 960;
  halvo_xml::readInt(element, "height", &value);
  height = value;

  const char* path = element->Attribute("dst");
  dst = path ? path : "";
  if (dst.empty()) {
    LLOG(ERROR) << "<output> needs a dst attribute naming the output file"
                << (path ? " (it is empty)" : "");
    return false;
  }

  if (TiXmlElement* video = element->FirstChildElement("video")) {
    float rate = 0;
    halvo_xml::readFloat(video, "fps", &rate);
    fps = rate;
    // A float would round 2000000001 down into the encoders' range.
    bitrate = 3e7;
    halvo_xml::readDouble(video, "bitrate", &bitrate);
    codecReplaced = halvo_xml::checkWord(video, "codec", {"h264", "h265"}, "h264");
    if (const char* word = video->Attribute("codec")) {
      codec = std::strcmp(word, "h265") == 0 ? kCodecHevc : kCodecH264;
    }
  }
  return true;
}
