#pragma once
#include <string>

// The parsed parameter file.
class StitchParam {
 public:
  bool parseXml(const std::string& path);
};
