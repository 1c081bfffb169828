#pragma once
#include <string>

// Process-wide facts about the running program.
class StitcherApplication {
 public:
  static StitcherApplication& getInstance() {
    static StitcherApplication instance;
    return instance;
  }
  // The first command-line argument, unchanged (possibly relative).
  std::string executablePath;
};
