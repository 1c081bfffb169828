// The stereo eyes' alignment to the panorama string on the rig fixture's
// fisheyes, its renders and face directions, and its face tasks.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "Dewarp.h"
#include "Offset.h"
#include "RigFixture.h"
#include "Stitcher/FaceTasks.h"
#include "Stitcher/StitchManager.h"

namespace {

namespace fs = std::filesystem;
using vlq::StitchManager;

#ifdef __SANITIZE_THREAD__
// OpenCV's loops run on TBB workers that ThreadSanitizer cannot see synchronise
// (uninstrumented), so every AKAZE buffer they touch is reported as a race.
// Here they run on the calling thread instead: what is checked is our own
// tasks, their buffers and their waits.
const bool kOpenCvSerial = [] {
  // Runs while the globals are initialised, so the setting is in place before a test body starts
  // an OpenCV loop.
  cv::setNumThreads(0);
  return true;
}();
#endif

// Built on the first call and shared by the tests below, which copy its offset string before
// passing it on for rewriting.
const halvo_test::Rig& rig() {
  static const halvo_test::Rig made = halvo_test::makeRig(31);
  return made;
}

const cv::Mat& scene() {
  static const cv::Mat made = halvo_test::rigScene();
  return made;
}

// Copying this vector copies only cv::Mat headers, which still share their pixels. A test may
// replace elements of its copy, but writing into the pixels would change the images for later
// tests.
const std::vector<cv::Mat>& rigImages() {
  static const std::vector<cv::Mat> made = halvo_test::renderRig(rig(), scene());
  return made;
}

// The two streams are kept apart because the tests check which one a message goes to.
struct Logs {
  std::string out;
  std::string err;
};

// Google Test allows one capture per stream at a time, so calls must not be nested, and the body
// has to return normally for both captures to be closed.
Logs captured(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  Logs logs;
  logs.err = ::testing::internal::GetCapturedStderr();
  logs.out = ::testing::internal::GetCapturedStdout();
  return logs;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping hits count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every lens rotation L of `offset` replaced by L * g, L = Ry(pitch + 90)
// Rz(yaw) Rx(roll); the rest of the string as it was.
std::string rotatedLenses(const std::string& offset, const Eigen::Matrix3d& g) {
  std::vector<std::string> tokens = vlq::Offset::split(offset);
  const double k = M_PI / 180;
  for (int lens = 0; lens < 6; ++lens) {
    // Skips the lens count and nine tokens per earlier lens: lens 2 starts at token 19, with its
    // angles at 22 to 24.
    const size_t base = 9 * lens + 1;
    const double yaw = std::stod(tokens[base + 3]);
    const double pitch = std::stod(tokens[base + 4]);
    const double roll = std::stod(tokens[base + 5]);
    const Eigen::Matrix3d l = (Eigen::AngleAxisd((pitch + 90) * k, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(yaw * k, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(roll * k, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    // eulerAngles(1, 2, 0) returns the angles about Y, Z and X in that order, matching the product
    // above; dividing by k turns them into degrees.
    const Eigen::Vector3d a = (l * g).eulerAngles(1, 2, 0) / k;
    // Back to the string's order of yaw, pitch, roll, with the 90 degrees added to pitch taken off
    // again. The triple may differ from the one read even for a tiny turn, so results are compared
    // as rotations.
    const double values[3] = {a[1], a[0] - 90, a[2]};
    for (int v = 0; v < 3; ++v) {
      char text[32];
      std::snprintf(text, sizeof(text), "%0.3f", values[v]);
      tokens[base + 3 + v] = text;
    }
  }
  std::string out = tokens[0];
  for (size_t i = 1; i < tokens.size(); ++i) out += "_" + tokens[i];
  return out;
}

double largestTurn(const std::string& a, const std::string& b) {
  const auto differences = halvo_test::compareOffsets(a, b);
  // Without this check an empty comparison would return 0 and pass every upper bound set by the
  // callers.
  EXPECT_EQ(differences.size(), 6u);
  double largest = 0;
  for (const auto& d : differences) largest = std::max(largest, d.degrees());
  return largest;
}

// Circles, sizes, lens types and version are written back as they were.
void expectSameLensesApartFromAngles(const std::string& aligned, const std::string& before) {
  const auto a = vlq::Offset::split(aligned);
  const auto b = vlq::Offset::split(before);
  ASSERT_EQ(a.size(), b.size()) << aligned;
  for (size_t i = 0; i < a.size(); ++i) {
    // Fields 3 to 5 are the angles: token 4 gives field 3 and token 6 gives field 5. For token 0
    // the unsigned subtraction wraps around, but the i == 0 test below settles that case first.
    const size_t field = (i - 1) % 9;
    if (i == 0 || i + 1 == a.size() || field < 3 || field > 5) {
      EXPECT_EQ(a[i], b[i]) << "token " << i;
    }
  }
}

TEST(StereoAlignRig, EyesEqualToThePanoramaKeepItsRotations) {
  std::vector<cv::Mat> images = rigImages();
  std::string pano = rig().truth;
  std::string left = pano, right = pano;
  const Logs logs = captured([&] { StitchManager::alignOffset(images, pano, left, right); });
  // The panorama string is the reference that the eyes are fitted to, so it must come back
  // unchanged.
  EXPECT_EQ(pano, rig().truth);
  for (const std::string* eye : {&left, &right}) {
    // Equality would be too strict: the fit works on matched image points and its angles are
    // rounded to three decimals.
    EXPECT_LT(largestTurn(*eye, pano), 0.05) << *eye;
    expectSameLensesApartFromAngles(*eye, pano);
  }
  // One solver table per eye on standard output, none of its lines a
  // progress line; the new strings through glog on standard error.
  EXPECT_EQ(occurrences(logs.out, "iter      cost"), 2u) << logs.out;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const std::string& line : lines(logs.out)) EXPECT_NE(line.rfind("progress ", 0), 0u);
  EXPECT_EQ(occurrences(logs.err, "align offset:6_"), 2u) << logs.err;
  EXPECT_EQ(logs.out.find("align offset:"), std::string::npos);
  EXPECT_EQ(logs.out.find("ERROR"), std::string::npos) << logs.out;
}

TEST(StereoAlignRig, TurnedEyesAreTurnedBack) {
  std::vector<cv::Mat> images = rigImages();
  const double k = M_PI / 180;
  // Turns of 3 and 2 degrees about perpendicular axes combine to about sqrt(9 + 4) = 3.6 degrees.
  // As g stands on the right of each lens rotation, every lens is off by that same angle.
  const Eigen::Matrix3d g = (Eigen::AngleAxisd(3 * k, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(2 * k, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  std::string pano = rig().truth;
  const std::string turned = rotatedLenses(pano, g);
  // Confirms that the eyes really start off target; otherwise the 0.3 degree bounds below could
  // hold without any correction.
  ASSERT_GT(largestTurn(turned, pano), 3.5);
  std::string left = turned, right = turned;
  captured([&] { StitchManager::alignOffset(images, pano, left, right); });
  EXPECT_EQ(pano, rig().truth);
  EXPECT_LT(largestTurn(left, pano), 0.3) << left;
  EXPECT_LT(largestTurn(right, pano), 0.3) << right;
  expectSameLensesApartFromAngles(left, turned);
}

TEST(StereoAlignRig, UniformImagesGiveNoPairsAndKeepTheRotations) {
  // The six elements share one buffer of a single colour, which offers no corners to match.
  std::vector<cv::Mat> images(6, cv::Mat(480, 640, CV_8UC3, cv::Scalar(70, 110, 150)));
  std::string pano = rig().truth;
  const std::string turned = rotatedLenses(pano, Eigen::Matrix3d(Eigen::AngleAxisd(
                                                      0.05, Eigen::Vector3d::UnitZ())));
  // The eyes start about 2.9 degrees (0.05 rad) from the panorama, so keeping their rotations can
  // be told from snapping to the panorama's.
  std::string left = turned, right = turned;
  const Logs logs = captured([&] { StitchManager::alignOffset(images, pano, left, right); });
  EXPECT_EQ(pano, rig().truth);
  EXPECT_LT(largestTurn(left, turned), 0.01) << left;
  EXPECT_LT(largestTurn(right, turned), 0.01) << right;
  // Still fitted (with no pairs) and rewritten.
  EXPECT_EQ(occurrences(logs.err, "align offset:6_"), 2u) << logs.err;
}

TEST(StereoAlignRig, RefusedInputChangesNothing) {
  const std::vector<cv::Mat>& six = rigImages();
  std::vector<cv::Mat> smaller = six;
  // Assigning a new Mat replaces the header in this copy alone; the shared rig images keep their
  // pixels.
  smaller[4] = cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(9));
  std::vector<cv::Mat> grey = six;
  grey[2] = cv::Mat(480, 640, CV_8UC1, cv::Scalar::all(9));
  std::vector<cv::Mat> withEmpty = six;
  withEmpty[0] = cv::Mat();
  const std::string truth = rig().truth;
  const std::string turned = rotatedLenses(
      truth, Eigen::Matrix3d(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));

  // One refused call: its inputs and a piece of the message expected on standard output. The right
  // eye is the same usable string in each row.
  struct Row {
    const char* name;
    std::vector<cv::Mat> images;
    std::string pano;
    std::string left;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"five images", {six.begin(), six.end() - 1}, truth, turned, "5 images, 6 needed"},
      {"seven images", [&] { auto s = six; s.push_back(six[0]); return s; }(), truth, turned,
       "7 images, 6 needed"},
      {"sizes differ", smaller, truth, turned, "image 4 is 320x240, image 0 is 640x480"},
      {"grey image", grey, truth, turned, "image 2 is not an 8-bit colour image"},
      {"empty image", withEmpty, truth, turned, "image 0 is not an 8-bit colour image"},
      {"short panorama string", six, "6_300_320_240", turned, "render: offset not usable"},
      {"two-lens eye string", six, truth,
       "2_300_320_240_0_0_0_300_960_240_180_0_0_1280_480_12_7", "render: offset not usable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<cv::Mat> images = row.images;
    std::string pano = row.pano, left = row.left, right = turned;
    const Logs logs = captured([&] { StitchManager::alignOffset(images, pano, left, right); });
    EXPECT_EQ(pano, row.pano);
    EXPECT_EQ(left, row.left);
    // In the two-lens row only the left string is unusable, yet the right one must stay as well:
    // neither eye is rewritten when one is refused.
    EXPECT_EQ(right, turned);
    EXPECT_NE(logs.out.find(row.error), std::string::npos) << logs.out;
    EXPECT_NE(logs.out.find("[ERROR"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.err.find("align offset:"), std::string::npos) << logs.err;
  }
}

// PSNR over the rows within +-80 degrees of latitude.
double psnrWithinLatitude(const cv::Mat& a, const cv::Mat& b) {
  // Cuts 10 degrees at each pole, where a full-width panorama row covers very little of the sphere
  // and would weigh too much. For 512 rows the margin is 28, leaving 456 rows.
  const int margin = static_cast<int>(std::round(a.rows * 10.0 / 180.0));
  const cv::Rect band(0, margin, a.cols, a.rows - 2 * margin);
  return cv::PSNR(a(band), b(band));
}

TEST(StereoAlignRender, EveryWeightSetRendersTheScene) {
  std::vector<cv::Mat> images = rigImages();
  std::string truth = rig().truth;
  for (vlq::PANOTYPE type : {vlq::PANO_MONO, vlq::PANO_LEFT_EYE, vlq::PANO_RIGHT_EYE}) {
    SCOPED_TRACE(type);
    cv::Mat render;
    captured([&] { render = StitchManager::getImage(truth, images, 1024, 512, type); });
    // Size and type are asserted first because PSNR needs two images of the same size and type.
    ASSERT_EQ(render.size(), cv::Size(1024, 512));
    ASSERT_EQ(render.type(), CV_8UC3);
    EXPECT_GT(psnrWithinLatitude(render, scene()), 20.0);
  }
  // Another string gives another render.
  std::string turned = rotatedLenses(
      truth, Eigen::Matrix3d(Eigen::AngleAxisd(M_PI / 36, Eigen::Vector3d::UnitZ())));
  cv::Mat render;
  captured([&] { render = StitchManager::getImage(turned, images, 1024, 512, vlq::PANO_MONO); });
  // A 5 degree turn has to fall below 18 dB while the true string stays above 20, which shows that
  // the measure can tell a wrong offset from a right one.
  EXPECT_LT(psnrWithinLatitude(render, scene()), 18.0);

  std::vector<cv::Mat> five(images.begin(), images.end() - 1);
  std::string garbage = "not an offset";
  // Five images, an unreadable string and a zero width: three refusals, each with an empty image,
  // and three error lines in total.
  const Logs logs = captured([&] {
    EXPECT_TRUE(StitchManager::getImage(truth, five, 1024, 512, vlq::PANO_MONO).empty());
    EXPECT_TRUE(StitchManager::getImage(garbage, images, 1024, 512, vlq::PANO_MONO).empty());
    EXPECT_TRUE(StitchManager::getImage(truth, images, 0, 512, vlq::PANO_MONO).empty());
  });
  EXPECT_EQ(occurrences(logs.out, "[ERROR"), 3u) << logs.out;
}

TEST(StereoAlignFaces, FacePointsGiveCubeDirections) {
  // A coordinate c on a face of size 256 maps to 2 * c / 256 - 1, so (64, 192) becomes (-0.5,
  // 0.5), and the face decides which axes and signs these take. On CUBE_POS_X that gives (1, 0.5,
  // -0.5). A face number outside 0 to 5 gives the zero vector.
  struct Case {
    vlq::CUBETYPE face;
    cv::Point2f point;
    cv::Point3f direction;
  } cases[] = {
      {vlq::CUBE_POS_Y, {128, 128}, {0, 1, 0}},   {vlq::CUBE_POS_Y, {0, 0}, {-1, 1, 1}},
      {vlq::CUBE_NEG_X, {256, 256}, {-1, 1, -1}}, {vlq::CUBE_NEG_Z, {0, 0}, {-1, -1, -1}},
      {vlq::CUBE_NEG_Y, {64, 192}, {0.5f, -1, -0.5f}},
      {vlq::CUBE_POS_Z, {64, 192}, {-0.5f, -0.5f, 1}},
      {vlq::CUBE_POS_X, {64, 192}, {1, 0.5f, -0.5f}},
      {static_cast<vlq::CUBETYPE>(6), {64, 192}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<cv::Point2f> points{c.point};
    const auto out = StitchManager::cubePoints2SpherePoints(points, 256, c.face);
    ASSERT_EQ(out.size(), 1u);
    // Exact comparison works because halves and ones have exact float values.
    EXPECT_EQ(out[0], c.direction) << "face " << c.face << " " << c.point;
  }
  std::vector<cv::Point2f> none;
  EXPECT_TRUE(StitchManager::cubePoints2SpherePoints(none, 256, vlq::CUBE_POS_Y).empty());
}

// A matched face point must map back to the direction its pixel was cut
// from: the face's direction, as a panorama pixel, is the face map's entry.
TEST(StereoAlignFaces, DirectionsAgreeWithTheFaceMaps) {
  const int n = 256, width = 1024, height = 512;
  std::vector<cv::Point2f> points;
  // Gives 49 points, rows 5 to 227 by columns 3 to 249. Row and column differ at each of them, so
  // swapped axes would show.
  for (int i = 5; i < n; i += 37) {
    for (int j = 3; j < n; j += 41) points.emplace_back(static_cast<float>(j), static_cast<float>(i));
  }
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    const auto face = static_cast<vlq::CUBETYPE>(f);
    std::unique_ptr<float[]> map(
        vlq::Dewarp::getMapCube(width, height, n, face, vlq::MAPTYPE_NORMALIZED, nullptr));
    const auto directions = StitchManager::cubePoints2SpherePoints(points, n, face);
    ASSERT_EQ(directions.size(), points.size());
    for (size_t p = 0; p < points.size(); ++p) {
      // A cube direction reaches from length 1 at the face centre to sqrt(3) at a corner; acos
      // below needs the z of a unit vector.
      const cv::Point3f d = directions[p] / cv::norm(directions[p]);
      const double longitude = std::atan2(d.y, d.x);
      // Longitude runs against x: pi / 2 lands on column 768 and -pi / 2 on 256. The remainder
      // folds values past the right edge back into the panorama.
      const double x = std::fmod((longitude / (-2 * M_PI) + 1) * width + width, width);
      // z = 1 is row 0, z = 0 the middle row 256, and z = -1 the bottom edge 512.
      const double y = std::acos(d.z) * height / M_PI;
      // The map holds x and y side by side, row by row: point (3, 5) starts at (5 * 256 + 3) * 2 =
      // 2566.
      const size_t at = (static_cast<size_t>(points[p].y) * n + static_cast<size_t>(points[p].x)) * 2;
      const double dx = std::abs(x - map[at]);
      // Columns wrap at the seam: 1023.999 and 0.001 are 0.002 apart, not 1023.998. Rows do not
      // wrap, so y is compared directly.
      EXPECT_LT(std::min(dx, width - dx), 0.01) << points[p];
      EXPECT_NEAR(y, map[at + 1], 0.01) << points[p];
    }
  }
}

// Restores the working folder on the way out.
class WorkingFolder {
 public:
  // The old folder is stored before the body changes it. The working folder belongs to the whole
  // process, so no other thread may depend on relative paths meanwhile.
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  // Runs on an exception or an early return from a failed assertion too, so later tests start in
  // the old folder.
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(StereoAlignFaces, CubeImageIsWrittenToItsFixedPath) {
  const fs::path scratch =
      fs::temp_directory_path() / ("halvo-cube-" + std::to_string(::getpid()));
  // A leftover folder could already contain "test", and the first call below needs it to be
  // missing.
  fs::remove_all(scratch);
  std::vector<cv::Mat> images = rigImages();
  std::string truth = rig().truth;
  const int size = 128;
  {
    // The inner scope leaves the scratch folder before it is deleted further down.
    WorkingFolder folder(scratch);
    // Without its folder the file cannot be written.
    const Logs missing = captured([&] { StitchManager().getCubeImage(truth, images, size); });
    EXPECT_FALSE(fs::exists("test/cubeImageRight.jpg"));
    EXPECT_NE(missing.out.find("[ERROR"), std::string::npos) << missing.out;

    fs::create_directory("test");
    const Logs logs = captured([&] { StitchManager().getCubeImage(truth, images, size); });
    EXPECT_EQ(logs.out.find("[ERROR"), std::string::npos) << logs.out;
  }
  // imread returns an empty image when the file is missing, which the size assertion reports.
  // Deleting the folder before that assertion cleans up even if it fails.
  const cv::Mat layout = cv::imread((scratch / "test/cubeImageRight.jpg").string());
  fs::remove_all(scratch);
  ASSERT_EQ(layout.size(), cv::Size(3 * size, 2 * size));
  // Faces 0 1 2 over 3 4 5, each the scene's face.
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    std::unique_ptr<float[]> map(vlq::Dewarp::getMapCube(
        scene().cols, scene().rows, size, static_cast<vlq::CUBETYPE>(f), vlq::MAPTYPE_PIXEL,
        nullptr));
    // Owns the pixels that the cv::Mat in the comparison merely wraps, so it has to outlive that
    // comparison.
    std::unique_ptr<unsigned char[]> expected(vlq::Dewarp::getImage(
        scene().data, map.get(), scene().cols, scene().rows, size, size, 3));
    // Face 4 sits in column 4 % 3 = 1 and row 4 / 3 = 1, so its corner is at (128, 128).
    const cv::Mat face = layout(cv::Rect((f % 3) * size, (f / 3) * size, size, size));
    // JPEG compression and resampling both change pixel values, so the faces are compared by PSNR
    // and not byte by byte.
    EXPECT_GT(cv::PSNR(face, cv::Mat(size, size, CV_8UC3, expected.get())), 20.0);
  }
}

TEST(StereoAlignFaces, AFailingTaskIsCaughtAndTheOthersFinish) {
  // Atomic because the tasks may run at the same time. The vector has no such protection: it
  // relies on the second callback being called one face at a time.
  std::atomic<int> ran{0};
  std::vector<int> after;
  bool succeeded = true;
  const Logs logs = captured([&] {
    succeeded = vlq::runFaceTasks(
        "matching", 6,
        [&](int f) {
          if (f == 2) throw std::runtime_error("no memory");
          // An int carries no message, so it takes the path for unknown exceptions, unlike the
          // runtime_error of face 2.
          if (f == 4) throw 7;
          ++ran;
        },
        [&](int f) { after.push_back(f); });
  });
  EXPECT_FALSE(succeeded);
  // Faces 0, 1, 3 and 5 reach the increment; 2 and 4 throw before it.
  EXPECT_EQ(ran, 4);
  // The second callback runs for the failed faces too, and in face order.
  EXPECT_EQ(after, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_NE(logs.out.find("align offset: matching of face 2 failed: no memory"), std::string::npos)
      << logs.out;
  EXPECT_NE(logs.out.find("align offset: matching of face 4 failed with an unknown exception"),
            std::string::npos)
      << logs.out;

  ran = 0;
  EXPECT_TRUE(vlq::runFaceTasks("cutting", 6, [&](int) { ++ran; }, [](int) {}));
  EXPECT_EQ(ran, 6);
}

}  // namespace
