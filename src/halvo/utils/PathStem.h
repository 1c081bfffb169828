#pragma once
#include <string>

namespace vlq::halvo {

// The path up to, not including, the last "." of its file name; the whole
// path when the file name has none (a "." in a folder name does not count).
inline std::string pathStem(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool dotInFileName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return dotInFileName ? path.substr(0, dot) : path;
}

}  // namespace vlq::halvo
