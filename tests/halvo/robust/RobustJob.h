#pragma once
// A tiny six-lens still job (64x64 photos, 128x64 panorama) and a way to run
// the real program on it with a deadline, shared by the robustness suites.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "support/TestSupport.h"

namespace halvo_robust {

constexpr int kPhotoSize = 64;
constexpr float kRadius = 31.0f;
constexpr int kLensType = 12;

inline std::string tinyOffset() {
  return halvo_test::ringOffset(6, kPhotoSize, kPhotoSize, kRadius, kLensType);
}

inline std::vector<std::string> splitOffset(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0, at;
  while ((at = text.find('_', start)) != std::string::npos) {
    tokens.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  tokens.push_back(text.substr(start));
  return tokens;
}

inline std::string joinOffset(const std::vector<std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) out += (i ? "_" : "") + tokens[i];
  return out;
}

// Photos of the test panorama, one per lens of `offset` (six by default), as
// JPEG files `<stem>_<i>.jpg` in `folder`.
inline std::vector<std::string> writePhotos(const std::string& folder, const std::string& stem,
                                            const std::string& offset = tinyOffset()) {
  const cv::Mat scene = halvo_test::makeTestPanorama(cv::Size(256, 128));
  const auto fisheyes = halvo_test::renderFisheyes(scene, offset);
  std::vector<std::string> paths;
  for (size_t i = 0; i < fisheyes.size(); ++i) {
    paths.push_back(folder + "/" + stem + "_" + std::to_string(i) + ".jpg");
    cv::imwrite(paths.back(), fisheyes[i]);
  }
  return paths;
}

// The program alone in `folder` (made here), as a hard link or, across file
// systems, a copy: the metadata tool is looked for beside it. Its path.
inline std::string programIn(const std::string& folder) {
  mkdir(folder.c_str(), 0755);
  const std::string program = folder + "/HalvoStitcher";
  if (link(halvo_test::stitcherBinary().c_str(), program.c_str()) != 0) {
    std::filesystem::copy_file(halvo_test::stitcherBinary(), program);
  }
  return program;
}

struct Job {
  std::vector<std::string> files;
  std::string offset = tinyOffset();
  std::string mode = "pano";
  std::string dst;
  std::string width = "128", height = "64";
  int lensCount = 6;

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"image\" lensCount=\"" + std::to_string(lensCount) + "\"><imageGroup>";
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += "</imageGroup></input><preference><blender type=\"cpu\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"fast\" useOpticalFlow=\"true\">";
    out += "<offset><pano>" + offset + "</pano>";
    if (mode != "pano") {
      out += "<stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight>";
    }
    out += "</offset></blend>";
    out += "<output width=\"" + width + "\" height=\"" + height + "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

struct Run {
  int status = -1;   // exit status 0..255, or 128 + signal
  bool hung = false;  // killed at the deadline
  std::string output;
};

// Starts the program on `xml`; `onStart` gets its pid (e.g. to signal it). A
// process still running after `seconds` is killed and marked.
template <typename OnStart>
Run runStitcher(const std::string& xml, const std::string& outputFile, int seconds,
                OnStart onStart) {
  Run run;
  const pid_t pid = halvo_test::startProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", xml, "-l", outputFile + ".log"},
      halvo_test::Redirect{outputFile, ""});
  if (pid < 0) return run;
  onStart(pid);
  run.status = halvo_test::waitWithDeadline(pid, seconds, run.hung);
  run.output = halvo_test::readFile(outputFile);
  return run;
}

inline Run runStitcher(const std::string& xml, const std::string& outputFile, int seconds = 30) {
  return runStitcher(xml, outputFile, seconds, [](pid_t) {});
}

using halvo_test::listFolder;

}  // namespace halvo_robust
