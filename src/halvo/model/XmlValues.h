#pragma once
// Small readers of TinyXML values shared by the parameter-file element readers.

#include <tinyxml.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "llog.h"
#include "model/XmlWords.h"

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

// Warns when the attribute is present and not one of `words` (matched
// exactly); `used` is the fall-back the reader then takes. Returns the note
// for an ERROR that fall-back leads to, "" when the word is known or absent.
inline std::string checkWord(const TiXmlElement* element, const char* name,
                             std::initializer_list<const char*> words, const std::string& used) {
  const char* text = element->Attribute(name);
  if (!text) return "";
  for (const char* word : words) {
    if (word == std::string(text)) return "";
  }
  return XmlWords::warnUnknown(element, name, text, used, std::vector<std::string>(words.begin(), words.end()));
}

// Reads a boolean attribute ("true", "yes", "1" / "false", "no", "0", any case,
// by prefix) into `value`; a value that does not convert leaves it as it was,
// with a WARNING. TinyXML asserts on an empty value, so an empty one is not
// handed to it.
inline void readBool(const TiXmlElement* element, const char* name, bool* value) {
  const char* text = element->Attribute(name);
  if (!text) return;
  if (!*text || element->QueryBoolAttribute(name, value) != TIXML_SUCCESS) {
    XmlWords::warnUnknown(element, name, text, *value ? "true" : "false", {"true", "yes", "1", "false", "no", "0"},
                          "in any case, or a value beginning with one of them");
  }
}

// Numbers are read as TinyXML and atof read them: the leading number, the
// rest ignored. Text left after it ("2O48", a decimal comma "0,5") is kept as
// read, with a WARNING naming the text and the value used, since the job then
// runs with a number the file did not mean. `name` is the attribute, or null
// for the element's text. Blanks after the number are not text left over.
inline bool textLeftAfter(const char* end) {
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end != '\0';
}

template <typename Number>
void warnReadAs(const TiXmlElement* element, const char* name, const char* text, Number used,
                const char* end) {
  std::ostringstream out;
  out << "<" << element->Value() << ">";
  if (name) out << " " << name;
  out << " \"" << text << "\" read as " << used;
  if (element->Row() > 0) out << " (line " << element->Row() << ")";
  // A comma is the usual cause: a decimal comma, or a thousands separator.
  if (*end == ',') out << ": a number ends at a comma (decimals take a point, thousands no separator)";
  LLOG(WARNING) << out.str();
}

// The text after the number of a whole-number attribute as `readInt` reads it
// ("2048.0" ends at its point), so that "2O48" gives "O48"; "" when the
// attribute is absent, holds no number at all or nothing after it but blanks.
inline std::string textAfterWholeNumber(const TiXmlElement* element, const char* name) {
  const char* text = element->Attribute(name);
  if (!text) return "";
  char* end = nullptr;
  std::strtoll(text, &end, 10);
  if (end == text) return "";
  const char* rest = end;
  if (*rest == '.') {
    while (*++rest == '0') {
    }
  }
  return textLeftAfter(rest) ? std::string(end) : std::string();
}

// Read an integer or decimal attribute into `value` as TinyXML converts it (a
// leading number; trailing text ignored, with a WARNING). A value that does
// not convert leaves `value` as it was, with a WARNING: the job would
// otherwise run with a setting the file did not ask for, without a word.
inline void readInt(const TiXmlElement* element, const char* name, int* value) {
  const char* text = element->Attribute(name);
  if (!text) return;
  if (element->QueryIntAttribute(name, value) != TIXML_SUCCESS) {
    XmlWords::warnUnreadable(element, name, text, std::to_string(*value), "an integer");
    return;
  }
  // The digits TinyXML read, as a whole: an int keeps only the low bits of a
  // larger number.
  char* end = nullptr;
  const long long whole = std::strtoll(text, &end, 10);
  // "2048.0" is 2048 all the same.
  const char* rest = end;
  if (*rest == '.') {
    while (*++rest == '0') {
    }
  }
  if (textLeftAfter(rest) || whole != *value) warnReadAs(element, name, text, *value, end);
}

// Reads a decimal attribute as a double; false, with `value` untouched, when
// it does not convert. Text left after the number gets the WARNING above,
// showing `*value` as stored.
template <typename Number>
bool readDecimal(const TiXmlElement* element, const char* name, Number* value) {
  const char* text = element->Attribute(name);
  double read = 0;
  if (element->QueryDoubleAttribute(name, &read) != TIXML_SUCCESS) return false;
  *value = static_cast<Number>(read);
  char* end = nullptr;
  std::strtod(text, &end);
  if (textLeftAfter(end)) warnReadAs(element, name, text, *value, end);
  return true;
}

template <typename Number>
void readNumber(const TiXmlElement* element, const char* name, Number* value) {
  const char* text = element->Attribute(name);
  if (text && !readDecimal(element, name, value)) {
    std::ostringstream used;
    used << *value;
    XmlWords::warnUnreadable(element, name, text, used.str(), "a number");
  }
}

inline void readFloat(const TiXmlElement* element, const char* name, float* value) {
  readNumber(element, name, value);
}

inline void readDouble(const TiXmlElement* element, const char* name, double* value) {
  readNumber(element, name, value);
}

// For a number the caller reads with atof (an attribute, or with a null
// `name` the element's text): text left after the number gets the WARNING
// above. Text that is no number at all is left to the caller.
inline void checkTextAfterNumber(const TiXmlElement* element, const char* name, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end != text && textLeftAfter(end)) warnReadAs(element, name, text, value, end);
}

// Whether `text` begins with a number as atof reads it (blanks first allowed);
// atof gives 0 for anything else.
inline bool leadsWithNumber(const char* text) {
  char* end = nullptr;
  std::strtod(text, &end);
  return end != text;
}

}  // namespace halvo_xml
