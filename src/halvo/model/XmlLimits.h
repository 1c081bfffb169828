#pragma once
// Limits a parameter file must keep before TinyXML parses it: its recursive
// parser overflows the stack on deep nesting and is quadratic in the
// attributes of one element. Real files are a few KB and four levels deep.
#include <cstddef>
#include <string>

class XmlLimits {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxAttributes = 1000;

  // Scans the tags of `text` (comments, CDATA and quoted values skipped).
  // False with the limit exceeded in `error`.
  static bool check(const std::string& text, std::string& error);
};
