// Jobs that calibrate from their own input, run through the real program:
// six fisheyes rendered from a known rig go in, the offset string printed
// must match the rig, and the panorama stitched with it must match the scene
// about as well as one stitched with the true offset.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BayerFixture.h"
#include "DngFile.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "RigFixture.h"
#include "TestFixtures.h"
#include "calibration/autostitcherwrapper.h"
#include "model/SourceFileGroup.h"
#include "model/StitchParam.h"
#include "stitching.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

constexpr unsigned kSeed = 31;
const cv::Size kFrame(640, 480);
const cv::Size kPanorama(1024, 512);

// The rig of a seed at 640 x 480, made once per seed.
const halvo_test::Rig& rig(unsigned seed = kSeed) {
  static std::map<unsigned, halvo_test::Rig> made;
  auto found = made.find(seed);
  if (found == made.end()) found = made.emplace(seed, halvo_test::makeRig(seed, 7, kFrame)).first;
  return found->second;
}

const cv::Mat& scene() {
  static const cv::Mat made = halvo_test::rigScene(kPanorama);
  return made;
}

std::string lensFile(const std::string& folder, int lens, const std::string& extension) {
  return folder + "/lens_" + std::to_string(lens) + extension;
}

// The rig's six fisheyes as PNG files, made once per build.
std::string rigPhotos(unsigned seed = kSeed) {
  const std::string name =
      halvo_test::fixtureName("calib/rig", {std::to_string(seed), "7", "640x480"}, ".d");
  return halvo_test::sharedFixture(name, [seed](const std::string& path) {
    fs::create_directories(path);
    const std::vector<cv::Mat> images = halvo_test::renderRig(rig(seed), scene());
    for (int i = 0; i < 6; ++i) {
      if (!cv::imwrite(lensFile(path, i, ".png"), images[i])) return false;
    }
    return true;
  });
}

// Renders of a rig of another lens type (10) whose image circles are
// smaller (0.40 of the width), made once per build.
std::string smallCirclePhotos() {
  const std::string name =
      halvo_test::fixtureName("calib/small", {std::to_string(kSeed), "10", "0.40", "640x480"}, ".d");
  return halvo_test::sharedFixture(name, [](const std::string& path) {
    fs::create_directories(path);
    const halvo_test::Rig small = halvo_test::makeRig(kSeed, 7, kFrame, 10, 0.40f);
    const std::vector<cv::Mat> images = halvo_test::renderRig(small, scene());
    for (int i = 0; i < 6; ++i) {
      if (!cv::imwrite(lensFile(path, i, ".png"), images[i])) return false;
    }
    return true;
  });
}

// The same of the sparse-texture scene: a lens type that does not fit shows in
// the circles even where there are too few matches to see it in the angles.
std::string sparseSmallCirclePhotos() {
  const std::string name = halvo_test::fixtureName(
      "calib/sparse-small", {std::to_string(kSeed), "10", "0.40", "640x480"}, ".d");
  return halvo_test::sharedFixture(name, [](const std::string& path) {
    fs::create_directories(path);
    const halvo_test::Rig small = halvo_test::makeRig(kSeed, 7, kFrame, 10, 0.40f);
    const std::vector<cv::Mat> images = halvo_test::renderRig(small, halvo_test::sparseScene());
    for (int i = 0; i < 6; ++i) {
      if (!cv::imwrite(lensFile(path, i, ".png"), images[i])) return false;
    }
    return true;
  });
}

// One-second clips of the photos (x264, CRF 12), made once per build.
std::string rigClips() {
  const std::string photos = rigPhotos();
  const std::string name = halvo_test::fixtureName("calib/clips", {photos, "crf12", "1s"}, ".d");
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    for (int i = 0; i < 6; ++i) {
      if (!halvo_test::runToolQuietly(
              "ffmpeg", {"-nostdin", "-v", "error", "-y", "-loop", "1", "-framerate", "30", "-i",
                         lensFile(photos, i, ".png"), "-t", "1", "-c:v", "libx264", "-crf", "12",
                         "-pix_fmt", "yuv420p", lensFile(path, i, ".mp4")})) {
        return false;
      }
    }
    return true;
  });
}

// The photos as raw DNGs (12-bit RGGB mosaics), made once per build.
std::string rigDngs() {
  const std::string photos = rigPhotos();
  const std::string name = halvo_test::fixtureName("calib/dng", {photos, "rggb12"}, ".d");
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    for (int i = 0; i < 6; ++i) {
      const cv::Mat photo = cv::imread(lensFile(photos, i, ".png"));
      std::string error;
      if (photo.empty() ||
          !vlq::dng::writeDng(lensFile(path, i, ".dng"),
                              halvo_test::fixtureNegative(halvo_test::bayer12(photo), "rig " + std::to_string(i)),
                              error)) {
        return false;
      }
    }
    return true;
  });
}

std::vector<std::string> files(const std::string& folder, const std::string& extension) {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) out.push_back(lensFile(folder, i, extension));
  return out;
}

struct Job {
  std::string type = "image";
  std::vector<std::string> files;
  std::string mode = "pano";
  std::string calibration;  // the calibration element, or empty for `offset`
  std::string offset;
  std::string dst;
  cv::Size size = kPanorama;
  std::string blender = "cpu";
  bool opticalFlow = true;
  int lensCount = 0;  // 0: not written

  std::string xml() const {
    const bool video = type == "video";
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"" + type + "\"" +
           (lensCount > 0 ? " lensCount=\"" + std::to_string(lensCount) + "\"" : "") + ">" +
           (video ? "<videoGroup>" : "<imageGroup>");
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += std::string(video ? "</videoGroup>" : "</imageGroup>") + "</input>";
    out += "<preference><blender type=\"" + blender + "\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"medium\" useOpticalFlow=\"" +
           (opticalFlow ? "true" : "false") + "\">";
    out += calibration.empty() ? "<offset><pano>" + offset + "</pano></offset>" : calibration;
    out += "</blend><output width=\"" + std::to_string(size.width) + "\" height=\"" +
           std::to_string(size.height) + "\" dst=\"" + dst + "\"" +
           (video ? "><video/></output>" : "/>");
    return out + "</stitchParam>\n";
  }
};

