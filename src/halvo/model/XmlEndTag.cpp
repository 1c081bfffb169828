/*
 * Finds the end tag that breaks the nesting by walking the text once, from one '<' to the next,
 * with a stack of the elements still open. A start tag is pushed with its line, an end tag must
 * name the top of the stack, and the first that does not ends the walk with the message.
 */
#include "model/XmlEndTag.h"

#include <vector>

#include "model/XmlLimits.h"

namespace xml_end_tag {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string mismatch(const std::string& text, int errorLine) {
  struct Open {
    std::string name;
    int line;
  };
  // Nesting is bounded by XmlLimits before TinyXML reads the file.
  std::vector<Open> open;
  int line = 1;
  size_t counted = 0;
  // Lines as TinyXML counts them: "\n", "\r\n" and a lone "\r" end one.
  const auto lineAt = [&](size_t at) {
    // Goes on from where the last call stopped, so the walk counts each character once; positions
    // must be asked for in rising order.
    for (; counted < at; ++counted) {
      if (text[counted] == '\n' ||
          (text[counted] == '\r' && (counted + 1 == text.size() || text[counted + 1] != '\n'))) {
        ++line;
      }
    }
    return line;
  };
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string::npos) {
    const int tagLine = lineAt(pos);
    if (tagLine > errorLine) break;
    ++pos;
    if (const size_t past = XmlLimits::pastNonElement(text, pos); past != pos) {
      pos = past;
      continue;
    }
    const bool closing = pos < text.size() && text[pos] == '/';
    if (closing) ++pos;
    size_t nameEnd = pos;
    while (nameEnd < text.size() && !isSpace(text[nameEnd]) && text[nameEnd] != '>' && text[nameEnd] != '/') {
      ++nameEnd;
    }
    const std::string name = text.substr(pos, nameEnd - pos);
    // To the tag's end; a '>' in a quoted value does not end it.
    char quote = 0, last = 0;
    for (pos = nameEnd; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++pos;
        break;
      }
      // For <a b="/"> this ends as the closing quote, for <a /> as the slash: only the second
      // closes itself and is not pushed.
      if (!quote && !isSpace(c)) last = c;
    }
    const std::string where = " on line " + std::to_string(tagLine);
    if (!closing) {
      if (last != '/') open.push_back({name, tagLine});
    } else if (open.empty()) {
      return "</" + name + ">" + where + " closes no element: none is open there";
    } else if (name != open.back().name) {
      return "</" + name + ">" + where + " does not close <" + open.back().name + ">, opened on line " +
             std::to_string(open.back().line);
    } else {
      open.pop_back();
    }
  }
  // Elements still open here are no mismatch: only end tags are judged.
  return "";
}

}  // namespace xml_end_tag
