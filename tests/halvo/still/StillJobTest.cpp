// Still-image jobs run through the real program: six fisheye photos rendered
// from a known panorama go in, a levelled equirectangular JPEG with GPano
// metadata comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FisheyeRenderer.h"
#include "ImageDigest.h"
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
  // The scene and the photos are made once per build (tests/halvo/still/CMakeLists.txt).
  static void SetUpTestSuite() {
    dir = new ScratchDir("still");
    const std::string fixtures = std::string(HALVO_FIXTURES_DIR) + "/still/";
    scene = new cv::Mat(cv::imread(fixtures + "scene.png"));
    EXPECT_EQ(scene->size(), cv::Size(kOutWidth, kOutHeight));
    offset = new std::string(
        halvo_test::ringOffset(6, kFisheyeSize, kFisheyeSize, kRadius, kLensType));
    EXPECT_EQ(halvo_test::readFile(fixtures + "offset.txt"), *offset);
    photos = new std::vector<std::string>();
    for (int i = 0; i < 6; ++i) photos->push_back(fixtures + "lens_" + std::to_string(i) + ".jpg");
  }
  static void TearDownTestSuite() {
    delete photos;
    delete offset;
    delete scene;
    delete dir;
  }

  Job baseJob(const std::string& name) const {
    Job job;
    job.files = *photos;
    job.offset = *offset;
    job.dst = dir->file(name + ".jpg");
    return job;
  }

  // The same job with a small panorama, for facts that do not depend on its
  // size (failures): the blender's set-up costs a sixteenth.
  Job smallJob(const std::string& name) const {
    Job job = baseJob(name);
    job.width = kOutWidth / 4;
    job.height = kOutHeight / 4;
    return job;
  }

  halvo_test::ProcessResult run(const Job& job, const std::string& name) {
    return halvo_test::runStitchJob(*dir, name, job.xml());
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
  // The log starts with the parameter file and ends with what was written.
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "parameter file: " + dir->file("mono.xml"));
  const std::string written = "wrote " + job.dst + " (2048 x 1024, " +
                              std::to_string(std::filesystem::file_size(job.dst)) + " bytes) in ";
  EXPECT_EQ(info.back().rfind(written, 0), 0u) << info.back();
  EXPECT_TRUE(std::regex_match(info.back().substr(std::min(written.size(), info.back().size())),
                               std::regex("[0-9]+\\.[0-9]{2} s")))
      << info.back();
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