// Files glog made in the folders it writes into (TMPDIR, /tmp) since `since`:
// its log files and their links all start with the program's name.
std::vector<std::string> glogFilesSince(fs::file_time_type since) {
  std::vector<std::string> found;
  std::vector<std::string> folders = {"/tmp"};
  if (const char* tmp = std::getenv("TMPDIR")) folders.push_back(tmp);
  for (const std::string& folder : folders) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("HalvoStitcher.", 0) != 0) continue;
      const auto written = fs::symlink_status(entry.path(), ignored).type() == fs::file_type::symlink
                               ? since
                               : fs::last_write_time(entry.path(), ignored);
      if (written >= since) found.push_back(entry.path().string());
    }
  }
  return found;
}

// The solver's glog lines belong in the job's log at the verbose level: none
// on standard error (in glog's form "I20261217 16:44:05.229444 ...", or its
// note about logging before InitGoogleLogging), none in files of glog's own.
void expectSolverLinesInTheLogOnly(const std::string& output, const std::string& log,
                                   fs::file_time_type since) {
  EXPECT_EQ(output.find("Logging before InitGoogleLogging"), std::string::npos) << output;
  const std::regex glogLine("^[IWEF][0-9]{8} [0-9:.]+ +[0-9]+ [^ ]+:[0-9]+\\] ");
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(std::regex_search(line, glogLine)) << line;
  }
  EXPECT_NE(log.find("VERBOSE"), std::string::npos);
  EXPECT_NE(log.find("Ceres Solver Report"), std::string::npos) << log;
  EXPECT_EQ(glogFilesSince(since), std::vector<std::string>{});
}

halvo_test::ProcessResult run(const Job& job, const std::string& xml) {
  halvo_test::writeFile(xml, job.xml());
  return halvo_test::runProcess(halvo_test::stitcherBinary(),
                                {"-w", "stitch", "-x", xml, "-l", xml + ".log"}, xml + ".out");
}

// The string printed after `label` (it runs on into whatever follows).
std::string printed(const std::string& output, const std::string& label) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  const size_t end = output.find_first_not_of("0123456789.-_", from);
  return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

int tokenCount(const std::string& offset) {
  return static_cast<int>(std::count(offset.begin(), offset.end(), '_')) + 1;
}

void expectNearTruth(const std::string& offset, const std::string& truth = rig().truth) {
  SCOPED_TRACE(offset);
  EXPECT_EQ(tokenCount(offset), 56);
  const auto differences = halvo_test::compareOffsets(offset, truth);
  ASSERT_EQ(differences.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(std::abs(differences[i].rotation[k]) * 180 / CV_PI, 0.2);
    }
    EXPECT_LT(std::abs(differences[i].centre.x), 2.0);
    EXPECT_LT(std::abs(differences[i].centre.y), 2.0);
    EXPECT_LT(std::abs(differences[i].radius), 3.0);
  }
}

// PSNR over the rows within +-80 degrees of latitude.
double psnrWithinLatitude(const cv::Mat& a, const cv::Mat& b) {
  const int margin = static_cast<int>(std::round(a.rows * 10.0 / 180.0));
  const cv::Rect band(0, margin, a.cols, a.rows - 2 * margin);
  return cv::PSNR(a(band), b(band));
}

// The same job stitched with the true offset, made once per build.
double truthPsnr(unsigned seed = kSeed) {
  const std::string photos = rigPhotos(seed);
  const std::string name = halvo_test::fixtureName("calib/truth", {photos, rig(seed).truth}, ".jpg");
  const std::string path = halvo_test::sharedFixture(name, [&](const std::string& dst) {
    ScratchDir dir("calibjob-truth");
    Job job;
    job.files = files(photos, ".png");
    job.offset = rig(seed).truth;
    job.dst = dst;
    return run(job, dir.file("truth.xml")).exitStatus == 0;
  });
  const cv::Mat pano = cv::imread(path);
  if (pano.size() != kPanorama) return 0;
  return psnrWithinLatitude(pano, scene());
}

const char* kCalibration = "<calibration lensVersion=\"7\" lensType=\"12\"/>";

struct StillRig {
  unsigned seed;
  const char* calibration;
  const char* name;
};

// Three rigs calibrated from the searched circles, one from the default ones.
class CalibratedStill : public testing::TestWithParam<StillRig> {};

