#pragma once
// Small readers of TinyXML values shared by the parameter-file element readers.

#include <tinyxml.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>

#include "llog.h"

namespace halvo_xml {

// The element's first text, or "" when it has none.
inline std::string textOf(const TiXmlElement* element) {
  const char* text = element->GetText();
  return text ? std::string(text) : std::string();
}

// The attribute's text, or "" when it is absent.
inline std::string attributeOf(const TiXmlElement* element, const char* name) {
  const char* text = element->Attribute(name);
  return text ? std::string(text) : std::string();
}

// A word the reader does not know keeps the documented fall-back; the WARNING
// says so, since the job then runs differently from what the file asked for.
inline void warnUnknownWord(const TiXmlElement* element, const char* name, const std::string& word,
                            const std::string& used) {
  LLOG(WARNING) << "unknown value \"" << word << "\" of " << element->Value() << " " << name
                << ", using \"" << used << "\"";
}

// Warns when the attribute is present and not one of `words`.
inline void checkWord(const TiXmlElement* element, const char* name,
                      std::initializer_list<const char*> words, const std::string& used) {
  const char* text = element->Attribute(name);
  if (!text) return;
  for (const char* word : words) {
    if (word == std::string(text)) return;
  }
  warnUnknownWord(element, name, text, used);
}

// Reads a boolean attribute ("true", "yes", "1" / "false", "no", "0", any case,
// by prefix) into `value`; a value that does not convert leaves it as it was,
// with a WARNING. TinyXML asserts on an empty value, so an empty one is not
// handed to it.
inline void readBool(const TiXmlElement* element, const char* name, bool* value) {
  const char* text = element->Attribute(name);
  if (!text) return;
  if (!*text || element->QueryBoolAttribute(name, value) != TIXML_SUCCESS) {
    warnUnknownWord(element, name, text, *value ? "true" : "false");
  }
}

// Read an integer or decimal attribute into `value` as TinyXML converts it (a
// leading number; trailing text ignored). A value that does not convert
// leaves `value` as it was, with a WARNING: the job would otherwise run with
// a setting the file did not ask for, without a word.
inline void readInt(const TiXmlElement* element, const char* name, int* value) {
  const char* text = element->Attribute(name);
  if (text && element->QueryIntAttribute(name, value) != TIXML_SUCCESS) {
    warnUnknownWord(element, name, text, std::to_string(*value));
  }
}
inline void readFloat(const TiXmlElement* element, const char* name, float* value) {
  const char* text = element->Attribute(name);
  if (text && element->QueryFloatAttribute(name, value) != TIXML_SUCCESS) {
    warnUnknownWord(element, name, text, std::to_string(*value));
  }
}

inline void readDouble(const TiXmlElement* element, const char* name, double* value) {
  const char* text = element->Attribute(name);
  if (text && element->QueryDoubleAttribute(name, value) != TIXML_SUCCESS) {
    std::ostringstream used;
    used << *value;
    warnUnknownWord(element, name, text, used.str());
  }
}

// Whether `text` begins with a number as atof reads it (blanks first allowed);
// atof gives 0 for anything else.
inline bool leadsWithNumber(const char* text) {
  char* end = nullptr;
  std::strtod(text, &end);
  return end != text;
}

}  // namespace halvo_xml
