// Where the real program finds the metadata tool: beside its executable, then
// in PATH's folders. A job that would tag its panoramas and finds no tool (or
// only one that cannot run) says so once, as a WARNING before any work, and
// writes them untagged without an ERROR per panorama. The program runs from a
// folder holding a link to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "RobustJob.h"
#include "model/ImageMetadata.h"
#include "support/PanoramaTags.h"
#include "support/GroupJob.h"
#include "support/HostTexts.h"

using halvo_test::hasPanoramaTags;

namespace {

using halvo_test::ScratchDir;
namespace fs = std::filesystem;

TEST(MetadataToolLookup, TheToolIsFoundBesideTheProgramThenOnPathAndAMissingOneIsOneWarning) {
  ScratchDir dir("tool-lookup");
  mkdir(dir.file("photos").c_str(), 0755);
  const auto photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  // The program alone in its folder, and a tool on a PATH folder that notes
  // its calls and runs the real one.
  const std::string program = halvo_robust::programIn(dir.file("bare"));
  mkdir(dir.file("onpath").c_str(), 0755);
  const std::string real = fs::canonical(std::string(HALVO_BIN_DIR) + "/exiv2").string();
  halvo_test::writeFile(dir.file("onpath/exiv2"),
                        "#!/bin/sh\necho called >> '" + dir.file("onpath/calls") + "'\nexec " + real + " \"$@\"\n");
  chmod(dir.file("onpath/exiv2").c_str(), 0755);
  // Tools exec(2) refuses: an interpreter that is not there, no "#!" at all,
  // no execute permission.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"badinterpreter", "#!/nonexistent/sh\nexit 0\n"}, {"nohashbang", "exit 0\n"}, {"notexecutable", ""}};
  for (const auto& [name, text] : broken) {
    mkdir(dir.file(name).c_str(), 0755);
    halvo_test::writeFile(dir.file(name + "/exiv2"), text.empty() ? "#!/bin/sh\nexit 0\n" : text);
    chmod(dir.file(name + "/exiv2").c_str(), text.empty() ? 0644 : 0755);
  }

  struct Row {
    std::string name;
    std::string type;
    int groups;
    std::string ending;  // of dst; a folder for time-lapse and burst
    std::string path;    // the job's PATH
    bool tagged;
    bool warned;
    std::string beside = "";  // a tool beside the program: the folder it is copied from
    std::string warning = "no exiv2 tool beside the program or on PATH";
  };
  const std::string none = dir.file("no-such-folder");
  const std::vector<Row> rows = {
      {"on-path", "image", 1, ".jpg", "relative:" + dir.file("onpath"), true, false},
      {"image", "image", 1, ".jpg", none, false, true},
      {"image-png", "image", 1, ".png", none, false, true},
      {"image-tif", "image", 1, ".tif", none, false, true},
      {"image-webp", "image", 1, ".webp", none, false, true},
      {"hdr", "hdr", 2, ".jpg", none, false, true},
      {"timelapse", "timelapse", 3, "", none, false, true},
      {"burst", "burst", 2, "", none, false, true},
      // A format the tool does not tag: nothing to say.
      {"ppm", "image", 1, ".ppm", none, false, false},
      // A tool that cannot run is as good as missing, and named.
      {"bad-interpreter", "image", 1, ".jpg", dir.file("badinterpreter"), false, true},
      {"no-hashbang", "timelapse", 3, "", dir.file("nohashbang"), false, true},
      {"not-executable", "burst", 2, "", dir.file("notexecutable"), false, true},
      {"bad-interpreter-beside", "hdr", 2, ".jpg", none, false, true, "badinterpreter"},
      {"bad-interpreter-beside-one-on-path", "image", 1, ".png", dir.file("onpath"), true, true, "badinterpreter",
       "cannot run"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir.file(row.name);
    mkdir(folder.c_str(), 0755);
    halvo_test::GroupJob job;
    job.type = row.type;
    job.groups.assign(row.groups, photos);
    job.offset = halvo_robust::tinyOffset();
    job.width = 128;
    job.height = 64;
    job.dst = row.ending.empty() ? folder : folder + "/pano" + row.ending;
    const std::string xml = dir.file(row.name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const std::string out = dir.file(row.name + ".out");
    unlink(dir.file("onpath/calls").c_str());
    unlink(dir.file("bare/exiv2").c_str());
    if (!row.beside.empty()) fs::copy_file(dir.file(row.beside + "/exiv2"), dir.file("bare/exiv2"));
    const auto result = halvo_test::runProcess(
        "env", {"PATH=" + row.path, program, "-w", "stitch", "-x", xml, "-l", out + ".log"}, out);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const auto names = halvo_test::listFolder(folder);
    ASSERT_EQ(names.size(), static_cast<size_t>(row.ending.empty() ? row.groups : 1)) << result.output;
    for (const auto& name : names) {
      EXPECT_EQ(cv::imread(folder + "/" + name).size(), cv::Size(128, 64)) << name;
      EXPECT_EQ(hasPanoramaTags(folder + "/" + name), row.tagged) << name;
    }
    EXPECT_EQ(fs::exists(dir.file("onpath/calls")), row.tagged);
    EXPECT_EQ(halvo_test::ownErrors(result.output), std::vector<std::string>{}) << result.output;
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    std::vector<std::string> toolWarnings;
    for (const auto& text : warnings) {
      if (text.find("exiv2") != std::string::npos) toolWarnings.push_back(text);
    }
    ASSERT_EQ(toolWarnings.size(), row.warned ? 1u : 0u) << result.output;
    if (row.warned) {
      EXPECT_NE(toolWarnings[0].find(row.warning), std::string::npos) << toolWarnings[0];
      EXPECT_NE(toolWarnings[0].find(job.dst), std::string::npos) << toolWarnings[0];
      // The tool passed over is named with the reason.
      const std::string brokenTool = !row.beside.empty() ? dir.file("bare/exiv2")
                                     : row.path.find("/onpath") == std::string::npos && row.path != none
                                         ? row.path + "/exiv2"
                                         : "";
      if (!brokenTool.empty()) {
        EXPECT_NE(toolWarnings[0].find(brokenTool + " cannot run: "), std::string::npos) << toolWarnings[0];
      }
      // Before any work: ahead of the job's closing line.
      const auto closing = result.output.find(row.ending.empty() ? "job finished" : "wrote ");
      ASSERT_NE(closing, std::string::npos) << result.output;
      EXPECT_LT(result.output.find(row.warning), closing) << result.output;
    }
  }
}

}  // namespace
