#pragma once
// A tiny six-lens still job (64x64 photos, 128x64 panorama) and a way to run
// the real program on it with a deadline, shared by the robustness suites.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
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

// Six photos of the test panorama as JPEG files `<stem>_<i>.jpg` in `folder`.
inline std::vector<std::string> writePhotos(const std::string& folder, const std::string& stem) {
  const cv::Mat scene = halvo_test::makeTestPanorama(cv::Size(256, 128));
  const auto fisheyes = halvo_test::renderFisheyes(scene, tinyOffset());
  std::vector<std::string> paths;
  for (size_t i = 0; i < fisheyes.size(); ++i) {
    paths.push_back(folder + "/" + stem + "_" + std::to_string(i) + ".jpg");
    cv::imwrite(paths.back(), fisheyes[i]);
  }
  return paths;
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

// Starts the program on `xml` without a shell; `onStart` gets its pid (e.g. to
// signal it). A process still running after `seconds` is killed and marked.
template <typename OnStart>
Run runStitcher(const std::string& xml, const std::string& outputFile, int seconds,
                OnStart onStart) {
  const std::string program = halvo_test::stitcherBinary();
  std::vector<std::string> args = {program, "-w", "stitch", "-x", xml, "-l", outputFile + ".log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  Run run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  onStart(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = halvo_test::readFile(outputFile);
  return run;
}

inline Run runStitcher(const std::string& xml, const std::string& outputFile, int seconds = 60) {
  return runStitcher(xml, outputFile, seconds, [](pid_t) {});
}

// Names in `folder` (without "." and "..").
inline std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace halvo_robust