TEST_P(CalibratedStill, RecoversTheRigAndStitchesAsWellAsTheTruth) {
  const unsigned seed = GetParam().seed;
  const std::string photos = rigPhotos(seed);
  ASSERT_FALSE(photos.empty());
  const double reference = truthPsnr(seed);
  ASSERT_GT(reference, 20.0);

  ScratchDir dir("calibjob");
  Job job;
  job.files = files(photos, ".png");
  job.calibration = GetParam().calibration;
  job.dst = dir.file("pano.jpg");
  const auto started = fs::file_time_type::clock::now();
  const auto result = run(job, dir.file("job.xml"));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectSolverLinesInTheLogOnly(result.output, halvo_test::readFile(dir.file("job.xml.log")), started);

  const auto plain = halvo_test::plainLines(result.output);
  EXPECT_NE(std::find(plain.begin(), plain.end(), "start calibration"), plain.end())
      << result.output;
  const std::string offset = printed(result.output, "got pano offset");
  EXPECT_EQ(offset.substr(offset.size() - 2), "_7");
  expectNearTruth(offset, rig(seed).truth);
  // The lines a user judges the result by: one per lens, one per matched pair.
  const auto info = logTexts(result.output, "INFO");
  const auto starting = [&](const std::string& prefix) {
    return std::count_if(info.begin(), info.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(starting("lens " + std::to_string(i) + ": "), 1);
  EXPECT_EQ(starting("lenses "), 12) << result.output;
  EXPECT_EQ(result.output.find("got stereo"), std::string::npos);

  const cv::Mat pano = cv::imread(job.dst);
  ASSERT_EQ(pano.size(), kPanorama);
  const double psnr = psnrWithinLatitude(pano, scene());
  RecordProperty("psnr", std::to_string(psnr) + " (truth " + std::to_string(reference) + ")");
  EXPECT_GE(psnr, reference - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Runs, CalibratedStill,
                         testing::Values(StillRig{kSeed, kCalibration, "searchedCircles"},
                                         StillRig{5, kCalibration, "searchedCirclesRig5"},
                                         StillRig{8, kCalibration, "searchedCirclesRig8"},
                                         StillRig{kSeed,
                                                  "<calibration lensVersion=\"7\" "
                                                  "lensType=\"12\" useDefaultCircle=\"true\"/>",
                                                  "defaultCircles"}),
                         [](const testing::TestParamInfo<StillRig>& info) {
                           return std::string(info.param.name);
                         });

// The lines that judge a calibration (per lens and per pair) and its errors.
std::vector<std::string> judgement(const std::string& output) {
  std::vector<std::string> out;
  for (const std::string& line : logTexts(output, "INFO")) {
    if (line.rfind("lens", 0) == 0 || line.rfind("rotation of lens", 0) == 0) out.push_back(line);
  }
  for (const std::string& line : logTexts(output, "ERROR")) out.push_back(line);
  return out;
}

// The same photos and parameter file give the same string and the same
// judgement on every run, whatever the number of threads: the random draws
// of the matching follow the photos, not the clock.
TEST(CalibratedJob, TheSamePhotosGiveTheSameStringTwice) {
  const std::string photos = rigPhotos();
  ASSERT_FALSE(photos.empty());
  ScratchDir dir("calibjob-twice");
  Job job;
  job.files = files(photos, ".png");
  job.calibration = kCalibration;
  job.size = cv::Size(256, 128);
  job.dst = dir.file("first.jpg");
  const auto first = run(job, dir.file("first.xml"));
  ASSERT_EQ(first.exitStatus, 0) << first.output;
  job.dst = dir.file("second.jpg");
  const std::string xml = dir.file("second.xml");
  halvo_test::writeFile(xml, job.xml());
  const auto second = halvo_test::runProcess(
      "env", {"OPENCV_FOR_THREADS_NUM=1", halvo_test::stitcherBinary(), "-w", "stitch", "-x", xml,
              "-l", xml + ".log"},
      xml + ".out");
  ASSERT_EQ(second.exitStatus, 0) << second.output;
  const std::string offset = printed(first.output, "got pano offset");
  expectNearTruth(offset);
  EXPECT_EQ(printed(second.output, "got pano offset"), offset);
  const std::vector<std::string> lines = judgement(first.output);
  EXPECT_GE(lines.size(), 6u + 5u + 12u) << first.output;
  EXPECT_EQ(judgement(second.output), lines);
}

TEST(CalibratedJob, DefaultCirclesAndOffsetGiveTheStartRing) {
  const std::string photos = rigPhotos();
  ScratchDir dir("calibjob-default");
  const std::string ring = halvo_test::nominalRing(7, 12, kFrame, 320, 240, 307.2f);
  for (const char* lensType : {"10", "12"}) {
    SCOPED_TRACE(lensType);
    Job job;
    job.files = files(photos, ".png");
    job.calibration = std::string("<calibration lensVersion=\"7\" lensType=\"") + lensType +
                      "\" useDefaultCircle=\"true\" useDefaultOffset=\"true\"/>";
    job.size = cv::Size(256, 128);
    job.dst = dir.file(std::string("pano") + lensType + ".jpg");
    const auto result = run(job, dir.file("job.xml"));
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(printed(result.output, "got pano offset"), ring) << result.output;
    EXPECT_TRUE(fs::exists(job.dst));
  }
}

// Raw photos are calibrated on their 8-bit render and stitched as raw.
TEST(CalibratedJob, RawPhotosCalibrateOnTheirRender) {
  const std::string dngs = rigDngs();
  ASSERT_FALSE(dngs.empty());
  ScratchDir dir("calibjob-raw");
  Job job;
  job.type = "raw";
  job.files = files(dngs, ".dng");
  job.calibration = kCalibration;
  job.size = cv::Size(256, 128);
  job.dst = dir.file("pano.dng");
  const auto result = run(job, dir.file("job.xml"));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectNearTruth(printed(result.output, "got pano offset"));
  vlq::dng::DngFile written;
  std::string error;
  ASSERT_TRUE(written.open(job.dst, error) && written.parse(error) && written.readStage1Image(error)) << error;
  EXPECT_EQ(written.negative().stage1.size(), cv::Size(256, 128));
}

TEST(CalibratedJob, StereoPrintsThreeOffsetsAndStitchesBothEyes) {
  const std::string photos = rigPhotos();
  ScratchDir dir("calibjob-stereo");
  Job job;
  job.files = files(photos, ".png");
  job.mode = "stereo_top_left";
  job.calibration =
      "<calibration lensVersion=\"7\" useDefaultCircle=\"true\" useDefaultOffset=\"true\"/>";
  job.size = cv::Size(256, 128);
  job.dst = dir.file("stereo.jpg");
  const auto result = run(job, dir.file("job.xml"));
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const size_t pano = result.output.find("got pano offset6_");
  const size_t left = result.output.find("got stereo left offset6_");
  const size_t right = result.output.find("got stereo right offset6_");
  ASSERT_NE(pano, std::string::npos) << result.output;
  ASSERT_NE(right, std::string::npos) << result.output;
  EXPECT_LT(pano, left);
  EXPECT_LT(left, right);
  const cv::Mat stereo = cv::imread(job.dst);
  EXPECT_FALSE(stereo.empty());

  // Two 256 x 64 eyes, left over right: each is much closer to the library's
  // render of its own eye with the start ring than to the other eye's (the
  // job's seams differ from the library's plain blend).
  ASSERT_EQ(stereo.size(), job.size);
  const int eyeRows = job.size.height / 2;
  const cv::Mat halves[] = {stereo.rowRange(0, eyeRows), stereo.rowRange(eyeRows, job.size.height)};
  std::vector<cv::Mat> photoSet;
  for (const std::string& file : job.files) photoSet.push_back(cv::imread(file));
  const std::string ring = printed(result.output, "got pano offset");
  const std::vector<int> widths(6, kFrame.width), heights(6, kFrame.height);
  cv::Mat eyes[2];
  for (int e = 0; e < 2; ++e) {
    vlq::SeamlessBlender blender(vlq::BLENDER_CPU, e == 0 ? vlq::PANO_LEFT_EYE : vlq::PANO_RIGHT_EYE);
    blender.setSpeed(vlq::SPEED_MEDIUM);
    ASSERT_TRUE(blender.init(ring, widths, heights, job.size.width, eyeRows));
    ASSERT_TRUE(blender.blendImage(photoSet, eyes[e]));
  }
  auto meanDifference = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / 3;
  };
  const double leftTop = meanDifference(halves[0], eyes[0]);
  const double rightTop = meanDifference(halves[0], eyes[1]);
  const double rightBottom = meanDifference(halves[1], eyes[1]);
  const double leftBottom = meanDifference(halves[1], eyes[0]);
  RecordProperty("mean_difference", "left/top " + std::to_string(leftTop) + ", right/top " +
                                        std::to_string(rightTop) + ", right/bottom " +
                                        std::to_string(rightBottom) + ", left/bottom " +
                                        std::to_string(leftBottom));
  EXPECT_LT(2 * leftTop, rightTop);
  EXPECT_LT(2 * rightBottom, leftBottom);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Stereo without optical flow: the eye strings are aligned to the panorama's
// before the flow-off blender (OpenCL, on PoCL's CPU device) stitches.
TEST(CalibratedJob, StereoWithoutFlowAlignsTheEyesBeforeStitching) {
  const std::string photos = rigPhotos();
  ASSERT_FALSE(photos.empty());
  ScratchDir dir("calibjob-stereo-noflow");
  Job job;
  job.files = files(photos, ".png");
  job.mode = "stereo_top_left";
  job.calibration = kCalibration;
  job.blender = "opencl";
  job.opticalFlow = false;
  job.dst = dir.file("stereo.jpg");
  const std::string xml = dir.file("job.xml");
  halvo_test::writeFile(xml, job.xml());
  // The PoCL cache starts as a copy of the OpenCL suites' seed (when made):
  // the flow-off blender's kernels are then not compiled again here.
  const auto result = halvo_test::runProcess(
      "env",
      {"OPENCV_OPENCL_DEVICE=:CPU:", "OPENCV_OPENCL_CACHE_DIR=" HALVO_FIXTURES_DIR "/../ocl-cache",
       "HALVO_POCL_SEED=" HALVO_FIXTURES_DIR "/../pocl-cache/seed",
       "POCL_CACHE_DIR=" HALVO_FIXTURES_DIR "/../pocl-cache/CalibratedJob.StereoWithoutFlow",
       HALVO_TESTS_DIR "/support/with_pocl_seed.sh", halvo_test::stitcherBinary(), "-w",
       "stitch", "-x", xml, "-l", xml + ".log"},
      xml + ".out", xml + ".err");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  const std::string& out = result.output;
  const size_t left = out.find("got stereo left offset6_");
  const size_t right = out.find("got stereo right offset6_");
  const size_t table = out.find("iter      cost");
  const size_t complete = out.find("align offset complete");
  ASSERT_NE(left, std::string::npos) << out;
  ASSERT_NE(right, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_LT(left, right);
  EXPECT_LT(right, table);
  EXPECT_LT(table, complete);
  EXPECT_EQ(occurrences(out, "iter      cost"), 2u) << out;
  for (const std::string& line : halvo_test::plainLines(out.substr(table, complete - table))) {
    EXPECT_NE(line.rfind("progress ", 0), 0u) << line;
  }
  EXPECT_EQ(occurrences(result.error, "align offset:6_"), 2u) << result.error;
  // Standard error keeps only the aligned strings the host reads there.
  for (const std::string& line : halvo_test::plainLines(result.error)) {
    if (line.find("] align offset:6_") != std::string::npos) continue;
    EXPECT_EQ(line.find("Logging before InitGoogleLogging"), std::string::npos) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("^[IWEF][0-9]{8} "))) << line;
  }
  for (const std::string& error : logTexts(out, "ERROR")) {
    EXPECT_EQ(error.find("align offset"), std::string::npos) << error;
  }

  // The aligned eye strings (left, then right) turn the lenses only, and
  // now agree with the panorama's string lens by lens.
  const std::string pano = printed(out, "got pano offset");
  const std::string eyeStrings[] = {printed(out, "got stereo left offset"),
                                    printed(out, "got stereo right offset")};
  size_t at = 0;
  for (const std::string& eye : eyeStrings) {
    at = result.error.find("align offset:", at);
    ASSERT_NE(at, std::string::npos) << result.error;
    at += std::string("align offset:").size();
    const std::string aligned = printed(result.error.substr(at), "");
    SCOPED_TRACE(aligned);
    EXPECT_EQ(tokenCount(aligned), 56);
    const auto fromEye = halvo_test::compareOffsets(aligned, eye);
    const auto fromPano = halvo_test::compareOffsets(aligned, pano);
    ASSERT_EQ(fromEye.size(), 6u);
    ASSERT_EQ(fromPano.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fromEye[i].centre, cv::Point2d(0, 0));
      EXPECT_EQ(fromEye[i].radius, 0.0);
      // The eye strings are calibrated from the same photos as the
      // panorama's, so they start out equal to it.
      EXPECT_LT(fromPano[i].degrees(), 0.2);
    }
  }

  // Both eyes, stacked left over right, show the scene and agree.
  const cv::Mat stereo = cv::imread(job.dst);
  ASSERT_EQ(stereo.size(), kPanorama);
  const int eyeRows = kPanorama.height / 2;
  const cv::Mat top = stereo(cv::Rect(0, 0, kPanorama.width, eyeRows));
  const cv::Mat bottom = stereo(cv::Rect(0, eyeRows, kPanorama.width, eyeRows));
  cv::Mat eyeScene;
  cv::resize(scene(), eyeScene, top.size(), 0, 0, cv::INTER_AREA);
  const double eyes = psnrWithinLatitude(top, bottom);
  const double leftScene = psnrWithinLatitude(top, eyeScene);
  const double rightScene = psnrWithinLatitude(bottom, eyeScene);
  RecordProperty("psnr", "eyes " + std::to_string(eyes) + ", left/scene " +
                             std::to_string(leftScene) + ", right/scene " +
                             std::to_string(rightScene));
  EXPECT_GT(eyes, 30.0);
  EXPECT_GT(leftScene, 20.0);
  EXPECT_GT(rightScene, 20.0);
}

// The offset string of photos enlarged `factor` times by cv::resize: a
// pixel centre x goes to factor x + (factor - 1) / 2, a radius to factor r.
std::string enlargedOffset(const std::string& offset, int factor) {
  std::vector<std::string> tokens;
  std::stringstream in(offset);
  for (std::string token; std::getline(in, token, '_');) tokens.push_back(token);
  const int lenses = std::stoi(tokens.at(0));
  const double shift = (factor - 1) / 2.0;
  const auto scaled = [&](size_t at, double by, double plus) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0.3f", std::stod(tokens.at(at)) * by + plus);
    tokens[at] = text;
  };
  for (int i = 0; i < lenses; ++i) {
    const size_t first = 1 + 9 * static_cast<size_t>(i);  // radius cx cy yaw pitch roll w h type
    scaled(first, factor, 0);
    scaled(first + 1, factor, shift);
    scaled(first + 2, factor, shift);
    tokens.at(first + 6) = std::to_string(std::stoi(tokens[first + 6]) * factor);
    tokens.at(first + 7) = std::to_string(std::stoi(tokens[first + 7]) * factor);
  }
  std::string out = tokens[0];
  for (size_t k = 1; k < tokens.size(); ++k) out += "_" + tokens[k];
  return out;
}

