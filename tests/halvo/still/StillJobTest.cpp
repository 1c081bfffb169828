// Still-image jobs run through the real program: six fisheye photos rendered
// from a known panorama go in, a levelled equirectangular JPEG with GPano
// metadata comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "model/HalvoGyroLeveling.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::runProcess;
using halvo_test::ScratchDir;
using halvo_test::kPi;
using halvo_test::psnrWithinLatitude;

constexpr int kOutWidth = 2048;
constexpr int kOutHeight = 1024;
constexpr int kFisheyeSize = 1280;
constexpr float kRadius = 620.0f;
constexpr int kLensType = 12;  // 200 degrees

struct Job {
  std::string type = "image";
  std::string mode = "pano";
  std::string blender = "cpu";
  std::string gyro;
  std::vector<std::string> files;
  std::string offset;
  std::string stereoLeft, stereoRight;
  std::string dst;
  int width = kOutWidth, height = kOutHeight;
  int lensCount = 6;

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"" + type + "\" lensCount=\"" + std::to_string(lensCount) +
           "\"><imageGroup>";
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += "</imageGroup></input>";
    out += "<preference><blender type=\"" + blender + "\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"medium\" useOpticalFlow=\"true\">";
    out += "<offset><pano>" + offset + "</pano>";
    if (!stereoLeft.empty()) out += "<stereoLeft>" + stereoLeft + "</stereoLeft>";
    if (!stereoRight.empty()) out += "<stereoRight>" + stereoRight + "</stereoRight>";
    out += "</offset></blend>";
    out += gyro;
    out += "<output width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

class StillJob : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir("still");
    scene = new cv::Mat(halvo_test::makeSyntheticScene(kOutWidth, kOutHeight));
    offset = new std::string(
        halvo_test::ringOffset(6, kFisheyeSize, kFisheyeSize, kRadius, kLensType));
    photos = new std::vector<std::string>(renderPhotos(*scene, "lens"));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete offset;
    delete scene;
    delete dir;
  }

  static std::vector<std::string> renderPhotos(const cv::Mat& panorama, const std::string& stem) {
    std::vector<std::string> paths;
    auto fisheyes = halvo_test::renderFisheyes(panorama, *offset);
    for (size_t i = 0; i < fisheyes.size(); ++i) {
      paths.push_back(dir->file(stem + "_" + std::to_string(i) + ".jpg"));
      EXPECT_TRUE(cv::imwrite(paths.back(), fisheyes[i]));
    }
    return paths;
  }

  Job baseJob(const std::string& name) const {
    Job job;
    job.files = *photos;
    job.offset = *offset;
    job.dst = dir->file(name + ".jpg");
    return job;
  }

  halvo_test::ProcessResult run(const Job& job, const std::string& name) {
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    return runProcess(halvo_test::stitcherBinary(),
                      {"-w", "stitch", "-x", xml, "-l", dir->file(name + ".log")},
                      dir->file(name + ".out"));
  }

  static ScratchDir* dir;
  static cv::Mat* scene;
  static std::string* offset;
  static std::vector<std::string>* photos;
};

ScratchDir* StillJob::dir = nullptr;
cv::Mat* StillJob::scene = nullptr;
std::string* StillJob::offset = nullptr;
std::vector<std::string>* StillJob::photos = nullptr;

