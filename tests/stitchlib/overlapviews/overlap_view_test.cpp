// Matched points through rectilinear overlap views on the rig fixture: the
// fisheyes are rendered from the true rig, so a pair found between two lenses
// must name one direction under the true records.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "RigFixture.h"
#include "Stitcher/CalculateParams.h"
#include "Stitcher/StitchManager.h"

namespace {

using vlq::CalculateParams;
using vlq::StitchManager;
using Lists = std::vector<std::vector<cv::Point2f>>;

// The three lists share one index, the lens number: image, lens record and angles of lens k all
// stand at k.
struct OverlapRig {
  std::vector<cv::Mat> grey;
  std::vector<vlq::_LenParam> lenses;
  std::vector<vlq::_Euler> eulers;
};

// Rendered on first use and shared by the tests as const. The records are read from the same true
// parameters that the images were rendered with, so an angle between matched points is the
// matcher's error and not one of calibration.
const OverlapRig& rig() {
  static const OverlapRig made = [] {
    OverlapRig out;
    const halvo_test::Rig rig = halvo_test::makeRig(31);
    for (const cv::Mat& image : halvo_test::renderRig(rig, halvo_test::rigScene())) {
      cv::Mat grey;
      // The matcher takes one-channel images; a colour image is one of the refused inputs tested
      // below.
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      out.grey.push_back(grey);
    }
    vlq::Dewarp records;
    records.setOffset(rig.truth);
    out.lenses = records.lensParams();
    out.eulers = records.eulers();
    return out;
  }();
  return made;
}

// 6.4 px per degree: the matcher's 3 px homography tolerance stays under
// half a degree.
constexpr float kViewFov = 40.0f;

// Panorama direction of lens k's axis.
cv::Vec3f axis(int lens) {
  // The nine floats are a row-major 3 x 3 matrix, and its last row is used as the axis in panorama
  // coordinates.
  float m[9];
  vlq::Dewarp::lensRotation(rig().eulers[lens], m);
  return {m[6], m[7], m[8]};
}

// A 256 x 256 view of two lenses looking along `direction`.
vlq::_MatchCamera view(int first, int second, cv::Vec3f direction, float fov) {
  // The first basis vector points against the viewing direction. For direction (1, 0, 0) the three
  // become (-1, 0, 0), (0, -1, 0) and (0, 0, 1).
  const cv::Vec3f e0 = -cv::normalize(direction);
  // The helper must not be nearly parallel to e0, or the cross product would shrink towards zero
  // and lose its direction. Within about 26 degrees of the z axis, where |z| reaches 0.9, y is
  // used instead.
  const cv::Vec3f helper = std::abs(e0[2]) < 0.9f ? cv::Vec3f(0, 0, 1) : cv::Vec3f(0, 1, 0);
  const cv::Vec3f e1 = cv::normalize(helper.cross(e0));
  const cv::Vec3f e2 = e0.cross(e1);
  // Stored row by row, so e0, e1 and e2 are the columns of the matrix.
  const float P[9] = {e0[0], e1[0], e2[0], e0[1], e1[1], e2[1], e0[2], e1[2], e2[2]};
  vlq::_MatchCamera out;
  out.firstLens = first;
  out.secondLens = second;
  out.width = 256;
  out.height = 256;
  out.fov = fov;
  std::copy(P, P + 9, out.rotation);
  return out;
}

// Half way between the axes of two neighbours.
vlq::_MatchCamera viewBetween(int first, int second) {
  // Two vectors of equal length add up to one that halves the angle between them. view()
  // normalises the sum. Opposite axes would cancel out, so this suits neighbours only.
  return view(first, second, axis(first) + axis(second), kViewFov);
}

// The log is captured here, so callers must not have a capture running already: gtest allows one
// at a time.
std::string matchQuietly(StitchManager& manager, const std::vector<cv::Mat>& images) {
  testing::internal::CaptureStdout();
  manager.getMatchPoints(images);
  return testing::internal::GetCapturedStdout();
}

double degreesBetween(const cv::Point3f& a, const cv::Point3f& b) {
  const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
  // Rounding can push the cosine of two equal directions just above 1, where acos gives NaN; the
  // clamp turns that into 0 degrees.
  return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / M_PI;
}

TEST(OverlapViews, WithoutViewsNothingIsMatched) {
  StitchManager manager;
  manager.initMaps();
  const std::string log = matchQuietly(manager, rig().grey);
  EXPECT_NE(log.find("total num: 0\n"), std::string::npos) << log;
  EXPECT_TRUE(manager.matchedPointsA().empty());
  EXPECT_TRUE(manager.matchedPointsB().empty());
}

TEST(OverlapViews, PairsNameOneDirectionAndAccumulate) {
  StitchManager manager;
  // Lens 3 faces away from lens 0: its render is blank, the view finds
  // nothing but still gets its entry.
  manager.setOverlapViews(rig().lenses, rig().eulers,
                          {viewBetween(0, 1), view(0, 3, axis(0), kViewFov)});
  manager.initMaps();
  const std::string log = matchQuietly(manager, rig().grey);

  const Lists A = manager.matchedPointsA();
  const Lists B = manager.matchedPointsB();
  ASSERT_EQ(A.size(), 2u);
  ASSERT_EQ(B.size(), 2u);
  ASSERT_GE(A[0].size(), 9u);
  ASSERT_EQ(B[0].size(), A[0].size());
  EXPECT_TRUE(A[1].empty());
  EXPECT_TRUE(B[1].empty());
  // The line break ends the number, so a count of 25 isn't also satisfied by a logged 250.
  EXPECT_NE(log.find("total num: " + std::to_string(A[0].size()) + "\n"), std::string::npos)
      << log;

  // List A belongs to the view's first lens and list B to its second, so each is turned into
  // directions with that lens's own record.
  const auto dirA = CalculateParams::eyePoints2d2Points3d(A[0], rig().lenses[0], rig().eulers[0]);
  const auto dirB = CalculateParams::eyePoints2d2Points3d(B[0], rig().lenses[1], rig().eulers[1]);
  size_t close = 0;
  for (size_t j = 0; j < dirA.size(); ++j) {
    const double apart = degreesBetween(dirA[j], dirB[j]);
    EXPECT_LT(apart, 0.5) << A[0][j] << " / " << B[0][j];
    if (apart < 0.1) ++close;
  }
  // Whole-number arithmetic that rounds down: of 25 pairs, 22 have to be this close.
  EXPECT_GE(close, dirA.size() * 9 / 10) << "most pairs within a tenth of a degree";

  // A second run over the same images appends to the lists of each view instead of replacing them,
  // so the counts double while the number of views stays at two.
  matchQuietly(manager, rig().grey);
  const Lists A2 = manager.matchedPointsA();
  const Lists B2 = manager.matchedPointsB();
  ASSERT_EQ(A2.size(), 2u);
  EXPECT_EQ(A2[0].size(), 2 * A[0].size());
  EXPECT_EQ(B2[0].size(), 2 * B[0].size());
  EXPECT_TRUE(A2[1].empty());

  // Clearing removes the entries of the views too, not just the points in them.
  manager.clearMatchPoints();
  EXPECT_TRUE(manager.matchedPointsA().empty());
  EXPECT_TRUE(manager.matchedPointsB().empty());
}

TEST(OverlapViews, UnusableInputIsLoggedAndAddsNothing) {
  struct Case {
    const char* name;
    // Each case starts from a working setup and spoils one thing: the images, the view, or whether
    // initMaps is run.
    std::function<void(std::vector<cv::Mat>&, vlq::_MatchCamera&, bool&)> spoil;
    const char* logged;
  };
  const Case cases[] = {
      {"colour image",
       [](std::vector<cv::Mat>& images, vlq::_MatchCamera&, bool&) {
         // The result has another type, so cvtColor allocates new memory and the picture shared
         // with rig() stays as it was.
         cv::cvtColor(images[1], images[1], cv::COLOR_GRAY2BGR);
       },
       "overlap view 0: image of lens 1 is 640x480 with 3 channel(s)"},
      {"image of another size",
       [](std::vector<cv::Mat>& images, vlq::_MatchCamera&, bool&) {
         images[0] = images[0](cv::Rect(0, 0, 320, 240)).clone();
       },
       "overlap view 0: image of lens 0 is 320x240"},
      {"too few images",
       [](std::vector<cv::Mat>& images, vlq::_MatchCamera&, bool&) { images.resize(1); },
       "overlap view 0: no image for lens 1 (1 images)"},
      {"maps never built", [](std::vector<cv::Mat>&, vlq::_MatchCamera&, bool& init) { init = false; },
       "overlap view 0 has no maps"},
      {"lens without a record",
       [](std::vector<cv::Mat>&, vlq::_MatchCamera& view, bool&) { view.secondLens = 9; },
       "overlap view 0: lenses 0 and 9 need records, there are 6"},
      {"empty view",
       [](std::vector<cv::Mat>&, vlq::_MatchCamera& view, bool&) { view.height = 0; },
       "overlap view 0 has no maps (initMaps not run, or a view of 256x0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the headers only; the pixels are still those of rig(), so a case has to replace an
    // image and never write into it.
    std::vector<cv::Mat> images = rig().grey;
    vlq::_MatchCamera view = viewBetween(0, 1);
    bool init = true;
    c.spoil(images, view, init);
    StitchManager manager;
    manager.setOverlapViews(rig().lenses, rig().eulers, {view});
    // The capture begins before initMaps, so messages from building the maps count as well.
    testing::internal::CaptureStdout();
    if (init) manager.initMaps();
    manager.getMatchPoints(images);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("total num: 0\n"), std::string::npos) << log;
    // A refused view keeps its place with an empty list, so the lists still line up with the
    // views.
    ASSERT_EQ(manager.matchedPointsA().size(), 1u);
    EXPECT_TRUE(manager.matchedPointsA()[0].empty());
  }
}

// Views handed over with maps made elsewhere still need their lens records.
TEST(OverlapViews, ViewsWithMapsButNoRecordsAreRefused) {
  StitchManager source;
  source.setOverlapViews(rig().lenses, rig().eulers, {viewBetween(0, 1)});
  source.initMaps();
  StitchManager manager;
  // Only the records are absent here: the views arrive with finished maps and initMaps isn't run
  // on this manager, so the message must be about the records.
  manager.setOverlapViews({}, {}, source.overlapViews());
  const std::string log = matchQuietly(manager, rig().grey);
  EXPECT_NE(log.find("overlap view 0: lenses 0 and 1 need records, there are 0"),
            std::string::npos)
      << log;
  ASSERT_EQ(manager.matchedPointsA().size(), 1u);
  EXPECT_TRUE(manager.matchedPointsA()[0].empty());
}

TEST(OverlapViews, CopiedViewsKeepTheirMapsAfterTheManagerGoes) {
  std::vector<vlq::_MatchCamera> copies;
  {
    // The manager lives in this inner scope only, so the checks after it read maps that nothing
    // but the copies still owns.
    StitchManager manager;
    manager.setOverlapViews(rig().lenses, rig().eulers, {viewBetween(0, 1)});
    manager.initMaps();
    copies = manager.overlapViews();
    vlq::_MatchCamera another = copies[0];  // a third owner, gone first
    EXPECT_EQ(another.mapA.get(), copies[0].mapA.get());
  }
  const vlq::_MatchCamera& view = copies[0];
  ASSERT_TRUE(view.mapA && view.mapB);
  const int lens = view.firstLens;
  // Made directly from the same lens, size, field of view and rotation, as a reference for the map
  // that the copied view holds. The array form of unique_ptr frees it with delete[].
  std::unique_ptr<float[]> fresh(vlq::Dewarp::getMapRect(
      rig().lenses[lens], rig().eulers[lens], 640, 480, view.width, view.height, view.fov,
      view.rotation, 0.0f, vlq::MAPTYPE_PIXEL));
  // Each pixel has an x and a y: 256 * 256 * 2 = 131072 floats.
  const size_t floats = static_cast<size_t>(view.width) * view.height * 2;
  EXPECT_TRUE(std::equal(fresh.get(), fresh.get() + floats, view.mapA.get()));
}

}  // namespace