TEST_F(StillJob, StereoStacksTheEyesInTheOrderTheModeNames) {
  cv::Mat eyeScene;
  cv::resize(*scene, eyeScene, cv::Size(kOutWidth, kOutHeight / 2), 0, 0, cv::INTER_AREA);
  // The right eye's offset claims the rig is turned by 11.25 degrees of yaw, so
  // that eye shows the scene 64 columns further right.
  const int shift = kOutWidth / 32;
  cv::Mat turnedScene;
  cv::hconcat(eyeScene.colRange(kOutWidth - shift, kOutWidth),
              eyeScene.colRange(0, kOutWidth - shift), turnedScene);
  const std::string turned =
      halvo_test::ringOffset(6, kFisheyeSize, kFisheyeSize, kRadius, kLensType, 1, 11.25f);
  // The digests pin the pixels as the plain build wrote them.
  struct Case {
    const char* mode;
    bool leftOnTop;
    const char* digest;
  };
  for (const Case c : {Case{"stereo_top_left", true, "5fb84860f71c332d"}, Case{"stereo_top_right", false, "68818e7fda8da16e"}}) {
    const std::string name = c.mode;
    Job job = baseJob(name);
    job.mode = c.mode;
    job.offset.clear();
    job.stereoLeft = *offset;
    job.stereoRight = turned;
    auto result = run(job, name);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    cv::Mat pano = cv::imread(job.dst);
    ASSERT_EQ(pano.cols, kOutWidth);
    ASSERT_EQ(pano.rows, kOutHeight);
    const cv::Mat top = pano.rowRange(0, kOutHeight / 2);
    const cv::Mat bottom = pano.rowRange(kOutHeight / 2, kOutHeight);
    const cv::Mat& left = c.leftOnTop ? top : bottom;
    const cv::Mat& right = c.leftOnTop ? bottom : top;
    EXPECT_GE(psnrWithinLatitude(left, eyeScene), 28.0) << name;
    EXPECT_GE(psnrWithinLatitude(right, turnedScene), 28.0) << name;
    EXPECT_LT(psnrWithinLatitude(left, turnedScene), 20.0) << name;
    EXPECT_LT(psnrWithinLatitude(right, eyeScene), 20.0) << name;
    EXPECT_EQ(halvo_test::hexDigest(halvo_test::imageDigest(pano)), c.digest) << name;
  }

  // With a pano offset as well, a scene at infinity shows the same in both eyes.
  Job job = baseJob("stereo_pano");
  job.mode = "stereo_top_left";
  job.stereoLeft = job.stereoRight = *offset;
  auto result = run(job, "stereo_pano");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  cv::Mat pano = cv::imread(job.dst);
  ASSERT_EQ(pano.size(), cv::Size(kOutWidth, kOutHeight));
  EXPECT_GE(psnrWithinLatitude(pano.rowRange(0, kOutHeight / 2), eyeScene), 28.0);
  EXPECT_GE(psnrWithinLatitude(pano.rowRange(kOutHeight / 2, kOutHeight), eyeScene), 28.0);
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

// With gyro use on, a reading that cannot level the panorama fails every
// photo job before stitching, with one ERROR naming the file and the fault;
// before, the panorama came out unlevelled with status 0.
TEST_F(StillJob, UnusableGyroReadingsFailEveryPhotoJobBeforeStitching) {
  const std::string paramGyro = "<gyro filter=\"ekf\"><gyroData gx=\"0\" gy=\"0\" gz=\"0\" ";
  struct Case {
    std::string name;
    std::string type;
    std::string gyro;
    std::string comment;  // Exif user comment of the first photo, when not empty
    bool blamesParamFile;
    std::string reason;
  } cases[] = {
      {"nan_reading", "image", paramGyro + "ax=\"0\" ay=\"nan\" az=\"1\"/></gyro>", "", true,
       "gyroData: an accelerometer value is not a finite number"},
      {"inf_rate", "image", paramGyro.substr(0, paramGyro.find("gx=")) + "gx=\"inf\" ax=\"0\" ay=\"0\" az=\"1\"/></gyro>",
       "", true, "gyroData: a gyroscope rate is not a finite number"},
      {"no_gravity", "image", paramGyro + "ax=\"0\" ay=\"0\" az=\"0\"/></gyro>", "", true,
       "gyroData: the accelerometer reads zero"},
      {"nan_time_offset", "image", "<gyro><timeOffset>nan</timeOffset></gyro>", "", true,
       "timeOffset nan is not a finite number"},
      {"garbage_comment", "image", "<gyro><timeOffset>0</timeOffset></gyro>", "taken on holiday", false,
       "does not hold six numbers"},
      {"nan_comment", "hdr", "<gyro><timeOffset>0</timeOffset></gyro>", "0 0 0 nan 0 1", false,
       "an accelerometer value is not a finite number"},
      {"timelapse_comment", "timelapse", "<gyro><timeOffset>0</timeOffset></gyro>", "0 0 inf 0 0 1", false,
       "a gyroscope rate is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = smallJob(c.name);
    job.type = c.type;
    job.gyro = c.gyro;
    if (c.type == "timelapse") {
      job.dst = dir->file(c.name);
      ASSERT_TRUE(std::filesystem::create_directory(job.dst));
    }
    if (!c.comment.empty()) {
      job.files[0] = dir->file(c.name + "_lens_0.jpg");
      std::filesystem::copy_file((*photos)[0], job.files[0]);
      ASSERT_TRUE(halvo_test::runTool(
          "exiv2", {"-M", "set Exif.Photo.UserComment charset=Ascii " + c.comment, job.files[0]}));
    }
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    auto errors = logTexts(result.output, "ERROR");
    const std::string named = c.blamesParamFile ? dir->file(c.name + ".xml") : job.files[0];
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) {
                              return e.find(named + ":") != std::string::npos && e.find(c.reason) != std::string::npos;
                            }),
              1)
        << result.output;
    if (c.type == "timelapse") {
      EXPECT_TRUE(std::filesystem::is_empty(job.dst));
    } else {
      EXPECT_FALSE(std::filesystem::exists(job.dst));
    }
  }
}

