// Time-lapse files through the real program: output numbers follow the
// groups of the parameter file, a long file is read, and a destination that
// is not a folder is refused with what is expected.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "model/SequenceOutputs.h"
#include "support/GroupJob.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::GroupJob;
using halvo_test::listFolder;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

constexpr int kFisheye = 128;

bool anyContainsAll(const std::vector<std::string>& lines, const std::vector<std::string>& pieces) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const std::string& piece) { return line.find(piece) != std::string::npos; });
  });
}

class SequenceNumbers : public testing::Test {
 protected:
  // Six small fisheyes of the scene, and the same six at half brightness.
  static void SetUpTestSuite() {
    dir = new ScratchDir("sequence-numbers");
    const cv::Mat scene = halvo_test::makeSyntheticScene(512, 256);
    const auto fisheyes = halvo_test::renderFisheyes(scene, offset());
    for (size_t i = 0; i < fisheyes.size(); ++i) {
      bright().push_back(dir->file("bright_" + std::to_string(i) + ".jpg"));
      EXPECT_TRUE(cv::imwrite(bright().back(), fisheyes[i]));
      dark().push_back(dir->file("dark_" + std::to_string(i) + ".jpg"));
      EXPECT_TRUE(cv::imwrite(dark().back(), fisheyes[i] * 0.5));
    }
  }
  static void TearDownTestSuite() {
    // The names go with their folder: a repeated run makes them anew.
    bright().clear();
    dark().clear();
    delete dir;
    dir = nullptr;
  }
  static const std::string& offset() {
    static const std::string made = halvo_test::ringOffset(6, kFisheye, kFisheye, 62.0f, 12);
    return made;
  }
  static std::vector<std::string>& bright() {
    static std::vector<std::string> files;
    return files;
  }
  static std::vector<std::string>& dark() {
    static std::vector<std::string> files;
    return files;
  }

  GroupJob job(const std::string& dst) const {
    GroupJob made;
    made.offset = offset();
    made.dst = dst;
    made.width = 256;
    made.height = 128;
    return made;
  }

  static ScratchDir* dir;
};

ScratchDir* SequenceNumbers::dir = nullptr;

double brightness(const cv::Mat& image) {
  const cv::Scalar mean = cv::mean(image);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

TEST_F(SequenceNumbers, AShortGroupLeavesAGapAndAWarningAndLaterGroupsKeepTheirNumbers) {
  const std::string out = dir->file("short");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  GroupJob tl = job(out);
  std::vector<std::string> shortGroup(bright().begin(), bright().begin() + 5);
  tl.groups = {bright(), shortGroup, dark(), bright()};
  const auto result = halvo_test::runStitchJob(*dir, "short", tl.xml());
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  EXPECT_EQ(listFolder(out), (std::vector<std::string>{"output_0.jpg", "output_2.jpg", "output_3.jpg"}));
  EXPECT_TRUE(anyContainsAll(logTexts(result.output, "WARNING"),
                             {"imageGroup 1", "5 file(s)", "lensCount is 6"}))
      << result.output;
  // output_2.jpg holds group 2, the dark one.
  const cv::Mat second = cv::imread(out + "/output_2.jpg");
  const cv::Mat third = cv::imread(out + "/output_3.jpg");
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());
  EXPECT_LT(brightness(second), 0.7 * brightness(third));
  const auto info = logTexts(result.output, "INFO");
  for (const char* line : {"progress:0.25", "progress:0.75", "progress:1"}) {
    EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line << "\n" << result.output;
  }
  EXPECT_EQ(std::find(info.begin(), info.end(), "progress:0.5"), info.end()) << result.output;
}

// dst names a folder; a file name there, or a file, is refused before any work.
TEST_F(SequenceNumbers, ADestinationThatIsNoFolderIsRefusedSayingWhatIsExpected) {
  const std::string folder = dir->file("tl");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string existing = folder + "/existing.jpg";
  halvo_test::writeFile(existing, "not a panorama");
  struct Row {
    const char* name;
    std::string dst;
    std::string reason;
  };
  const Row rows[] = {
      {"a new file name in an existing folder", folder + "/pano.jpg", "No such file or directory"},
      {"an existing file", existing, "not a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GroupJob tl = job(row.dst);
    tl.groups = {bright(), bright()};
    const auto result = halvo_test::runStitchJob(*dir, "dst", tl.xml());
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    EXPECT_TRUE(anyContainsAll(logTexts(result.output, "ERROR"),
                               {row.dst, row.reason, "needs dst to be an existing folder"}))
        << result.output;
    EXPECT_EQ(listFolder(folder), std::vector<std::string>{"existing.jpg"});
    EXPECT_EQ(halvo_test::readFile(existing), "not a panorama");
  }
}

// 3,000 shots make a parameter file of about 1.7 MB; it is read whole (the
// job then stops at its destination, a folder that does not exist).
TEST_F(SequenceNumbers, ALongTimeLapseFileIsRead) {
  const std::string missing = dir->file("no-such-folder");
  GroupJob tl = job(missing);
  tl.groups.assign(3000, bright());
  const std::string text = tl.xml();
  ASSERT_GT(text.size(), 1300000u);
  const auto result = halvo_test::runStitchJob(*dir, "long", text);
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  const auto errors = logTexts(result.output, "ERROR");
  EXPECT_FALSE(anyContainsAll(errors, {"cannot load xml file"})) << result.output;
  EXPECT_TRUE(anyContainsAll(errors, {missing, "No such file or directory"})) << result.output;
}

// A dst written with a closing slash names the same folder: its panoramas'
// names, which messages give, have one slash either way.
TEST(SequenceOutputNames, OneSlashWhetherDstEndsInOneOrNot) {
  EXPECT_EQ(sequence_outputs::path("out", 3), "out/output_3.jpg");
  EXPECT_EQ(sequence_outputs::path("out/", 3), "out/output_3.jpg");
}

// A name is a panorama's only as the job writes it: what the log check
// protects is what the job would write over.
TEST(SequenceOutputNames, ANameIsAPanoramasOnlyAsTheJobWritesIt) {
  for (const int number : {0, 7, 12, 2147483647}) {
    const std::string written = sequence_outputs::path("out", number);
    EXPECT_EQ(sequence_outputs::numberOf(written.substr(4)), number) << written;
  }
  for (const std::string other : {"output_07.jpg", "output_.jpg", "output_7.JPG", "output_7.jpeg", "output_-1.jpg",
                                  "output_+1.jpg", "output_2147483648.jpg", "output_1 .jpg", "Output_1.jpg"}) {
    EXPECT_EQ(sequence_outputs::numberOf(other), -1) << other;
  }
}

}  // namespace
