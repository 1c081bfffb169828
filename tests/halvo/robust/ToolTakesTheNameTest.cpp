// Every panorama a job writes is checked where it is renamed from, in every
// job type that hands its panoramas to the metadata tool: a tool that saves
// beside and renames over the temporary name, deletes it, puts a folder there
// or locks the file (mode 000), and exits 0, leaves each panorama in place
// untagged, with one ERROR each, nothing beside them, and the job a success.
// The program runs from a folder holding a link to it and the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "RobustJob.h"
#include "support/GroupJob.h"
#include "support/HostTexts.h"
#include "support/PanoramaTags.h"

namespace {

using halvo_test::ScratchDir;
namespace fs = std::filesystem;

TEST(ToolTakesTheName, EveryPanoramaIsPutInPlaceFromTheJobsOwnBytes) {
  ScratchDir dir("tool-takes-name");
  mkdir(dir.file("photos").c_str(), 0755);
  const auto photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  const std::string program = halvo_robust::programIn(dir.file("bin"));
  // The real tool tags the file first: what is left is a tagged panorama
  // under a name that is no longer the job's file.
  const std::string real = fs::canonical(std::string(HALVO_BIN_DIR) + "/exiv2").string();
  halvo_test::writeFile(dir.file("bin/exiv2"),
                        "#!/bin/sh\n"
                        "here=$(dirname \"$0\")\n"
                        "for file; do last=$file; done\n"
                        "name=$(readlink \"$last\")\n" +
                            real + " \"$@\" || exit 1\n"
                            "case $(cat \"$here/mode\") in\n"
                            "  renamed) cp \"$last\" \"$name.new\" && mv \"$name.new\" \"$name\" ;;\n"
                            "  deleted) rm \"$name\" ;;\n"
                            "  folder) rm \"$name\" && mkdir \"$name\" ;;\n"
                            "  locked) chmod 000 \"$last\" ;;\n"
                            "esac\n");
  chmod(dir.file("bin/exiv2").c_str(), 0755);

  struct Row {
    std::string type;
    int groups;
    std::string mode;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"image", 1, "renamed", "was replaced by another file"},
      {"timelapse", 3, "renamed", "was replaced by another file"},
      {"burst", 2, "deleted", "is gone"},
      {"hdr", 2, "folder", "was replaced by a folder"},
      {"timelapse", 2, "locked", "had its mode changed"},
  };
  for (const Row& row : rows) {
    const std::string name = row.type + "-" + row.mode;
    SCOPED_TRACE(name);
    const std::string folder = dir.file(name);
    mkdir(folder.c_str(), 0755);
    halvo_test::writeFile(dir.file("bin/mode"), row.mode);
    halvo_test::GroupJob job;
    job.type = row.type;
    job.groups.assign(row.groups, photos);
    job.offset = halvo_robust::tinyOffset();
    job.width = 128;
    job.height = 64;
    const bool sequence = row.type == "timelapse" || row.type == "burst";
    job.dst = sequence ? folder : folder + "/pano.jpg";
    const std::string xml = dir.file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const std::string out = dir.file(name + ".out");
    const auto result = halvo_test::runProcess(program, {"-w", "stitch", "-x", xml, "-l", out + ".log"}, out);
    EXPECT_EQ(result.exitStatus, 0) << result.output;

    std::vector<std::string> expected;
    for (int i = 0; i < (sequence ? row.groups : 1); ++i) {
      expected.push_back(sequence ? "output_" + std::to_string(i) + ".jpg" : "pano.jpg");
    }
    EXPECT_EQ(halvo_test::listFolder(folder), expected) << result.output;
    const auto errors = halvo_test::ownErrors(result.output);
    ASSERT_EQ(errors.size(), expected.size()) << result.output;
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string path = folder + "/" + expected[i];
      EXPECT_EQ(cv::imread(path).size(), cv::Size(128, 64)) << path;
      EXPECT_FALSE(halvo_test::hasPanoramaTags(path)) << path;
      EXPECT_NE(errors[i].find(path), std::string::npos) << errors[i];
      EXPECT_NE(errors[i].find(row.reason), std::string::npos) << errors[i];
      EXPECT_NE(errors[i].find("written again without spherical metadata"), std::string::npos) << errors[i];
    }
  }
}

}  // namespace
