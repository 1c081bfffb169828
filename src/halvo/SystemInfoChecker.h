#pragma once
#include <string>

// Writes the small XML report on whether OpenCL and CUDA can be used.
class SystemInfoChecker {
 public:
  SystemInfoChecker() = default;
  // 0 when the report was written; -1 (logged, no file left) when it could not be.
  int saveInfo(std::string path);
};
