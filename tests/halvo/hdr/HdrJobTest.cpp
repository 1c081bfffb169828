// HDR jobs through the real program: every file group is one exposure of the
// six lenses; the fused panorama is compared with image jobs of the same
// photos.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "support/GroupJob.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::GroupJob;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

// A path counts as existing only when it can be opened for reading.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Pixels with a channel at 250 or above.
int clippedPixels(const cv::Mat& image) {
  // The per-pixel maximum over the three channels makes a pixel count once however many of its
  // channels clip: (255, 251, 40) has the maximum 255 and adds one, (249, 249, 249) adds nothing.
  cv::Mat brightest;
  cv::Mat channels[3];
  cv::split(image, channels);
  cv::max(channels[0], channels[1], brightest);
  cv::max(brightest, channels[2], brightest);
  return cv::countNonZero(brightest >= 250);
}

// Fixture that renders the six lens photos once for the whole suite. All tests share one scratch
// folder, so every job needs a name of its own; a repeated name would overwrite another job's XML,
// output and panorama.
class HdrJob : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir("hdr");
    const cv::Mat scene = halvo_test::makeSyntheticScene(1024, 512);
    // The same offset string drives the rendering here and the stitching in job(), so the photos
    // fit the geometry the program is told. It must exist before renderFisheyes() uses it.
    offset = new std::string(halvo_test::ringOffset(6, 512, 512, 248.0f, 12));
    fisheyes = new std::vector<cv::Mat>(halvo_test::renderFisheyes(scene, *offset));
  }
  static void TearDownTestSuite() {
    delete fisheyes;
    delete offset;
    delete dir;
  }

  // The six photos times `gain` (clipped at 255), as PNG files.
  static std::vector<std::string> exposure(double gain) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < fisheyes->size(); ++i) {
      // The gain is part of the name, so exposures never mix: gain 0.5 of lens 0 becomes
      // gain0.500000_0.png.
      paths.push_back(dir->file("gain" + std::to_string(gain) + "_" + std::to_string(i) + ".png"));
      // A photo written by an earlier call is reused as it stands. A test that changed one would
      // therefore pass the change on to the tests after it.
      if (exists(paths.back())) continue;
      cv::Mat scaled;
      (*fisheyes)[i].convertTo(scaled, CV_8UC3, gain);
      EXPECT_TRUE(cv::imwrite(paths.back(), scaled));
    }
    return paths;
  }

  // Only describes the job; nothing is written or run yet, so a test can still change the
  // destination or single files before run(). Each inner vector of `groups` is one exposure, in
  // lens order.
  GroupJob job(const std::string& type, std::vector<std::vector<std::string>> groups,
               const std::string& name) const {
    GroupJob job;
    job.type = type;
    job.groups = std::move(groups);
    job.offset = *offset;
    job.dst = dir->file(name + ".jpg");
    return job;
  }

  // Writes the job's XML and runs the stitcher on it. The XML, log and output files are named
  // after `name`, not after job.dst, so a job with an unusable destination still has its output
  // captured.
  halvo_test::ProcessResult run(const GroupJob& job, const std::string& name) {
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    return halvo_test::runProcess(halvo_test::stitcherBinary(),
                                  {"-w", "stitch", "-x", xml, "-l", dir->file(name + ".log")},
                                  dir->file(name + ".out"));
  }

  // Runs the job and reads its panorama.
  cv::Mat panorama(const GroupJob& job, const std::string& name) {
    auto result = run(job, name);
    // A failed job does not stop here: imread() then gives an empty image if there is no file, and
    // the size assertion in the calling test ends it.
    EXPECT_EQ(result.exitStatus, 0) << name << "\n" << result.output;
    return cv::imread(job.dst);
  }

  static ScratchDir* dir;
  static std::string* offset;
  static std::vector<cv::Mat>* fisheyes;
};

// Null until SetUpTestSuite() fills them; static members that are not inline need these
// definitions outside the class.
ScratchDir* HdrJob::dir = nullptr;
std::string* HdrJob::offset = nullptr;
std::vector<cv::Mat>* HdrJob::fisheyes = nullptr;

// Fusing three copies of one exposure must change nothing, so the plain image job on the same
// photos serves as the reference.
TEST_F(HdrJob, IdenticalBracketsGiveTheImageJobsPanorama) {
  const auto photos = exposure(1.0);
  cv::Mat fused = panorama(job("hdr", {photos, photos, photos}, "identical"), "identical");
  cv::Mat single = panorama(job("image", {photos}, "single"), "single");
  ASSERT_EQ(fused.size(), cv::Size(1024, 512));
  ASSERT_EQ(single.size(), fused.size());
  // 45 dB allows a mean squared error of about 2, which is roughly 1.4 grey levels, leaving room
  // for rounding and JPEG loss.
  EXPECT_GE(cv::PSNR(fused, single), 45.0);
}

