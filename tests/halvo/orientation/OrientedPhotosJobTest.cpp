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

// A second group of another stored shape, for the jobs that read several.
int partnerOf(int orientation) {
  switch (orientation) {
    case 1: return 6;
    case 6: return 1;
    case 3: return 8;
    default: return 3;
  }
}

struct JobType {
  const char* type;
  bool folderOutput;  // time-lapse and burst write output_<n>.jpg into dst
  int groups;
};

class OrientedPhotos : public testing::TestWithParam<JobType> {
 protected:
  // Six JPEGs per orientation, tagged with exiv2, made once per suite.
  static void SetUpTestSuite() {
    dir = new ScratchDir("oriented");
    const cv::Mat scene = halvo_test::rigScene(cv::Size(512, 256));
    const std::vector<cv::Mat> shown = halvo_test::renderFisheyes(scene, rigOffset());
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

  std::string xml(const JobType& job, int orientation, bool calibrate, const std::string& dst) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += std::string("<input type=\"") + job.type + "\">";
    for (int g = 0; g < job.groups; ++g) {
      out += "<imageGroup>";
      for (const auto& file : photos()[g == 0 ? orientation : partnerOf(orientation)]) {
        out += "<file src=\"" + file + "\"/>";
      }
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

// Orientations 1 and 6 stitch with the offset given, 3 and 8 calibrate first.
TEST_P(OrientedPhotos, EveryOrientationStitchesLikeUprightPhotos) {
  const JobType& job = GetParam();
  cv::Mat upright;
  for (int orientation : kOrientations) {
    const bool calibrate = orientation == 3 || orientation == 8;
    const std::string name = std::string(job.type) + "_o" + std::to_string(orientation);
    SCOPED_TRACE(name + (calibrate ? " (calibrated)" : ""));
    const std::string dst = dir->file(name + (job.folderOutput ? "" : ".jpg"));
    if (job.folderOutput) ASSERT_TRUE(std::filesystem::create_directory(dst));
    const auto result = halvo_test::runStitchJob(*dir, name, xml(job, orientation, calibrate, dst));
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    if (calibrate) EXPECT_EQ(printedOffset(result.output), rigOffset()) << result.output;

    std::vector<std::string> outputs;
    if (job.folderOutput) {
      for (int g = 0; g < job.groups; ++g) outputs.push_back(dst + "/output_" + std::to_string(g) + ".jpg");
      std::vector<std::string> names;
      for (int g = 0; g < job.groups; ++g) names.push_back("output_" + std::to_string(g) + ".jpg");
      EXPECT_EQ(halvo_test::listFolder(dst), names);
    } else {
      outputs.push_back(dst);
    }
    for (const std::string& output : outputs) {
      const cv::Mat pano = cv::imread(output);
      ASSERT_EQ(pano.size(), kPanorama) << output;
      if (upright.empty()) {
        upright = pano;
        continue;
      }
      // Only the JPEG rounding of the turned pixels differs.
      const double psnr = halvo_test::psnrWithinLatitude(pano, upright);
      RecordProperty(name, std::to_string(psnr));
      EXPECT_GE(psnr, 30.0) << output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, OrientedPhotos,
                         testing::Values(JobType{"image", false, 1}, JobType{"timelapse", true, 2},
                                         JobType{"burst", true, 2}, JobType{"hdr", false, 2}),
                         [](const testing::TestParamInfo<JobType>& info) {
                           return std::string(info.param.type);
                         });

}  // namespace