TEST_F(StillJob, MonoPanoramaMatchesTheSceneAndCarriesGPano) {
  Job job = baseJob("mono");
  auto result = run(job, "mono");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  cv::Mat pano = cv::imread(job.dst);
  ASSERT_EQ(pano.cols, kOutWidth);
  ASSERT_EQ(pano.rows, kOutHeight);
  EXPECT_GE(psnrWithinLatitude(pano, *scene), 30.0);

  // The CPU back-end's lines, in order.
  auto info = logTexts(result.output, "INFO");
  const std::vector<std::string> expected = {"init cpu blender", "init param:", "init complete",
                                             "blend start:0;1", "blend complete"};
  size_t at = 0;
  for (const auto& text : info) {
    if (at < expected.size() && text.rfind(expected[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, expected.size()) << result.output;
  EXPECT_NE(result.output.find(" have OpenCL ? :"), std::string::npos);
  EXPECT_NE(result.output.find("init param:" + *offset + ";1280;1280;2048;1024speed:1"),
            std::string::npos)
      << result.output;

  // The ten GPano properties, with the file's own size.
  const std::string listing = dir->file("mono.xmp.txt");
  auto exiv2 = runProcess("/usr/bin/exiv2", {"-px", job.dst}, listing);
  ASSERT_EQ(exiv2.exitStatus, 0) << exiv2.output;
  EXPECT_EQ(halvo_test::gpanoProperties(exiv2.output), 10) << exiv2.output;
  for (const char* needle : {"CroppedAreaImageWidthPixels", "FullPanoWidthPixels"}) {
    auto line = exiv2.output.find(needle);
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(exiv2.output.substr(line, exiv2.output.find('\n', line) - line).find("2048"),
              std::string::npos);
  }
  EXPECT_NE(exiv2.output.find("equirectangular"), std::string::npos);
}

TEST_F(StillJob, StereoTopLeftStacksTwoMatchingEyes) {
  cv::Mat eyeScene;
  cv::resize(*scene, eyeScene, cv::Size(kOutWidth, kOutHeight / 2), 0, 0, cv::INTER_AREA);
  // With the pano offset, and with only the two eye offsets: a scene at
  // infinity shows the same in both eyes either way.
  for (bool panoGiven : {true, false}) {
    const std::string name = panoGiven ? "stereo" : "stereo_eyes_only";
    Job job = baseJob(name);
    job.mode = "stereo_top_left";
    job.stereoLeft = job.stereoRight = *offset;
    if (!panoGiven) job.offset.clear();
    auto result = run(job, name);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    cv::Mat pano = cv::imread(job.dst);
    ASSERT_EQ(pano.cols, kOutWidth);
    ASSERT_EQ(pano.rows, kOutHeight);
    cv::Mat top = pano.rowRange(0, kOutHeight / 2), bottom = pano.rowRange(kOutHeight / 2, kOutHeight);
    EXPECT_GE(psnrWithinLatitude(top, eyeScene), 28.0) << name;
    EXPECT_GE(psnrWithinLatitude(bottom, eyeScene), 28.0) << name;
  }
}

TEST_F(StillJob, GyroReadingLevelsTheHorizonWhereverItComesFrom) {
  // A reading 10 degrees off level about the sensor's x axis.
  const double tilt = 10.0 * kPi / 180.0;
  const std::string ay = std::to_string(std::sin(tilt)), az = std::to_string(std::cos(tilt));

  Job fromFile = baseJob("gyro_param");
  fromFile.gyro = "<gyro filter=\"ekf\"><gyroData gx=\"0\" gy=\"0\" gz=\"0\" ax=\"0\" ay=\"" + ay +
                  "\" az=\"" + az + "\"/></gyro>";
  auto result = run(fromFile, "gyro_param");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  cv::Mat levelled = cv::imread(fromFile.dst);
  ASSERT_FALSE(levelled.empty());

  // The panorama turned by 10 degrees about a horizontal axis: the best match
  // among candidate tilts about horizontal axes is a 10-degree one.
  const halvo_test::TiltMatch match = halvo_test::bestTilt(levelled, *scene);
  EXPECT_EQ(match.degrees, 10.0) << "best psnr " << match.psnr;
  EXPECT_GT(match.psnr, 25.0);

  // The same reading from the first photo's Exif user comment.
  std::vector<std::string> tagged = *photos;
  tagged[0] = dir->file("tagged_0.jpg");
  cv::imwrite(tagged[0], cv::imread((*photos)[0]));
  ASSERT_TRUE(halvo_test::runTool(
      "exiv2", {"-M", "set Exif.Photo.UserComment charset=Ascii 0 0 0 0 " + ay + " " + az, tagged[0]}));
  Job fromExif = baseJob("gyro_exif");
  fromExif.files = tagged;
  fromExif.gyro = "<gyro filter=\"ekf\"><timeOffset>0</timeOffset></gyro>";
  auto exifResult = run(fromExif, "gyro_exif");
  ASSERT_EQ(exifResult.exitStatus, 0) << exifResult.output;
  cv::Mat fromComment = cv::imread(fromExif.dst);
  ASSERT_EQ(fromComment.size(), levelled.size());
  EXPECT_GE(cv::PSNR(fromComment, levelled), 40.0);
}

TEST_F(StillJob, FailuresAreReportedAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    std::string message;
  } cases[] = {
      {"unreadable_input",
       [&](Job& job) {
         job.files[2] = dir->file("not_an_image.jpg");
         halvo_test::writeFile(job.files[2], "not a jpeg");
       },
       "not_an_image.jpg"},
      {"missing_folder", [&](Job& job) { job.dst = dir->file("no/such/folder/pano.jpg"); },
       "no/such/folder/pano.jpg"},
      {"unknown_extension", [&](Job& job) { job.dst = dir->file("pano.xyz"); }, "pano.xyz"},
      {"failed_write", [&](Job& job) { job.dst = "/proc/halvo_still_test_pano.jpg"; },
       "/proc/halvo_still_test_pano.jpg"},
      {"mismatched_size",
       [&](Job& job) {
         job.files[3] = dir->file("small.jpg");
         cv::imwrite(job.files[3], cv::Mat(320, 320, CV_8UC3, cv::Scalar(90, 90, 90)));
       },
       "blend failed, output is empty"},
  };
  for (const auto& c : cases) {
    Job job = baseJob(c.name);
    c.change(job);
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, 255) << c.name << "\n" << result.output;
    auto errors = logTexts(result.output, "ERROR");
    bool named = std::any_of(errors.begin(), errors.end(),
                             [&](const std::string& e) { return e.find(c.message) != std::string::npos; });
    EXPECT_TRUE(named) << c.name << "\n" << result.output;
    std::ifstream left(job.dst);
    EXPECT_FALSE(left.good()) << c.name << ": " << job.dst << " was left behind";
  }
}

}  // namespace

namespace {

TEST_F(StillJob, SettingsTheBlenderCannotUseStopTheJobAtInit) {
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
  } cases[] = {
      {"bad_offset", [](Job& job) { job.offset = "6_1_2_3"; }},
      {"negative_lens_count", [](Job& job) { job.lensCount = -1; }},
  };
  for (const auto& c : cases) {
    Job job = baseJob(c.name);
    c.change(job);
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, 254) << c.name << "\n" << result.output;
    auto errors = logTexts(result.output, "ERROR");
    EXPECT_NE(std::find(errors.begin(), errors.end(), "init blender failed "), errors.end())
        << c.name << "\n" << result.output;
    std::ifstream left(job.dst);
    EXPECT_FALSE(left.good()) << c.name;
  }
}

}  // namespace
