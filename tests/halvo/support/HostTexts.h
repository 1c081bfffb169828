#pragma once
// ERROR lines that are not the program's own verdict on a job: the texts the
// host expects word for word (README, "Messages") and what FFmpeg and OpenCL
// print. A fault gives one ERROR of the program's own beside these.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace halvo_test {

inline bool isHostText(const std::string& text) {
  static const char* const kPrefixes[] = {
      "parse command line for stitching failed", "failed to  parse input", "failed to parse blend",
      "failed to parse output", "failed to find any valid file group", "Failed creating the context",
      "bsf_init ret:", "bsf_init failed:", "avformat open input error:", "send_packet:", "FFmpeg Log:",
      "init videostitcher failed.Some of the input are not video", "file is not image,file:",
      "init blender failed ", "log path not set",
  };
  return text == "1280" || std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                                       [&](const char* prefix) { return text.rfind(prefix, 0) == 0; });
}

// The program's own ERROR texts in `output`.
inline std::vector<std::string> ownErrors(const std::string& output) {
  std::vector<std::string> own;
  for (const std::string& text : logTexts(output, "ERROR")) {
    if (!isHostText(text)) own.push_back(text);
  }
  return own;
}

}  // namespace halvo_test
