/*
 * Reads the encoder, decoder and blender settings from their XML element. The encode and decode
 * fields are rewritten on each parse, even when their child elements are missing, while the
 * blender type changes only when its attribute is present.
 */
#include "model/StitchingPreference.h"

#include <tinyxml.h>

#include <map>

#include "model/XmlValues.h"

StitchingPreference::BlenderType StitchingPreference::str2BlenderType(std::string const& word) {
  static const std::map<std::string, BlenderType> table = {
      {"cuda", kCuda}, {"opencl", kOpencl}, {"cpu", kCpu}, {"auto", kAuto}};
  auto it = table.find(word);
  return it == table.end() ? kAuto : it->second;
}

bool StitchingPreference::parseXml(TiXmlElement* element) {
  // The hardware switches are integers: "true" does not convert and reads as 0.
  int useHardware = 0;
  // The starting values here and below repeat the member defaults in the header; change both
  // together, or a parsed file without these settings differs from an unparsed model.
  int threads = 4;
  if (TiXmlElement* encode = element->FirstChildElement("encode")) {
    halvo_xml::readInt(encode, "useHardware", &useHardware);
    halvo_xml::readInt(encode, "threads", &threads);
  }
  encodeUseHardware = useHardware != 0;
  encodeThreads = threads;

  // The locals are shared with the encode part and must be reset: otherwise encode's
  // useHardware="1" would also switch on hardware decoding when the file has no `decode` element.
  useHardware = 0;
  threads = 2;
  int count = 6;
  if (TiXmlElement* decode = element->FirstChildElement("decode")) {
    halvo_xml::readInt(decode, "useHardware", &useHardware);
    halvo_xml::readInt(decode, "threads", &threads);
    halvo_xml::readInt(decode, "count", &count);
  }
  decodeUseHardware = useHardware != 0;
  decodeThreads = threads;
  decodeCount = count;

  if (TiXmlElement* blender = element->FirstChildElement("blender")) {
    halvo_xml::checkWord(blender, "type", {"cuda", "opencl", "cpu", "auto"}, "auto");
    if (const char* word = blender->Attribute("type")) blenderType = str2BlenderType(word);
  }
  return true;
}
