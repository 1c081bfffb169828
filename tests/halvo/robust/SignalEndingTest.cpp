// A signal once a still, raw or HDR panorama is in place at dst: the job ends
// as a success (status 0, its "wrote" line) and dst stays whole, as a video
// job's does. The job stops itself right after the line that moment gives
// (tests/support/stop_at_line.c) and gets the signal there. A signal before
// dst is in place leaves nothing (RobustJob.ASignalWhileWritingLeavesNoFile).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "RobustJob.h"
#include "support/GroupJob.h"
#include "support/StoppedJob.h"

namespace {

using halvo_test::ScratchDir;

TEST(SignalEnding, ASignalOnceDstIsInPlaceEndsTheJobAsASuccess) {
  ScratchDir dir("signal-ending");
  mkdir(dir.file("photos").c_str(), 0755);
  const std::vector<std::string> photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  const std::string raw = std::string(HALVO_FIXTURES_DIR) + "/raw/";
  std::vector<std::string> rawPhotos;
  for (int i = 0; i < 6; ++i) rawPhotos.push_back(raw + "lens_" + std::to_string(i) + ".dng");

  struct Case {
    std::string type;  // of the job's input
    std::string extension;
    int signal;
  };
  const std::vector<Case> cases = {
      {"image", ".jpg", SIGTERM},
      {"raw", ".dng", SIGINT},
      {"hdr", ".jpg", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string folder = dir.file(c.type);
    mkdir(folder.c_str(), 0755);
    halvo_test::GroupJob job;
    job.type = c.type;
    job.dst = folder + "/pano" + c.extension;
    if (c.type == "raw") {
      job.groups = {rawPhotos};
      job.offset = halvo_test::readFile(raw + "offset.txt");
      job.width = 256;
      job.height = 128;
    } else {
      job.groups = c.type == "hdr" ? std::vector<std::vector<std::string>>{photos, photos}
                                   : std::vector<std::vector<std::string>>{photos};
      job.offset = halvo_robust::tinyOffset();
      job.width = 128;
      job.height = 64;
    }
    halvo_test::writeFile(folder + ".xml", job.xml());
    const auto run = halvo_test::runStoppedAt(folder + ".xml", folder + ".out", 1, "wrote " + job.dst,
                                              [&](pid_t pid) { kill(pid, c.signal); });
    ASSERT_TRUE(run.stopped) << run.output;
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano" + c.extension});
    if (c.type != "raw") EXPECT_EQ(cv::imread(job.dst).size(), cv::Size(128, 64)) << job.dst;
  }
}

}  // namespace
