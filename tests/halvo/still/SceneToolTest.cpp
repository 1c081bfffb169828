// The make_scene tool that makes this suite's scene (and the demo's): its usage
// answer and its refusals, through the program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

TEST(SceneTool, HelpPrintsUsageAndAnOptionIsNeverAFileName) {
  const fs::path dir = fs::temp_directory_path() / ("make_scene_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string tool = std::string(HALVO_BIN_DIR) + "/make_scene";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;  // else on standard error
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{}, 2, false},
      {{"--width"}, 2, false},
      {{(dir / "a.png").string(), "64", "extra"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    const auto run = halvo_test::runProcess(tool, c.args, out, err);
    EXPECT_EQ(run.exitStatus, c.status) << run.output << run.error;
    const std::string& usage = c.usageOnStdout ? run.output : run.error;
    EXPECT_NE(usage.find("usage: make_scene <out image> [width"), std::string::npos) << usage;
    if (c.usageOnStdout) EXPECT_EQ(run.error, "");
  }
  // Nothing was written by the refusals, and in the folder the test runs in
  // no file is named after an option.
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists("--help"));
  EXPECT_FALSE(fs::exists("--width"));

  // And the tool still does its work, down to the smallest width it takes.
  const std::string scene = (dir / "scene.png").string();
  const pid_t pid = halvo_test::startProcess(tool, {scene, "64"}, halvo_test::Redirect{"/dev/null", ""});
  ASSERT_GT(pid, 0);
  bool hung = false;
  EXPECT_EQ(halvo_test::waitWithDeadline(pid, 60, hung), 0);
  EXPECT_FALSE(hung);
  EXPECT_EQ(cv::imread(scene).size(), cv::Size(64, 32));
  fs::remove_all(dir);
}

}  // namespace
