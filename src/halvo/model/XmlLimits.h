#pragma once
// Limits a parameter file must keep before TinyXML parses it: its recursive
// parser overflows the stack on deep nesting, is quadratic in the attributes
// of one element, and spends time and a few hundred bytes on every element
// and attribute. A still or video job is a few KB; a time-lapse grows by
// about 0.5 KB and 13 nodes per six-lens shot, so the bounds leave room for
// well over 100,000 shots.
#include <cstddef>
#include <cstdint>
#include <string>

class XmlLimits {
 public:
  static constexpr size_t kMaxBytes = size_t(128) << 20;
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxAttributes = 100;
  // Elements and attributes together.
  static constexpr int64_t kMaxNodes = 3000000;

  // Scans the tags of `text` (comments, CDATA and quoted values skipped).
  // False with the limit exceeded in `error`.
  static bool check(const std::string& text, std::string& error);

  // For the text after a '<' at `pos`: where a comment, CDATA section,
  // declaration or processing instruction starting there ends (past its
  // closing mark, or the end of `text`); `pos` itself where an element's
  // start or end tag starts.
  static size_t pastNonElement(const std::string& text, size_t pos);

  // The size check alone, for a file not yet read: false with the file's
  // size and the limit in `error`.
  static bool checkSize(uint64_t bytes, std::string& error);

  // Appends what the regular file open at `fd` holds to `text`, up to one
  // byte past kMaxBytes (so that check() refuses a larger file); nothing for
  // a file of another kind or one that cannot be read.
  static void readText(int fd, std::string& text);
};
