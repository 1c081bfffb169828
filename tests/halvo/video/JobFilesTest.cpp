// dst is never a file the job itself reads or writes: the parameter file given
// with -x, the -l log, a gyro recording. By its path or through a link it is
// refused before any work, as a destination that is an input clip or photo,
// and the file stays as it was. The names carry the output's ending, so
// nothing but this check stands in the way.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "GyroFiles.h"
#include "VideoJobSupport.h"
#include "robust/RobustJob.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

// A level, still rig for 2 s from the clips' start, 200 samples a second.
std::string gyroBytes() {
  gyro_test::GyroFileBuilder file;
  for (int i = 0; i <= 400; ++i) file.record2(i * 0.005, 0, 0, 0, 0, 0, 1);
  return file.bytes();
}

TEST(JobFiles, ADestinationThatIsAFileOfTheJobIsRefused) {
  struct Case {
    std::string name;
    bool video;
    std::string what;  // "parameter file", "log file" or "gyro file"
    // How dst reaches the file: "" its own path, "symlink" or "hardlink".
    std::string link;
  };
  const std::vector<Case> cases = {
      {"video: its gyro recording", true, "gyro file", ""},
      {"video: a hard link to its gyro recording", true, "gyro file", "hardlink"},
      {"video: its parameter file", true, "parameter file", ""},
      {"video: its log", true, "log file", ""},
      {"still: its parameter file", false, "parameter file", ""},
      {"still: a symbolic link to its parameter file", false, "parameter file", "symlink"},
      {"still: a hard link to its log", false, "log file", "hardlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("job-files");
    const std::string ending = c.video ? ".mp4" : ".jpg";
    const std::string xmlFile = dir.file("job" + ending);
    const std::string logFile = dir.file("run" + ending);
    const std::string gyroFile = dir.file("rig" + ending);
    const std::string file = c.what == "parameter file" ? xmlFile : c.what == "log file" ? logFile : gyroFile;
    std::string dst = file;
    if (c.link == "symlink") {
      dst = dir.file("link" + ending);
      fs::create_symlink(file, dst);
    }

    std::string xml;
    if (c.video) {
      auto job = video_test::threeLensJobOn(video_test::clipFolder(6), dst);
      job.width = 128;
      job.height = 64;
      halvo_test::writeFile(gyroFile, gyroBytes());
      job.gyro = "<gyro version=\"2\" filter=\"ekf\"><timeOffset>0</timeOffset><files><file>" + gyroFile +
                 "</file></files></gyro>";
      xml = job.xml();
    } else {
      fs::create_directory(dir.file("photos"));
      halvo_robust::Job job;
      job.files = halvo_robust::writePhotos(dir.file("photos"), "lens");
      job.dst = dst;
      xml = job.xml();
    }
    halvo_test::writeFile(xmlFile, xml);
    // A log kept from an earlier run.
    if (c.what == "log file") halvo_test::writeFile(logFile, "an earlier run\n");
    if (c.link == "hardlink") {
      dst = dir.file("hard" + ending);
      fs::create_hard_link(file, dst);
      // The parameters name the link.
      if (c.what != "parameter file") {
        std::string text = xml;
        const std::string from = "dst=\"" + file + "\"";
        text.replace(text.find(from), from.size(), "dst=\"" + dst + "\"");
        xml = text;
        halvo_test::writeFile(xmlFile, xml);
      }
    }
    const std::string before = halvo_test::readFile(file);
    const auto folderBefore = halvo_test::listFolder(dir.path());

    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", xmlFile, "-l", logFile}, dir.file("job.out"));
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    // A log that would be the output is refused before it is opened.
    const std::string refusal = c.what == "log file"
                                    ? "the log file " + logFile + " is the output " + dst
                                    : "the output " + dst + " is the " + c.what + " " + file + "; it would be overwritten";
    const auto errors = halvo_test::logTexts(result.output, "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(refusal) != std::string::npos; }))
        << result.output;
    EXPECT_EQ(result.output.find("Pipe prepare over;"), std::string::npos) << result.output;
    EXPECT_TRUE(halvo_test::readFile(file) == before) << file << " was changed";
    auto expected = folderBefore;
    expected.push_back("job.out");
    const std::string logName = fs::path(logFile).filename().string();
    if (std::find(expected.begin(), expected.end(), logName) == expected.end()) expected.push_back(logName);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(halvo_test::listFolder(dir.path()), expected);
  }
}

}  // namespace
