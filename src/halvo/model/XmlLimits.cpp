/*
 * Measures a parameter file on its raw text, without building a tree, so that the limits hold
 * before a parser sees it. The size is tested first, then one pass over the tags keeps the current
 * depth and a running total of elements and attributes, and stops at the first limit exceeded.
 * Reading is capped to match, so an oversized file is refused without being held whole.
 */
#include "model/XmlLimits.h"

#include <sys/stat.h>

#include "utils/RegularFile.h"

namespace {

size_t skipPast(const std::string& text, size_t from, const char* end) {
  const size_t at = text.find(end, from);
  // An unclosed section runs to the end of the text, where the callers' next search finds nothing
  // and their loops end.
  return at == std::string::npos ? text.size() : at + std::char_traits<char>::length(end);
}

}  // namespace

size_t XmlLimits::pastNonElement(const std::string& text, size_t pos) {
  // `pos` may equal the text's size but not pass it, or compare() throws. Comments and CDATA go
  // first: both also start with '!', and may hold a '>' that would end them early below.
  if (text.compare(pos, 3, "!--") == 0) return skipPast(text, pos + 3, "-->");
  if (text.compare(pos, 8, "![CDATA[") == 0) return skipPast(text, pos + 8, "]]>");
  if (pos < text.size() && (text[pos] == '!' || text[pos] == '?')) return skipPast(text, pos, ">");
  return pos;
}

bool XmlLimits::checkSize(uint64_t bytes, std::string& error) {
  if (bytes <= kMaxBytes) return true;
  error = "file of " + std::to_string(bytes) + " bytes, more than the limit of " +
          std::to_string(kMaxBytes);
  return false;
}

bool XmlLimits::check(const std::string& text, std::string& error) {
  if (!checkSize(text.size(), error)) return false;
  int depth = 0;
  int64_t nodes = 0;
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string::npos) {
    ++pos;
    if (const size_t past = pastNonElement(text, pos); past != pos) {
      pos = past;
      continue;
    }
    if (pos < text.size() && text[pos] == '/') {
      // Held at 0, or stray end tags would earn later elements extra depth.
      if (depth > 0) --depth;
      pos = skipPast(text, pos, ">");
      continue;
    }
    // Counted before the tag's end is seen, so even a self-closing element at depth 65 is refused.
    if (++depth > kMaxDepth) {
      error = "elements nested more than " + std::to_string(kMaxDepth) + " deep";
      return false;
    }
    if (++nodes > kMaxNodes) {
      error = "more than " + std::to_string(kMaxNodes) + " elements and attributes";
      return false;
    }
    int attributes = 0;
    char quote = 0;
    char last = 0;
    for (; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        // Attributes are counted by each '=' outside quotes; their names are not looked at.
        if (++attributes > kMaxAttributes) {
          error = "an element with more than " + std::to_string(kMaxAttributes) + " attributes";
          return false;
        }
        if (++nodes > kMaxNodes) {
          error = "more than " + std::to_string(kMaxNodes) + " elements and attributes";
          return false;
        }
      } else if (c == '>') {
        if (last == '/') --depth;
        ++pos;
        break;
      }
      if (!quote && c != ' ' && c != '\t' && c != '\r' && c != '\n') last = c;
    }
  }
  return true;
}

void XmlLimits::readText(int fd, std::string& text) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  // One byte past the limit is enough for check() to refuse the file.
  std::string read, error;
  if (regular_file::readOpen(fd, static_cast<uint64_t>(info.st_size), "the parameter file", read, error,
                             kMaxBytes + 1)) {
    text += read;
  }
}
