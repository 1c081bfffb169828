#pragma once
// Parameter files with several file groups (time-lapse, burst, HDR brackets)
// for the real program, and a run of it with words waiting on its standard
// input.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace halvo_test {

struct GroupJob {
  std::string type = "timelapse";
  std::vector<std::vector<std::string>> groups;  // one path per lens each
  std::string offset;
  std::string dst;
  std::string gyro;  // the whole gyro element, or nothing
  std::string blender = "cpu";
  std::string samplingLevel = "fast";
  int width = 1024, height = 512;
  int lensCount = 6;

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"" + type + "\" lensCount=\"" + std::to_string(lensCount) + "\">";
    for (const auto& group : groups) {
      out += "<imageGroup>";
      for (const auto& f : group) out += "<file src=\"" + f + "\"/>";
      out += "</imageGroup>";
    }
    out += "</input><preference><blender type=\"" + blender + "\"/></preference>";
    out += "<blend mode=\"pano\" samplingLevel=\"" + samplingLevel +
           "\" useOpticalFlow=\"true\"><offset><pano>" + offset + "</pano></offset></blend>";
    out += gyro;
    out += "<output width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

// Runs `program` with `input` waiting on its standard input (the pipe stays
// open until the program ends) and standard output and error in `outputFile`.
inline ProcessResult runWithInput(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input, const std::string& outputFile) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = startProcess(program, args, Redirect{outputFile, "", ends[0]});
  close(ends[0]);
  if (pid < 0) {
    close(ends[1]);
    throw std::runtime_error("cannot start " + program);
  }
  const bool sent = write(ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ProcessResult result;
  bool hung = false;
  result.exitStatus = waitWithDeadline(pid, 120, hung);
  close(ends[1]);
  if (!sent) throw std::runtime_error("cannot write to " + program);
  if (hung) result.exitStatus = -1;
  result.output = readFile(outputFile);
  return result;
}

}  // namespace halvo_test
