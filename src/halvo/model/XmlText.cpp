/*
 * Decides whether a file's bytes may go to the XML parser, returning "" or one sentence that says
 * what is wrong. The checks run from the coarsest to the finest: byte order marks, zero bytes
 * beside the first '<', control bytes anywhere, the first character that is not blank, and last a
 * scan for DTD declarations. Each check relies on the earlier ones having passed, so their order
 * decides which message a file gets.
 */
#include "model/XmlText.h"

#include <cstdio>

// Named, so that a unity build does not meet the helpers of other files.
namespace xml_text_detail {

std::string lineAt(const std::string& text, size_t at) {
  size_t line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n';
  return "line " + std::to_string(line);
}

// `at` must not exceed the text's size, or compare throws; callers pass 0 or a position that find
// returned. Fewer characters left than `word` has simply compare unequal.
bool startsWith(const std::string& text, size_t at, const char* word) {
  return text.compare(at, std::char_traits<char>::length(word), word) == 0;
}

// With no terminator the result is the text's size, so the caller's next find fails and its loop
// ends.
size_t skipPast(const std::string& text, size_t from, const char* end) {
  const size_t at = text.find(end, from);
  return at == std::string::npos ? text.size() : at + std::char_traits<char>::length(end);
}

// A DOCTYPE with declarations in brackets, or a declaration on its own:
// entities would change what the values read, and TinyXML reads none of it.
std::string declarationProblem(const std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("<!", pos)) != std::string::npos) {
    if (startsWith(text, pos, "<!--")) {
      // Jumping over the whole comment keeps an "<!ENTITY" written inside it from being reported.
      pos = skipPast(text, pos + 4, "-->");
    } else if (startsWith(text, pos, "<![CDATA[")) {
      pos = skipPast(text, pos + 9, "]]>");
    } else if (startsWith(text, pos, "<!DOCTYPE")) {
      // The first '[' or '>' outside the quoted identifiers decides.
      size_t at = pos + 9;
      // `quote` holds the mark that opened the identifier, so the apostrophe and the bracket in
      // "it's[1].dtd" neither close it nor count as declarations.
      for (char quote = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[' || c == '>') {
          break;
        }
      }
      if (at < text.size() && text[at] == '[') {
        return "a DOCTYPE with declarations (" + lineAt(text, pos) +
               ") is not accepted: entities and DTDs are not read";
      }
      pos += 9;
    } else if (startsWith(text, pos, "<!ENTITY") || startsWith(text, pos, "<!ELEMENT") ||
               startsWith(text, pos, "<!ATTLIST")) {
      return "a DTD declaration (" + lineAt(text, pos) +
             ") is not accepted: entities and DTDs are not read";
    } else {
      pos += 2;
    }
  }
  return "";
}

}  // namespace xml_text_detail

std::string XmlText::problem(const std::string& text) {
  using namespace xml_text_detail;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The length is passed in because these patterns contain zero bytes, where a C string would end.
  const auto opensWith = [&](const char* bytes, size_t n) {
    return text.size() >= n && text.compare(0, n, bytes, n) == 0;
  };
  // UTF-32 is tested before UTF-16, since the mark FF FE 00 00 also begins with the UTF-16 mark FF
  // FE.
  if (opensWith("\x00\x00\xFE\xFF", 4) || opensWith("\xFF\xFE\x00\x00", 4)) {
    return "the file is not UTF-8: it starts with a UTF-32 byte order mark";
  }
  if (opensWith("\xFE\xFF", 2) || opensWith("\xFF\xFE", 2)) {
    return "the file is not UTF-8: it starts with a UTF-16 byte order mark";
  }
  if (opensWith("<\0", 2) || opensWith("\0<", 2)) {
    return "the file is not UTF-8: it looks like UTF-16 (a zero byte beside each character)";
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    // The byte is compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and pass for control bytes.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      char code[8];
      std::snprintf(code, sizeof(code), "0x%02x", c);
      return "the file is not XML: it holds a control byte (" + std::string(code) + " at " +
             lineAt(text, i) + "), as binary files do";
    }
  }
  const size_t start = startsWith(text, 0, "\xEF\xBB\xBF") ? 3 : 0;
  const size_t first = text.find_first_not_of(" \t\r\n", start);
  if (first == std::string::npos) return "the file is empty";
  if (text[first] != '<') {
    return "the file is not XML: it starts with text, not with '<' (" + lineAt(text, first) + ")";
  }
  return declarationProblem(text);
}
