/*
 * Builds the text about attribute values the readers could not use. Both public functions word
 * their own advice and then go through one helper, which logs the WARNING and returns a note for a
 * later ERROR, so the two messages agree on element, attribute, value and line. Nothing here
 * changes a setting: `used` is only reported, and the caller applies it.
 */
#include "model/XmlWords.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>

#include "llog.h"
#include "model/XmlNames.h"

namespace {

std::string attribute(const TiXmlElement* element, const char* name) {
  return std::string("<") + element->Value() + "> " + name;
}

// Three words a, b, c give "a", "b" or "c"; a single word stands alone, and an empty list gives an
// empty string.
std::string quotedList(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += "\"" + words[i] + "\"";
  }
  return out;
}

// Equal strings give false, so a true result means that case is the whole difference. The cast is
// needed because tolower is undefined for negative char values.
bool differsInCaseOnly(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a == b) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string warn(const TiXmlElement* element, const char* name, const std::string& text, const std::string& used,
                 const std::string& advice) {
  const std::string where = XmlWords::lineOf(element, name);
  LLOG(WARNING) << "unknown value \"" << text << "\" of " << attribute(element, name) << where << ", using \""
                << used << "\"; " << advice;
  return attribute(element, name) + " \"" + text + "\"" + where + " was replaced by \"" + used + "\"";
}

}  // namespace

std::string XmlWords::lineOf(const TiXmlElement* element, const char* name) {
  // The element's row is the starting value, and the attribute's row replaces it only when
  // positive, so a missing attribute or an unknown row still yields the element's line.
  int row = element->Row();
  for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    if (std::strcmp(a->Name(), name) == 0 && a->Row() > 0) row = a->Row();
  }
  return row > 0 ? " (line " + std::to_string(row) + ")" : "";
}

std::string XmlWords::warnUnknown(const TiXmlElement* element, const char* name, const std::string& text,
                                  const std::string& used, const std::vector<std::string>& words,
                                  const char* matching) {
  std::string advice;
  // An empty value is near every short word, and no slip.
  const std::string close = text.empty() ? "" : XmlNames::nearest(text, words);
  if (!close.empty()) {
    advice = "did you mean \"" + close + "\"? ";
    // The hint about case is left out when `matching` is given, because the words are then not
    // matched exactly and case may not be the cause.
    if (!matching && differsInCaseOnly(text, close)) advice += "Values are matched exactly, case included. ";
  }
  // An empty text has no nearness to sort by, so the words keep the caller's order.
  advice += attribute(element, name) + " takes " + quotedList(text.empty() ? words : XmlNames::nearestFirst(text, words));
  if (matching) advice += std::string(" (") + matching + ")";
  return warn(element, name, text, used, advice);
}

std::string XmlWords::warnUnreadable(const TiXmlElement* element, const char* name, const std::string& text,
                                     const std::string& used, const std::string& takes) {
  return warn(element, name, text, used, attribute(element, name) + " takes " + takes);
}
