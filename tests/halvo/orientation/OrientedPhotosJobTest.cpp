// Photos stored turned, with an Exif orientation (1, 3, 6 or 8) that turns
// them back when decoded, through every job type that reads photos. A job
// must work with the photos as shown: the offset (given, or computed by the
// calibration) describes them, and every panorama must match the one made
// from upright photos.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "RigFixture.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::ScratchDir;

// The photos as shown: 4:3, so that the calibration's default circle applies.
const cv::Size kShown(160, 120);
const cv::Size kPanorama(256, 128);
const int kOrientations[] = {1, 3, 6, 8};

// The nominal ring of the current camera for the shown size: what the
// calibration gives with its default circles and offset.
const std::string& rigOffset() {
  static const std::string offset =
      halvo_test::nominalRing(7, 12, kShown, kShown.width / 2.0f, kShown.height / 2.0f,
                              0.48f * kShown.width);
  return offset;
}

// The scene the fisheyes show, at the panorama's size.
const cv::Mat& scenePanorama() {
  static const cv::Mat made = halvo_test::rigScene(kPanorama);
  return made;
}

// The pixels to store so that the orientation turns them into `shown`.
cv::Mat storedFor(const cv::Mat& shown, int orientation) {
  cv::Mat stored;
  switch (orientation) {
    case 3: cv::rotate(shown, stored, cv::ROTATE_180); break;
    case 6: cv::rotate(shown, stored, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case 8: cv::rotate(shown, stored, cv::ROTATE_90_CLOCKWISE); break;
    default: stored = shown.clone();
  }
  return stored;
}

struct JobType {
  const char* type;
  bool folderOutput;  // time-lapse and burst write output_<n>.jpg into dst
  bool groups;        // several groups: one run takes every orientation
  bool calibrated;    // several groups: a second run that calibrates
};

// The orientations of the groups of each run. A job that reads one group runs
// once per orientation; one that reads several takes all four in one run,
// first a quarter-turned one (the size the job learns comes from it).
std::vector<std::vector<int>> runsOf(const JobType& job) {
  if (!job.groups) return {{1}, {3}, {6}, {8}};
  if (!job.calibrated) return {{6, 1, 3, 8}};
  return {{6, 1, 3, 8}, {8, 3, 1, 6}};
}

class OrientedPhotos : public testing::TestWithParam<JobType> {
 protected:
  // Six JPEGs per orientation, tagged with exiv2, made once per suite.
  static void SetUpTestSuite() {
    dir = new ScratchDir("oriented");
    const std::vector<cv::Mat> shown = halvo_test::renderFisheyes(scenePanorama(), rigOffset());
    ASSERT_EQ(shown.size(), 6u);
    for (int orientation : kOrientations) {
      std::vector<std::string>& files = photos()[orientation];
      for (int lens = 0; lens < 6; ++lens) {
        files.push_back(dir->file("o" + std::to_string(orientation) + "_lens" +
                                  std::to_string(lens) + ".jpg"));
        ASSERT_TRUE(cv::imwrite(files.back(), storedFor(shown[lens], orientation)));
      }
      std::vector<std::string> args = {"-M",
                                       "set Exif.Image.Orientation " + std::to_string(orientation)};
      args.insert(args.end(), files.begin(), files.end());
      ASSERT_TRUE(halvo_test::runTool("exiv2", args));
      // The fixture itself: decoded, every photo is shown upright.
      ASSERT_EQ(cv::imread(files[0]).size(), kShown) << orientation;
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static std::map<int, std::vector<std::string>>& photos() {
    static std::map<int, std::vector<std::string>> made;
    return made;
  }

  std::string xml(const JobType& job, const std::vector<int>& orientations, bool calibrate,
                  const std::string& dst) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += std::string("<input type=\"") + job.type + "\">";
    for (int orientation : orientations) {
      out += "<imageGroup>";
      for (const auto& file : photos()[orientation]) out += "<file src=\"" + file + "\"/>";
      out += "</imageGroup>";
    }
    out += "</input><preference><blender type=\"cpu\"/></preference>";
    out += "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\">";
    out += calibrate ? "<calibration lensVersion=\"7\" useDefaultCircle=\"true\" "
                       "useDefaultOffset=\"true\"/>"
                     : "<offset><pano>" + rigOffset() + "</pano></offset>";
    out += "</blend><output width=\"" + std::to_string(kPanorama.width) + "\" height=\"" +
           std::to_string(kPanorama.height) + "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }

  static ScratchDir* dir;
};

ScratchDir* OrientedPhotos::dir = nullptr;

// The string printed after "got pano offset" (it runs on into what follows).
std::string printedOffset(const std::string& output) {
  const std::string label = "got pano offset";
  const size_t at = output.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  const size_t end = output.find_first_not_of("0123456789.-_", from);
  return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Runs whose first photo has orientation 3 or 8 calibrate first (with the
// default circles and ring, which the fisheyes were rendered from); the
// others stitch with the offset given.
TEST_P(OrientedPhotos, EveryOrientationStitchesLikeUprightPhotos) {
  const JobType& job = GetParam();
  cv::Mat first;
  for (const std::vector<int>& orientations : runsOf(job)) {
    const bool calibrate = orientations[0] == 3 || orientations[0] == 8;
    std::string name = job.type;
    for (int orientation : orientations) name += "_" + std::to_string(orientation);
    SCOPED_TRACE(name + (calibrate ? " (calibrated)" : ""));
    const std::string dst = dir->file(name + (job.folderOutput ? "" : ".jpg"));
    if (job.folderOutput) ASSERT_TRUE(std::filesystem::create_directory(dst));
    const auto result = halvo_test::runStitchJob(*dir, name, xml(job, orientations, calibrate, dst));
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    if (calibrate) EXPECT_EQ(printedOffset(result.output), rigOffset()) << result.output;

    std::vector<std::string> outputs = {dst};
    if (job.folderOutput) {
      outputs.clear();
      for (size_t g = 0; g < orientations.size(); ++g) {
        outputs.push_back("output_" + std::to_string(g) + ".jpg");
      }
      EXPECT_EQ(halvo_test::listFolder(dst), outputs);
      for (std::string& output : outputs) output = dst + "/" + output;
    }
    for (const std::string& output : outputs) {
      const cv::Mat pano = cv::imread(output);
      ASSERT_EQ(pano.size(), kPanorama) << output;
      // The small rig gives about 20 dB; read without its orientation, the
      // 180-degree set gives under 12.
      const double scene = halvo_test::psnrWithinLatitude(pano, scenePanorama());
      EXPECT_GE(scene, 18.0) << output;
      // Against the first panorama (another orientation) only the JPEG
      // rounding of the turned pixels differs: about 40 dB.
      if (first.empty()) first = pano;
      const double psnr = halvo_test::psnrWithinLatitude(pano, first);
      RecordProperty(output.substr(dir->path().size() + 1),
                     std::to_string(scene) + " dB to the scene, " + std::to_string(psnr) +
                         " dB to the first");
      EXPECT_GE(psnr, 30.0) << output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, OrientedPhotos,
                         testing::Values(JobType{"image", false, false, false},
                                         JobType{"timelapse", true, true, true},
                                         JobType{"burst", true, true, false},
                                         JobType{"hdr", false, true, true}),
                         [](const testing::TestParamInfo<JobType>& info) {
                           return std::string(info.param.type);
                         });

}  // namespace
