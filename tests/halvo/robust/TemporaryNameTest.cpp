// Every road writes its output under a temporary name of its own beside dst:
// files a user keeps under the names the job would pick (its pid, the first
// serials) are never opened, overwritten or moved onto dst.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RobustJob.h"
#include "support/GroupJob.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::ScratchDir;

// Starts the program stopped before its first instruction, so that the test
// knows its pid before it runs; `ready(pid)` runs then, and the program goes
// on. Returns the exit status, or -1.
template <typename Ready>
int runKnowingThePid(const std::string& xml, const std::string& out, Ready ready) {
  const std::string binary = halvo_test::stitcherBinary();
  std::vector<std::string> words = {binary, "-w", "stitch", "-x", xml, "-l", out + ".log"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls: the test has threads.
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = open("/dev/null", O_RDONLY);
    if (output < 0 || none < 0) _exit(126);
    dup2(none, 0);
    dup2(output, 1);
    dup2(output, 2);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return -1;
  ready(pid);
  kill(pid, SIGCONT);
  bool hung = false;
  const int exit = halvo_test::waitWithDeadline(pid, 120, hung);
  return hung ? -1 : exit;
}

// The temporary names a job with `pid` tries first for `dst`.
std::vector<std::string> firstTemporaryNames(const std::string& dst, pid_t pid) {
  const auto dot = dst.rfind('.');
  const std::string stem = dst.substr(0, dot), extension = dst.substr(dot);
  std::vector<std::string> names;
  for (int serial = 0; serial < 4; ++serial) {
    names.push_back(stem + ".partial-" + std::to_string(pid) + (serial ? "-" + std::to_string(serial) : "") +
                    extension);
  }
  return names;
}

TEST(TemporaryNames, FilesUnderTheJobsTemporaryNamesAreNeverTouched) {
  ScratchDir dir("temporary-names");
  mkdir(dir.file("photos").c_str(), 0755);
  const auto photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  const std::string rawFolder = std::string(HALVO_FIXTURES_DIR) + "/raw";
  std::vector<std::string> dngs;
  for (int i = 0; i < 6; ++i) dngs.push_back(rawFolder + "/lens_" + std::to_string(i) + ".dng");

  struct Case {
    std::string name;
    std::string xml;                   // with %out% for the output folder
    std::vector<std::string> outputs;  // the files the job writes, in %out%
  };
  halvo_robust::Job still;
  still.files = photos;
  still.dst = "%out%/pano.jpg";
  halvo_robust::Job raw;
  raw.files = dngs;
  raw.offset = halvo_test::readFile(rawFolder + "/offset.txt");
  raw.dst = "%out%/pano.dng";
  std::string rawXml = raw.xml();
  rawXml.replace(rawXml.find("type=\"image\""), 12, "type=\"raw\"");
  halvo_test::GroupJob hdr;
  hdr.type = "hdr";
  hdr.groups = {photos, photos};
  hdr.offset = halvo_robust::tinyOffset();
  hdr.width = 128;
  hdr.height = 64;
  hdr.dst = "%out%/pano.jpg";
  halvo_test::GroupJob timelapse = hdr;
  timelapse.type = "timelapse";
  timelapse.dst = "%out%";
  const std::vector<Case> cases = {
      {"still", still.xml(), {"pano.jpg"}},
      {"raw", rawXml, {"pano.dng"}},
      {"hdr", hdr.xml(), {"pano.jpg"}},
      {"time-lapse", timelapse.xml(), {"output_0.jpg", "output_1.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file(c.name);
    mkdir(folder.c_str(), 0755);
    std::string xml = c.xml;
    for (size_t at; (at = xml.find("%out%")) != std::string::npos;) xml.replace(at, 5, folder);
    halvo_test::writeFile(dir.file(c.name + ".xml"), xml);
    std::vector<std::string> kept;
    const int status = runKnowingThePid(dir.file(c.name + ".xml"), dir.file(c.name + ".out"), [&](pid_t pid) {
      for (const auto& output : c.outputs) {
        for (const auto& name : firstTemporaryNames(folder + "/" + output, pid)) {
          halvo_test::writeFile(name, "the user's " + name);
          kept.push_back(name);
        }
      }
    });
    const std::string output = halvo_test::readFile(dir.file(c.name + ".out"));
    EXPECT_EQ(status, 0) << output;
    for (const auto& name : kept) EXPECT_EQ(halvo_test::readFile(name), "the user's " + name);
    for (const auto& name : c.outputs) {
      const std::string written = halvo_test::readFile(folder + "/" + name);
      EXPECT_GT(written.size(), 100u) << name;
      EXPECT_EQ(written.find("the user's"), std::string::npos) << name;
    }
    EXPECT_EQ(halvo_test::listFolder(folder).size(), kept.size() + c.outputs.size()) << output;
  }
}

}  // namespace
