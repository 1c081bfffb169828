/*
 * Fills a group's file list from its XML element; the video form adds its trim range to the same
 * list.
 */
#include "model/SourceFileGroup.h"

#include <tinyxml.h>

#include "model/XmlValues.h"

void SourceFileGroup::parseXml(TiXmlElement* element) {
  for (TiXmlElement* file = element->FirstChildElement("file"); file;
       file = file->NextSiblingElement("file")) {
    // A `file` without a usable `src` leaves no empty slot, so the paths after it move up one
    // lens.
    const char* src = file->Attribute("src");
    // Paths are kept as plain data; nothing here expands or runs them.
    if (src && *src) files.emplace_back(src);
  }
}

void VideoFileGroup::parseXml(TiXmlElement* element) {
  SourceFileGroup::parseXml(element);
  if (TiXmlElement* trim = element->FirstChildElement("trim")) {
    halvo_xml::readFloat(trim, "start", &start);
    halvo_xml::readFloat(trim, "end", &end);
  }
}