TEST_F(HdrJob, FusedBracketsLoseTheClippingOfTheBrightExposureInAnyOrder) {
  // The gains 0.5 and 2.0 put one exposure a stop below and one a stop above the normal one. A
  // value of 200 becomes 100 in the dark photo and clips to 255 in the bright one.
  const auto dark = exposure(0.5), normal = exposure(1.0), bright = exposure(2.0);
  GroupJob forward = job("hdr", {dark, normal, bright}, "forward");
  cv::Mat fused = panorama(forward, "forward");
  ASSERT_EQ(fused.size(), cv::Size(1024, 512));
  // The panorama metadata has to be in the fused file too; exiv2 -px lists its XMP properties.
  auto listing = halvo_test::runProcess("exiv2", {"-px", forward.dst}, dir->file("forward.xmp"));
  EXPECT_EQ(halvo_test::gpanoProperties(listing.output), 10) << listing.output;

  cv::Mat brightOnly = panorama(job("image", {bright}, "bright"), "bright");
  ASSERT_EQ(brightOnly.size(), fused.size());
  const int clippedBright = clippedPixels(brightOnly);
  // Guards the next check: with nothing clipped in the bright panorama, 0 <= 0 would pass without
  // showing anything. With 1500 clipped pixels, the fused one may have 150.
  ASSERT_GT(clippedBright, 1000);
  EXPECT_LE(clippedPixels(fused), clippedBright / 10) << clippedPixels(fused) << " vs " << clippedBright;

  // The same brackets in the opposite order must give nearly the same picture, so no position in
  // the list may be treated as the normal exposure.
  cv::Mat reversed = panorama(job("hdr", {bright, normal, dark}, "reversed"), "reversed");
  ASSERT_EQ(reversed.size(), fused.size());
  EXPECT_GE(cv::PSNR(reversed, fused), 45.0);
}

// Covers a failure that shows only when the panorama is written. /proc exists as a folder but
// takes no new files, not even from root.
TEST_F(HdrJob, FailuresAreReportedAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::function<void(GroupJob&)> change;
    std::vector<std::string> messages;
  } cases[] = {
      {"failed_write", [&](GroupJob& job) { job.dst = "/proc/halvo_hdr_test.jpg"; },
       {"/proc/halvo_hdr_test.jpg"}},
  };
  for (const auto& c : cases) {
    GroupJob broken = job("hdr", {exposure(0.5), exposure(1.0), exposure(2.0)}, c.name);
    c.change(broken);
    auto result = run(broken, c.name);
    // This late failure ends with 255, while the refusals before work in the next test end with
    // 254.
    EXPECT_EQ(result.exitStatus, 255) << c.name << "\n" << result.output;
    const auto errors = logTexts(result.output, "ERROR");
    // Each message may stand in a different ERROR line; the next test is stricter and wants all of
    // them in one.
    for (const auto& message : c.messages) {
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [&](const std::string& e) { return e.find(message) != std::string::npos; }))
          << c.name << ": " << message << "\n" << result.output;
    }
    EXPECT_FALSE(exists(broken.dst)) << c.name;
  }
}

// A destination the job cannot or must not write, or a bracket that is no
// photo, is refused before any work, with the status every job type gives it.
TEST_F(HdrJob, BadDestinationsAndMissingBracketsAreRefusedBeforeAnyWork) {
  const auto dark = exposure(0.5), normal = exposure(1.0);
  const std::string linked = dir->file("linked_bracket.png");
  // A hard link is a second name for the same file, so comparing path strings would not reveal
  // that writing to it overwrites the bracket.
  ASSERT_EQ(link(normal[2].c_str(), linked.c_str()), 0);
  // The bytes are kept to prove after each case that the bracket was left alone, which matters
  // most where the destination is that bracket or its link.
  const std::string photo = halvo_test::readFile(normal[2]);
  const std::string absent = dir->file("absent_lens_0.png");
  // Brackets are measured by their headers before any fusion: one of another
  // size, or every bracket of one lens (which would fuse, then not blend).
  const std::string small = dir->file("small_lens_0.png");
  ASSERT_TRUE(cv::imwrite(small, cv::Mat(400, 400, CV_8UC3, cv::Scalar(90, 90, 90))));
  const struct {
    std::string name;
    std::string dst;     // default: <name>.jpg
    std::string bracket;  // replaces the second exposure's lens 0
    std::vector<std::string> messages;  // all within one ERROR line
    bool wholeLens = false;  // the bracket replaces lens 0 of every exposure
  } cases[] = {
      {"other_size", "", small, {"small_lens_0.png", "400x400", "512x512"}},
      {"a lens of another size", "", small, {"small_lens_0.png", "400x400", "512x512"}, true},
      {"missing_folder", dir->file("no/such/folder/pano.jpg"), "", {"output folder does not exist", "no/such/folder"}},
      {"dst_is_a_bracket", normal[2], "", {"is the input photo", normal[2]}},
      {"dst_is_a_link_to_a_bracket", linked, "", {"is the input photo", linked}},
      {"missing_bracket", "", absent, {"cannot read bracket", absent}},
  };
  for (const auto& c : cases) {
    GroupJob broken = job("hdr", {dark, normal}, c.name);
    if (!c.dst.empty()) broken.dst = c.dst;
    if (!c.bracket.empty()) broken.groups[1][0] = c.bracket;
    // With lens 0 replaced in both exposures, its brackets agree with each other and only differ
    // from the other five lenses. Without this, the mismatch lies within lens 0 itself.
    if (c.wholeLens) broken.groups[0][0] = c.bracket;
    auto result = run(broken, c.name);
    EXPECT_EQ(result.exitStatus, 254) << c.name << "\n" << result.output;
    const auto errors = logTexts(result.output, "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return std::all_of(c.messages.begin(), c.messages.end(),
                         [&](const std::string& m) { return e.find(m) != std::string::npos; });
    })) << c.name << "\n" << result.output;
    // Compared inside EXPECT_TRUE so that a failure does not print the bytes of two PNG files.
    EXPECT_TRUE(halvo_test::readFile(normal[2]) == photo) << c.name << ": the bracket was changed";
    // Checked for default destinations only, because some of the other rows name a file that
    // exists from the start.
    if (c.dst.empty()) EXPECT_FALSE(exists(broken.dst)) << c.name;
  }
}

}  // namespace