const cv::Size kSparseFrame(2000, 1500);

// The rig of a seed at 2000 x 1500, made once per seed.
const halvo_test::Rig& sparseRig(unsigned seed = kSeed) {
  static std::map<unsigned, halvo_test::Rig> made;
  auto found = made.find(seed);
  if (found == made.end()) {
    found = made.emplace(seed, halvo_test::makeRig(seed, 7, kSparseFrame)).first;
  }
  return found->second;
}

// Six JPEG photos of the sparse-texture scene (sky, sand, a few rocks) taken
// with the sparse rig of a seed at 2000 x 1500, or the same photos enlarged
// `factor` times; made once per build from one render.
std::string sparsePhotos(int factor, unsigned seed = kSeed) {
  const std::string name = halvo_test::fixtureName(
      "calib/sparse", {std::to_string(seed), "7", "2000x1500", "x" + std::to_string(factor)},
      ".d");
  const std::string rendered = factor == 1 ? std::string() : sparsePhotos(1, seed);
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    const std::vector<cv::Mat> images =
        factor == 1 ? halvo_test::renderRig(sparseRig(seed), halvo_test::sparseScene())
                    : std::vector<cv::Mat>();
    for (int i = 0; i < 6; ++i) {
      cv::Mat photo = factor == 1 ? images[i] : cv::imread(lensFile(rendered, i, ".jpg"));
      if (photo.empty()) return false;
      if (factor != 1) cv::resize(photo, photo, photo.size() * factor, 0, 0, cv::INTER_CUBIC);
      if (!cv::imwrite(lensFile(path, i, ".jpg"), photo, {cv::IMWRITE_JPEG_QUALITY, 95})) {
        return false;
      }
    }
    return true;
  });
}