// The panorama's pixels as the plain (single-band, out-of-line sampler) build
// wrote them. The photos' digest tells a changed test rig or JPEG encoder
// from a changed stitcher.
TEST_F(StillJob, PanoramaPixelsKeepTheirBytes) {
  uint64_t inputs = 1469598103934665603ull;
  for (const auto& photo : *photos) inputs = halvo_test::imageDigest(cv::imread(photo), inputs);
  ASSERT_EQ(halvo_test::hexDigest(inputs), "a0b2410f70b6d926") << "the test photos changed";
  Job job = baseJob("exact");
  auto result = run(job, "exact");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(halvo_test::hexDigest(halvo_test::imageDigest(cv::imread(job.dst))), "0b7e287c34856171");
}

// What can be seen before blending (photos, output) stops the job at its
// init (254); a write that fails after the blend ends it with 255.
TEST_F(StillJob, FailuresAreReportedAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::function<void(Job&)> change;
    int status;
    std::string message;
  } cases[] = {
      {"unreadable_input",
       [&](Job& job) {
         job.files[2] = dir->file("not_an_image.jpg");
         halvo_test::writeFile(job.files[2], "not a jpeg");
       },
       254, "not_an_image.jpg"},
      {"missing_folder", [&](Job& job) { job.dst = dir->file("no/such/folder/pano.jpg"); }, 254,
       "no/such/folder/pano.jpg"},
      {"unknown_extension", [&](Job& job) { job.dst = dir->file("pano.xyz"); }, 254, "pano.xyz"},
      {"failed_write", [&](Job& job) { job.dst = "/proc/halvo_still_test_pano.jpg"; }, 255,
       "/proc/halvo_still_test_pano.jpg"},
      {"mismatched_size",
       [&](Job& job) {
         job.files[3] = dir->file("small.jpg");
         cv::imwrite(job.files[3], cv::Mat(320, 320, CV_8UC3, cv::Scalar(90, 90, 90)));
       },
       254, "small.jpg is 320x320"},
  };
  for (const auto& c : cases) {
    Job job = smallJob(c.name);
    c.change(job);
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, c.status) << c.name << "\n" << result.output;
    auto errors = logTexts(result.output, "ERROR");
    bool named = std::any_of(errors.begin(), errors.end(),
                             [&](const std::string& e) { return e.find(c.message) != std::string::npos; });
    EXPECT_TRUE(named) << c.name << "\n" << result.output;
    std::ifstream left(job.dst);
    EXPECT_FALSE(left.good()) << c.name << ": " << job.dst << " was left behind";
  }

  // A destination that is an existing folder named like a JPEG: refused, the
  // folder untouched, and no temporary panorama left beside it.
  Job job = smallJob("x");
  ASSERT_TRUE(std::filesystem::create_directory(job.dst));
  auto result = run(job, "folder_dst");
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  auto errors = logTexts(result.output, "ERROR");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return e.find(job.dst) != std::string::npos;
  })) << result.output;
  EXPECT_TRUE(std::filesystem::is_directory(job.dst));
  EXPECT_TRUE(std::filesystem::is_empty(job.dst));
  for (const std::string& name : dir->names()) {
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name << " was left behind";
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
    Job job = smallJob(c.name);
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

namespace {

// How much the step between columns c and c + 1 (wrapping) stands out from
// the steps on either side of it, averaged over the rows: a shape cut at a
// column gives a step with smooth neighbours.
double cutAt(const cv::Mat& scene, int c) {
  const int w = scene.cols;
  auto step = [&](int row, int a) {
    const cv::Vec3b p = scene.at<cv::Vec3b>(row, (a + w) % w), q = scene.at<cv::Vec3b>(row, (a + 1) % w);
    return std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
  };
  double sum = 0;
  for (int row = 0; row < scene.rows; ++row) {
    sum += std::max(0, step(row, c) - std::max(step(row, c - 1), step(row, c + 1)));
  }
  return sum / scene.rows;
}

// The demo's scene runs on across longitude 180: the last column meets the
// first no more abruptly than neighbouring columns meet anywhere else, while
// the scene the round-trip figures use is cut there.
TEST(SyntheticScene, TheSeamlessSceneWrapsAroundInLongitude) {
  for (bool seamless : {true, false}) {
    SCOPED_TRACE(seamless ? "seamless" : "cut");
    const cv::Mat scene = halvo_test::makeSyntheticScene(kOutWidth, kOutHeight, seamless);
    double inside = 0;
    for (int c = 0; c + 1 < scene.cols; ++c) inside = std::max(inside, cutAt(scene, c));
    const double wrap = cutAt(scene, scene.cols - 1);
    if (seamless) {
      EXPECT_LE(wrap, inside);
    } else {
      EXPECT_GT(wrap, 2 * inside);
    }
  }
}

}  // namespace
