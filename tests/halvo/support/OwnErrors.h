#pragma once
// The ERROR lines of a job that are the program's own verdict: the host's
// fixed texts, which tools reading the log expect word for word beside ours,
// and what FFmpeg and the OpenCL probe print are left out.

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace halvo_test {

inline const std::vector<std::string>& hostErrorTexts() {
  static const std::vector<std::string> texts = {
      "bsf_init ret:", "bsf_init failed:", "avformat open input error:", "send_packet:", "FFmpeg Log:",
      "init videostitcher failed.Some of the input are not video", "file is not image,file:",
      "init blender failed ", "Failed creating the context", "log path not set",
  };
  return texts;
}

inline std::vector<std::string> ownErrors(const std::string& output) {
  std::vector<std::string> own;
  for (const std::string& text : logTexts(output, "ERROR")) {
    const auto& host = hostErrorTexts();
    const bool theirs = std::any_of(host.begin(), host.end(),
                                    [&](const std::string& prefix) { return text.rfind(prefix, 0) == 0; });
    if (!theirs) own.push_back(text);
  }
  return own;
}

}  // namespace halvo_test