// Each lens of an offset within 0.3 degrees of the truth, its circle within
// 2 px per 2000 px of width.
void expectSparseTruth(const std::string& offset, const std::string& truth, int factor) {
  SCOPED_TRACE(offset);
  ASSERT_EQ(tokenCount(offset), 56);
  const auto differences = halvo_test::compareOffsets(offset, enlargedOffset(truth, factor));
  ASSERT_EQ(differences.size(), 6u);
  const double pixels = 2.0 * factor;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(differences[i].degrees(), 0.3);
    EXPECT_LT(std::abs(differences[i].centre.x), pixels);
    EXPECT_LT(std::abs(differences[i].centre.y), pixels);
    EXPECT_LT(std::abs(differences[i].radius), pixels);
  }
}

// Outdoor scenes have little texture: a hundred to a few hundred features per
// lens and a few dozen matches per neighbour pair, nearly all of them
// agreeing. Such a calibration is good and must be kept, on every rig and at
// any photo size.
TEST(CalibratedSparseJob, FewFeaturesThatAgreeCalibrateTheRig) {
  const std::pair<unsigned, int> rigs[] = {{kSeed, 1}, {kSeed, 2}, {5, 1}};
  for (const auto& [seed, factor] : rigs) {
    const cv::Size frame = kSparseFrame * factor;
    SCOPED_TRACE("rig " + std::to_string(seed) + ", " + std::to_string(frame.width) + "x" +
                 std::to_string(frame.height));
    const std::string photos = sparsePhotos(factor, seed);
    ASSERT_FALSE(photos.empty());
    ScratchDir dir("calibjob-sparse");
    Job job;
    job.files = files(photos, ".jpg");
    job.calibration = kCalibration;
    job.size = cv::Size(256, 128);
    job.dst = dir.file("pano.jpg");
    const auto result = run(job, dir.file("job.xml"));
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(fs::exists(job.dst));
    expectSparseTruth(printed(result.output, "got pano offset"), sparseRig(seed).truth, factor);
  }
}

