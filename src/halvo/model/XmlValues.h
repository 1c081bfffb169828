#pragma once
// Small readers of TinyXML values shared by the parameter-file element readers.

#include <tinyxml.h>

#include <string>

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

// Reads a boolean attribute ("true", "yes", "1" / "false", "no", "0", any case,
// by prefix) into `value`; a value that does not convert leaves it as it was.
// TinyXML asserts on an empty value, so an empty one is skipped here.
inline void readBool(const TiXmlElement* element, const char* name, bool* value) {
  const char* text = element->Attribute(name);
  if (text && *text) element->QueryBoolAttribute(name, value);
}

}  // namespace halvo_xml
