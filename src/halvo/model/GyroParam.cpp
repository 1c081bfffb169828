/*
 * Fills a GyroParam from the gyro element of a job file: framing version, axis convention, filter,
 * an optional still reading, the clock offset and the list of gyro files. A video element with
 * neither reading nor offset is refused before enable is set, so the gyro stays off in a fresh
 * object.
 */
#include "model/GyroParam.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "llog.h"
#include "model/XmlValues.h"

int32_t GyroParam::str2FilterType(char const* word) {
  // TinyXML returns null for an absent attribute, so the pointer is tested before the comparison.
  if (word && std::strcmp(word, "mahony") == 0) return 0;
  return 4;
}

bool GyroParam::parseXml(TiXmlElement* element, bool video) {
  int value = 1;
  halvo_xml::readInt(element, "version", &value);
  version = value;
  std::cout << "version" << version << std::endl;

  // Set again because value still holds the version, which would otherwise become the default
  // type.
  value = 3;
  halvo_xml::readInt(element, "type", &value);
  type = value;
  halvo_xml::checkWord(element, "filter", {"ekf", "mahony"}, "ekf");
  filter = str2FilterType(element->Attribute("filter"));

  // A timeOffset element without text reads as 0. Only a video needs one:
  // a photo's reading is its Exif comment's, with no clock to map.
  TiXmlElement* offsetElement = element->FirstChildElement("timeOffset");
  if (TiXmlElement* data = element->FirstChildElement("gyroData")) {
    // Begins as the default reading, at rest with gravity along +z, before the attributes are
    // applied.
    gyroData = std::make_shared<vlq::halvo::GyroData>();
    halvo_xml::readDouble(data, "gx", &gyroData->gx);
    halvo_xml::readDouble(data, "gy", &gyroData->gy);
    halvo_xml::readDouble(data, "gz", &gyroData->gz);
    halvo_xml::readDouble(data, "ax", &gyroData->ax);
    halvo_xml::readDouble(data, "ay", &gyroData->ay);
    halvo_xml::readDouble(data, "az", &gyroData->az);
    if (offsetElement) timeOffset = std::atof(halvo_xml::textOf(offsetElement).c_str());
  } else if (offsetElement) {
    timeOffset = std::atof(halvo_xml::textOf(offsetElement).c_str());
  } else if (video) {
    LLOG(ERROR) << "failed to parse gyro timeoffset: a gyro element without gyroData requires a timeOffset "
                << "element (seconds from the video's clock to the gyro samples')";
    return false;
  }
  if (offsetElement) {
    timeOffsetText = halvo_xml::textOf(offsetElement);
    halvo_xml::checkTextAfterNumber(offsetElement, nullptr, timeOffsetText.c_str());
  }

  // The element's presence turns the gyro on; the attribute is read afterwards so that it can turn
  // it off.
  enable = true;
  halvo_xml::readBool(element, "enable", &enable);

  if (TiXmlElement* list = element->FirstChildElement("files")) {
    for (TiXmlElement* file = list->FirstChildElement("file"); file;
         file = file->NextSiblingElement("file")) {
      std::string path = halvo_xml::textOf(file);
      // Paths are appended in document order, and file elements without text are skipped.
      if (!path.empty()) files.push_back(std::move(path));
    }
  }
  return true;
}