// The sparse photos of a rig spoilt one way, made once per build: lens 3 out
// of focus (Gaussian blur, sigma 10 px), every photo black but for a strip
// down its middle, 30 % of its width (few matches, bunched along one line),
// or every photo a stop under (half of each value: a dim scene, low
// contrast).
std::string spoiltSparsePhotos(const std::string& how, unsigned seed = kSeed) {
  const std::string sharp = sparsePhotos(1, seed);
  const std::string name = halvo_test::fixtureName("calib/sparse-" + how, {sharp}, ".d");
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    for (int i = 0; i < 6; ++i) {
      cv::Mat photo = cv::imread(lensFile(sharp, i, ".jpg"));
      if (photo.empty()) return false;
      if (how == "blurred" && i == 3) cv::GaussianBlur(photo, photo, cv::Size(), 10.0);
      if (how == "strip") {
        const int kept = photo.cols * 3 / 10;
        const int from = (photo.cols - kept) / 2;
        photo(cv::Rect(0, 0, from, photo.rows)).setTo(cv::Scalar::all(0));
        photo(cv::Rect(from + kept, 0, photo.cols - from - kept, photo.rows)).setTo(cv::Scalar::all(0));
      }
      if (how == "underexposed") photo.convertTo(photo, -1, 0.5);
      if (!cv::imwrite(lensFile(path, i, ".jpg"), photo, {cv::IMWRITE_JPEG_QUALITY, 95})) {
        return false;
      }
    }
    return true;
  });
}

// Matches that cannot pin the rig down: the job either refuses the
// calibration, naming the lens or pair at fault, or its result is as good
// as a sharp rig's. Never a wrong result with exit 0, on any rig.
TEST(CalibratedSparseJob, WeakMatchesAreRefusedOrCalibrated) {
  struct Row {
    const char* how;
    std::string error;  // regular expression for the first ERROR
  };
  const std::string failed = "^calibration failed for the pano offset: ";
  const std::vector<Row> rows = {
      {"blurred", failed + "(lens 3|lenses 3 and|lenses [0-5] and 3)"},
      {"strip", failed + "(lens [1-5]|lenses [0-5] and [0-5])"},
  };
  for (const Row& row : rows) {
    for (const unsigned seed : {kSeed, 5u}) {
      SCOPED_TRACE(std::string(row.how) + ", rig " + std::to_string(seed));
      const std::string photos = spoiltSparsePhotos(row.how, seed);
      ASSERT_FALSE(photos.empty());
      ScratchDir dir("calibjob-weak");
      Job job;
      job.files = files(photos, ".jpg");
      job.calibration = kCalibration;
      job.size = cv::Size(256, 128);
      job.dst = dir.file("pano.jpg");
      const auto result = run(job, dir.file("job.xml"));
      if (result.exitStatus == 0) {
        const std::string offset = printed(result.output, "got pano offset");
        const auto differences = halvo_test::compareOffsets(offset, sparseRig(seed).truth);
        ASSERT_EQ(differences.size(), 6u) << result.output;
        for (int i = 0; i < 6; ++i) EXPECT_LT(differences[i].degrees(), 0.3) << i;
        continue;
      }
      EXPECT_EQ(result.exitStatus, 255) << result.output;
      EXPECT_FALSE(fs::exists(job.dst));
      const auto errors = logTexts(result.output, "ERROR");
      ASSERT_FALSE(errors.empty()) << result.output;
      EXPECT_TRUE(std::regex_search(errors.front(), std::regex(row.error))) << result.output;
    }
  }
}

// Agreeing matches of each ring-neighbour pair, from the job's pair lines.
std::vector<int> neighbourAgreement(const std::string& output) {
  static const std::regex pairLine("^lenses ([0-5]) and ([0-5]): [0-9]+ matches, ([0-9]+) agree");
  std::vector<int> out;
  for (const std::string& line : logTexts(output, "INFO")) {
    std::smatch m;
    if (!std::regex_search(line, m, pairLine)) continue;
    const int gap = std::stoi(m[2]) - std::stoi(m[1]);
    if (gap == 1 || gap == 5) out.push_back(std::stoi(m[3]));
  }
  return out;
}

// A dim scene of little texture: at SIFT's default contrast threshold a few
// dozen features per lens and 14 to 24 agreeing matches per neighbour pair,
// too few to fix the rig. The views short of features are detected again
// at a lower threshold: every neighbour pair then has dozens that agree, and
// the rig comes out as from the bright photos, or is refused.
TEST(CalibratedSparseJob, DimPhotosFindEnoughMatches) {
  const std::string photos = spoiltSparsePhotos("underexposed");
  ASSERT_FALSE(photos.empty());
  ScratchDir dir("calibjob-dim");
  Job job;
  job.files = files(photos, ".jpg");
  job.calibration = kCalibration;
  job.size = cv::Size(256, 128);
  job.dst = dir.file("pano.jpg");
  const auto result = run(job, dir.file("job.xml"));
  const std::vector<int> agree = neighbourAgreement(result.output);
  ASSERT_EQ(agree.size(), 6u) << result.output;
  EXPECT_GE(*std::min_element(agree.begin(), agree.end()), 50) << result.output;
  if (result.exitStatus == 0) {
    expectSparseTruth(printed(result.output, "got pano offset"), sparseRig().truth, 1);
  } else {
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    EXPECT_FALSE(fs::exists(job.dst));
    EXPECT_EQ(result.output.find("got pano offset"), std::string::npos);
  }
}

