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
#include "ImageDigest.h"
#include "SyntheticScene.h"
#include "model/HalvoGyroLeveling.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::runProcess;
using halvo_test::ScratchDir;

constexpr int kOutWidth = 2048;
constexpr int kOutHeight = 1024;
constexpr int kFisheyeSize = 1280;
constexpr float kRadius = 620.0f;
constexpr int kLensType = 12;  // 200 degrees

constexpr double kPi = 3.14159265358979323846;

// Direction of an output pixel: polar angle from +z, longitude 2pi - 2pi j / W.
cv::Vec3d directionOf(double row, double col, cv::Size size) {
  const double theta = row * kPi / size.height;
  const double phi = 2 * kPi - col * 2 * kPi / size.width;
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// The panorama seen through `rotation`: output direction d samples source R d.
cv::Mat rotatePanorama(const cv::Mat& source, const cv::Matx33d& rotation) {
  cv::Mat mapX(source.size(), CV_32F), mapY(source.size(), CV_32F);
  for (int i = 0; i < source.rows; ++i) {
    for (int j = 0; j < source.cols; ++j) {
      cv::Vec3d d = rotation * directionOf(i, j, source.size());
      double theta = std::acos(std::max(-1.0, std::min(1.0, d[2])));
      double phi = std::atan2(d[1], d[0]);
      if (phi < 0) phi += 2 * kPi;
      double col = (2 * kPi - phi) * source.cols / (2 * kPi);
      mapX.at<float>(i, j) = static_cast<float>(std::fmod(col + source.cols, source.cols));
      mapY.at<float>(i, j) = static_cast<float>(theta * source.rows / kPi);
    }
  }
  cv::Mat out;
  cv::remap(source, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
  return out;
}

cv::Matx33d rotationAbout(cv::Vec3d axis, double degrees) {
  cv::Mat r;
  cv::Rodrigues(cv::Mat(axis * (degrees * kPi / 180.0)), r);
  return cv::Matx33d(r);
}

// PSNR over the rows within +-80 degrees of latitude.
double psnrWithinLatitude(const cv::Mat& a, const cv::Mat& b, double latitude = 80.0) {
  const int margin = static_cast<int>(std::round(a.rows * (90.0 - latitude) / 180.0));
  cv::Rect band(0, margin, a.cols, a.rows - 2 * margin);
  return cv::PSNR(a(band), b(band));
}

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
  int properties = 0;
  for (size_t p = exiv2.output.find("Xmp.GPano."); p != std::string::npos;
       p = exiv2.output.find("Xmp.GPano.", p + 1)) {
    ++properties;
  }
  EXPECT_EQ(properties, 10) << exiv2.output;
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
  cv::Mat small, smallScene;
  cv::resize(levelled, small, cv::Size(512, 256), 0, 0, cv::INTER_AREA);
  cv::resize(*scene, smallScene, small.size(), 0, 0, cv::INTER_AREA);
  double bestPsnr = 0, bestTilt = -1;
  for (double degrees : {0.0, 5.0, 10.0, 15.0, 20.0}) {
    for (int azimuth = 0; azimuth < 360; azimuth += 15) {
      const double a = azimuth * kPi / 180.0;
      for (double sign : {1.0, -1.0}) {
        cv::Mat expected =
            rotatePanorama(smallScene, rotationAbout({std::cos(a), std::sin(a), 0}, sign * degrees));
        double psnr = psnrWithinLatitude(small, expected, 75.0);
        if (psnr > bestPsnr) {
          bestPsnr = psnr;
          bestTilt = degrees;
        }
      }
      if (degrees == 0.0) break;
    }
  }
  EXPECT_EQ(bestTilt, 10.0) << "best psnr " << bestPsnr;
  EXPECT_GT(bestPsnr, 25.0);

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

// The panorama's pixels as the plain (single-band, out-of-line sampler) build
// wrote them. The photos' digest tells a changed test rig or JPEG encoder
// from a changed stitcher.
TEST_F(StillJob, PanoramaPixelsKeepTheirBytes) {
  uint64_t inputs = 1469598103934665603ull;
  for (const auto& photo : *photos) inputs = halvo_test::imageDigest(cv::imread(photo), inputs);
  ASSERT_EQ(halvo_test::hexDigest(inputs), "ba1c16c31da4d477") << "the test photos changed";
  Job job = baseJob("exact");
  auto result = run(job, "exact");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(halvo_test::hexDigest(halvo_test::imageDigest(cv::imread(job.dst))), "8f917ded6ced61bb");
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