// Text matched literally inside a regular expression.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Calibrations that fail, or whose result does not fit the photos, end the
// job before stitching with an ERROR that names the lens or pair, its file
// and the reason.
TEST(CalibratedJob, FailuresEndWithoutOutput) {
  const std::string photos = rigPhotos();
  const std::string small = smallCirclePhotos();
  ASSERT_FALSE(small.empty());
  const std::string sparseSmall = sparseSmallCirclePhotos();
  ASSERT_FALSE(sparseSmall.empty());
  ScratchDir dir("calibjob-fail");
  std::vector<std::string> black, white, square, noise, sameNoise, filled;
  std::vector<std::string> capped = files(photos, ".png");
  for (int i = 0; i < 6; ++i) {
    const std::string index = std::to_string(i);
    black.push_back(dir.file("black_" + index + ".png"));
    cv::imwrite(black.back(), cv::Mat::zeros(kFrame, CV_8UC3));
    white.push_back(dir.file("white_" + index + ".png"));
    cv::imwrite(white.back(), cv::Mat(kFrame, CV_8UC3, cv::Scalar::all(255)));
    square.push_back(dir.file("square_" + index + ".png"));
    cv::imwrite(square.back(), cv::Mat(600, 600, CV_8UC3, cv::Scalar(0, 90, 180)));
    noise.push_back(dir.file("noise_" + index + ".png"));
    cv::Mat random(kFrame, CV_8UC3);
    cv::RNG(100 + i).fill(random, cv::RNG::UNIFORM, 0, 256);
    cv::imwrite(noise.back(), random);
    // The first noise photo once per lens: every pair agrees on a rotation.
    sameNoise.push_back(dir.file("same_" + index + ".png"));
    fs::copy_file(noise.front(), sameNoise.back());
    // Photos without a lens circle: the middle of each render, enlarged to
    // fill the frame.
    filled.push_back(dir.file("filled_" + index + ".png"));
    cv::Mat middle;
    cv::resize(cv::imread(lensFile(photos, i, ".png"))(cv::Rect(80, 60, 480, 360)), middle, kFrame,
               0, 0, cv::INTER_CUBIC);
    cv::imwrite(filled.back(), middle);
  }
  capped[3] = black[3];
  std::vector<std::string> unreadable = files(photos, ".png");
  unreadable[2] = dir.file("nowhere.png");
  std::vector<std::string> firstMissing = files(photos, ".png");
  firstMissing[0] = dir.file("nowhere.png");
  std::vector<std::string> raws = files(rigDngs(), ".dng");
  raws[4] = dir.file("jpeg.dng");
  cv::imwrite(dir.file("jpeg.jpg"), cv::Mat(kFrame, CV_8UC3, cv::Scalar(0, 90, 180)));
  fs::rename(dir.file("jpeg.jpg"), raws[4]);

  // The rig's photos in another order: lens k gets photo order[k].
  const auto ordered = [&](std::vector<int> order) {
    std::vector<std::string> out;
    for (int k : order) out.push_back(lensFile(photos, k, ".png"));
    return out;
  };
  const std::string photo = literal(photos + "/lens_");

  struct Row {
    const char* name;
    std::string type;
    std::vector<std::string> files;
    std::string calibration;
    std::string error;  // regular expression for the start of one ERROR
    int status = 255;   // 254: refused before any work, with that ERROR alone
    int lensCount = 0;
  };
  const std::string failed = "calibration failed for the pano offset: ";
  // The lens whose circle the adjustment moved most, then its file.
  const auto movedCircle = [&](const std::string& radii, const std::string& file) {
    return failed + "lens ([0-5]): (the adjusted circle's radius is " + radii +
           " px, expected about 3[0-9][0-9]\\.[0-9] px \\(a lens of another type or circle "
           "size\\?\\)|the adjustment moved the circle's centre by .*); lens \\1 is " + file +
           "\\1\\.png$";
  };
  const std::vector<Row> rows = {
      {"black", "image", black, kCalibration,
       failed + "lens 0: 0 features in its photo, at least [0-9]+ needed \\(blank or featureless "
                "photo\\?\\); lens 0 is " + literal(black[0]) + "$"},
      {"white", "image", white, kCalibration,
       failed + "lens 0: [0-9]+ features in its photo, at least [0-9]+ needed \\(blank or "
                "featureless photo\\?\\); lens 0 is " + literal(white[0]) + "$"},
      {"lens 3 capped", "image", capped, kCalibration,
       failed + "lens 3: 0 features in its photo.*; lens 3 is " + literal(black[3]) + "$"},
      {"noise", "image", noise, kCalibration,
       failed + "lenses 0 and 1: [0-9]+ of [0-9]+ matches agree on one rotation, at least [0-9]+ "
                "needed .*; lens 0 is " + literal(noise[0]) + ", lens 1 is " + literal(noise[1]) +
           "$"},
      {"one noise photo six times", "image", sameNoise, kCalibration,
       movedCircle("[0-9]{4,}\\.[0-9]", literal(dir.file("same_")))},
      {"another lens type with smaller circles", "image", files(small, ".png"), kCalibration,
       movedCircle("2[0-9][0-9]\\.[0-9]", literal(small + "/lens_"))},
      // Its neighbours agree on few matches (12 to 30): the pair or the circle
      // is named, whichever the run shows first.
      {"another lens type with smaller circles, sparse scene", "image",
       files(sparseSmall, ".png"), kCalibration,
       "(?:" + movedCircle("2[0-9][0-9]\\.[0-9]", literal(sparseSmall + "/lens_")) + "|" + failed +
           "lenses ([0-5]) and ([0-5]): [0-9]+ of [0-9]+ matches agree on one rotation, .*; lens "
           "\\3 is " + literal(sparseSmall + "/lens_") + "\\3\\.png, lens \\4 is " +
           literal(sparseSmall + "/lens_") + "\\4\\.png$)"},
      {"no lens circles", "image", filled, kCalibration,
       movedCircle("4[0-9][0-9]\\.[0-9]", literal(dir.file("filled_")))},
      {"unreadable", "image", unreadable, kCalibration,
       literal("cannot read input photo " + unreadable[2] + ": No such file or directory") + "$", 254},
      {"lens 0's photo missing", "image", firstMissing, kCalibration,
       literal("cannot read input photo " + firstMissing[0] + ": No such file or directory") + "$", 254},
      {"lensCount 5 with six photos", "image", files(photos, ".png"), kCalibration,
       literal("calibration: lensCount is 5, the first file group holds 6 files") + "$", 254, 5},
      // Each photo is fitted where it really looks; the ring shows which
      // lens is out of place.
      {"the photos of lenses 2 and 3 swapped", "image", ordered({0, 1, 3, 2, 4, 5}), kCalibration,
       failed + "lens 2: faces where lens 3 should \\(photos out of order, or one given "
                "twice\\?\\); lens 2 is " + photo + "3\\.png, lens 3 is " + photo + "2\\.png$"},
      {"the photos in reverse order", "image", ordered({5, 4, 3, 2, 1, 0}), kCalibration,
       failed + "lens 1: faces where lens 5 should, and so does every lens of the ring turned the "
                "other way \\(photos in reverse order, or a camera of the other lensVersion\\?\\); "
                "lens 1 is " + photo + "4\\.png, lens 5 is " + photo + "0\\.png$"},
      {"photos of the other lens arrangement", "image", files(photos, ".png"),
       "<calibration lensVersion=\"6\" lensType=\"12\"/>",
       failed + "lens 1: faces where lens 5 should, and so does every lens .*; lens 1 is " + photo +
           "1\\.png, lens 5 is " + photo + "5\\.png$"},
      {"lens 2's photo given as lens 3's too", "image", ordered({0, 1, 2, 2, 4, 5}), kCalibration,
       failed + "lens 3: faces the same way as lens 2, [0-9]+ degrees from where it should "
                "\\(one photo given twice\\?\\); lens 3 is " + photo + "2\\.png, lens 2 is " +
           photo + "2\\.png$"},
      {"shuffled photos", "image", ordered({0, 3, 1, 5, 2, 4}), kCalibration,
       failed + "lens ([1-5]): faces .*\\(photos out of order.*\\); lens \\1 is " + photo +
           "[0-5]\\.png"},
      {"JPEG under a DNG's name", "raw", raws, kCalibration,
       literal("cannot read raw photo " + raws[4] + ": not a TIFF"), 254},
      {"square", "image", square,
       "<calibration lensVersion=\"7\" useDefaultCircle=\"true\"/>",
       literal("calibration: no image circle for lens 0 (600x600)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job job;
    job.type = row.type;
    job.files = row.files;
    job.calibration = row.calibration;
    job.lensCount = row.lensCount;
    job.size = cv::Size(256, 128);
    job.dst = dir.file(std::string(row.name) +
                       (row.type == "video" ? ".mp4" : row.type == "raw" ? ".dng" : ".jpg"));
    const auto result = run(job, dir.file("job.xml"));
    EXPECT_EQ(result.exitStatus, row.status) << result.output;
    EXPECT_FALSE(fs::exists(job.dst));
    // A calibration takes its first group whole: no file of it is "ignored".
    EXPECT_EQ(result.output.find("beyond lensCount"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("got pano offset"), std::string::npos) << result.output;
    const auto errors = logTexts(result.output, "ERROR");
    const std::regex expected("^" + row.error);
    bool named = false;
    for (const auto& error : errors) named = named || std::regex_search(error, expected);
    EXPECT_TRUE(named) << row.error << "\n" << result.output;
    ASSERT_FALSE(errors.empty());
    // One ERROR, the cause's; a refused result keeps the line tools look for,
    // as a WARNING.
    EXPECT_EQ(errors.size(), 1u) << result.output;
    if (row.status == 254) {
      EXPECT_EQ(result.output.find("start calibration"), std::string::npos) << result.output;
    } else {
      const auto warnings = logTexts(result.output, "WARNING");
      ASSERT_FALSE(warnings.empty()) << result.output;
      EXPECT_EQ(warnings.back(), "calibration failed: no offsets to stitch with");
    }
  }
}

// A video job's calibration takes one frame of each clip, in process.
TEST(CalibratedJob, VideoFramesAtTheCaptureTime) {
  const std::string clips = rigClips();
  ASSERT_FALSE(clips.empty());
  StitchParam param;
  param.input.type = InputParam::kVideo;
  auto group = std::make_shared<VideoFileGroup>();
  group->files = files(clips, ".mp4");
  param.input.groups.push_back(group);
  param.blend.calibration = true;
  param.blend.lensVersion = 7;
  param.blend.captureTime = 500;
  Stitching job(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  job.calibrate(param);
  ::testing::internal::GetCapturedStderr();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(param.blend.calibration) << output;
  const auto plain = halvo_test::plainLines(output);
  for (const auto& path : group->files) {
    const std::string line = "get captured image:" + path + "; time:500ms";
    EXPECT_EQ(std::count(plain.begin(), plain.end(), line), 1) << output;
  }
  EXPECT_EQ(printed(output, "got pano offset"), param.blend.offset.pano);
  expectNearTruth(param.blend.offset.pano);
}

}  // namespace
