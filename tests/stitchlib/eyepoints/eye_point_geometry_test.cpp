// Eye-point conversions against the lens model's own map builders, the pair
// filters and distances on pairs made through known view pixels, and the
// step search on exact pairs.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "Lens.h"
#include "Stitcher/CalculateParams.h"

namespace {

using vlq::CalculateParams;
using vlq::Dewarp;
using Points = CalculateParams::Points;
using Lists = CalculateParams::PointLists;

// Fields not set here are zero. With the default centre and radius the circle spans rows -60 to
// 540, so parts of it lie outside the 480 image rows.
vlq::_LenParam lensRecord(int type, float cx = 320.0f, float cy = 240.0f, float radius = 300.0f) {
  vlq::_LenParam p{};
  p.fov = static_cast<float>(vlq::Lens::getFov(type));
  p.cx = cx;
  p.cy = cy;
  p.radius = radius;
  p.width = 640;
  p.height = 480;
  p.lensType = type;
  p.panoWidth = 2048;
  p.panoHeight = 1024;
  p.circlesPerImage = 1;
  return p;
}

vlq::_Euler angles(float yaw, float pitch, float roll) {
  vlq::_Euler e{};
  e.yaw = yaw;
  e.pitch = pitch;
  e.roll = roll;
  return e;
}

// The lens axis in the frame that L Rz(extraYaw) takes into the lens.
cv::Vec3f lensAxis(const vlq::_Euler& euler, float extraYaw) {
  // The order matters: lensRotation fills m, then rotYaw turns it in place. The third row is the
  // direction that the matrix takes to the lens's own +z, which is its axis.
  float m[9];
  Dewarp::lensRotation(euler, m);
  Dewarp::rotYaw(extraYaw, m);
  return {m[6], m[7], m[8]};
}

// A view rotation whose view axis (-x) is the direction c.
std::array<float, 9> lookAt(cv::Vec3f c) {
  // The first basis vector points away from c, so that the view's -x maps to c. The input may have
  // any length except zero.
  const cv::Vec3f e0 = -cv::normalize(c);
  // The helper must not be parallel to e0, or the cross product vanishes and normalising it fails;
  // near the z axis the y axis takes over.
  const cv::Vec3f helper = std::abs(e0[2]) < 0.9f ? cv::Vec3f(0, 0, 1) : cv::Vec3f(0, 1, 0);
  const cv::Vec3f e1 = cv::normalize(helper.cross(e0));
  // This order of the cross product makes the basis right-handed, so the result is a rotation and
  // not a mirror image.
  const cv::Vec3f e2 = e0.cross(e1);
  // Listed row by row, which puts e0, e1 and e2 into the columns.
  return {e0[0], e1[0], e2[0], e0[1], e1[1], e2[1], e0[2], e1[2], e2[2]};
}

// Points on rings around the circle centre, the centre itself first.
Points eyeGrid(const vlq::_LenParam& lens, float maxRho) {
  // Gives 37 points: the centre and four rings of nine. The 0.3 pixel ring tests positions close
  // to the centre, and steps of 0.698 rad (about 40 degrees) go once around. Callers rely on index
  // 0 being the centre.
  Points out{{lens.cx, lens.cy}};
  for (float rho : {0.3f, 20.0f, maxRho * 0.5f, maxRho}) {
    for (int k = 0; k < 9; ++k) {
      const float phi = static_cast<float>(k) * 0.698f + 0.1f;
      out.emplace_back(lens.cx + rho * std::cos(phi), lens.cy + rho * std::sin(phi));
    }
  }
  return out;
}

// Every covered entry of a map on a grid of rows and columns `step` apart:
// the map pixel and the fisheye position it holds.
void coveredEntries(const float* map, int w, int h, cv::Point step, Points& pixels,
                    Points& positions) {
  for (int i = 0; i < h; i += step.y) {
    for (int k = 0; k < w; k += step.x) {
      const float* pair = map + (static_cast<size_t>(i) * w + k) * 2;
      // A pair of zeros marks a map pixel that the lens does not cover, so it has no position to
      // compare.
      if (pair[0] == 0.0f && pair[1] == 0.0f) continue;
      // Both lists grow together, so entry j of one belongs to entry j of the other. They are
      // appended to, not cleared.
      pixels.emplace_back(static_cast<float>(k), static_cast<float>(i));
      positions.emplace_back(pair[0], pair[1]);
    }
  }
}

float distance(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

// A lens type with its mounting. The extra yaw is applied on top of the Euler angles and has to
// reach both lensAxis and the conversion under test, or the view looks away from the lens.
struct LensCase {
  const char* name;
  int type;
  vlq::_Euler euler;
  float extraYaw;
};

const LensCase kLensCases[] = {
    {"type 10, level", 10, angles(0, 0, 0), 0},
    {"type 12, turned", 12, angles(30, -20, 10), 0},
    {"default type, steep, extra yaw", 3, angles(170, 80, -45), 180},
    {"type 13, extra yaw", 13, angles(-60, 15, 120), 60},
};

TEST(EyePointGeometry, RectViewRoundTripAndViewCentre) {
  for (const LensCase& c : kLensCases) {
    SCOPED_TRACE(c.name);
    const vlq::_LenParam lens = lensRecord(c.type);
    // Aiming the view along the lens axis keeps the whole grid in front of it, where the planar
    // projection is defined.
    const auto P = lookAt(lensAxis(c.euler, c.extraYaw));
    // Everything within about 60 degrees of the axis: w0 < 0 in the view.
    const Points eye = eyeGrid(lens, 170.0f);
    const Points rect = CalculateParams::eyePoints2RectPoints(eye, lens, c.euler, P.data(), 320,
                                                              240, 120.0f, c.extraYaw);
    ASSERT_EQ(rect.size(), eye.size());
    // P(0) < 0: the axis lies a fraction of a pixel off the circle centre.
    // P(0) > 0: pixels nearer the centre than P(0) all read as the axis.
    const double p0 = vlq::Lens::fov2Radius(0.0, c.type);
    if (p0 >= 0.0) {
      // The centre of a 320 x 240 view is (160, 120), half the size without a half-pixel shift.
      EXPECT_LT(distance(rect[0], {160.0f, 120.0f}), 0.01f) << "the lens axis is the view centre";
    }
    const Points back = CalculateParams::rectPoints2EyePoints(rect, lens, c.euler, P.data(), 320,
                                                              240, 120.0f, c.extraYaw);
    ASSERT_EQ(back.size(), eye.size());
    // With P(0) > 0 the circle centre is read as the axis and its own position is lost, so the
    // round trip cannot return it and index 0 is skipped.
    for (size_t j = p0 > 0.0 ? 1 : 0; j < eye.size(); ++j) {
      EXPECT_LT(distance(back[j], eye[j]), 0.01f) << "point " << j << " " << eye[j];
    }
  }
}

// rectPoints2EyePoints must name the fisheye pixel the planar map renders
// from, or matches found in rendered views land on the wrong pixels.
TEST(EyePointGeometry, ViewPixelsAgreeWithThePlanarMap) {
  for (const LensCase& c : kLensCases) {
    SCOPED_TRACE(c.name);
    const vlq::_LenParam lens = lensRecord(c.type);
    cv::Vec3f axis = lensAxis(c.euler, c.extraYaw);
    axis += cv::Vec3f(0.3f, -0.2f, 0.25f);  // off the axis, so the view is not symmetric
    const auto P = lookAt(axis);
    const int w = 96, h = 64;
    const float fov = 100.0f;
    // The map is the reference here: each entry already holds the fisheye position for its view
    // pixel, so the conversion can be compared without repeating the lens formula.
    std::unique_ptr<float[]> map(
        Dewarp::getMapRect(lens, c.euler, 640, 480, w, h, fov, P.data(), c.extraYaw,
                           vlq::MAPTYPE_PIXEL));
    Points pixels, expected;
    // Steps of 9 and 7 visit 11 columns and 10 rows, 110 entries at most.
    coveredEntries(map.get(), w, h, {9, 7}, pixels, expected);
    // Keeps the loop below from passing on an almost empty map.
    ASSERT_GT(pixels.size(), 40u);
    const Points eye = CalculateParams::rectPoints2EyePoints(pixels, lens, c.euler, P.data(), w, h,
                                                             fov, c.extraYaw);
    for (size_t j = 0; j < eye.size(); ++j) {
      EXPECT_LT(distance(eye[j], expected[j]), 0.02f) << "view pixel " << pixels[j];
    }
  }
}

TEST(EyePointGeometry, PanoramaPixelsAgreeWithThePanoramaMapAndRoundTrip) {
  for (const LensCase& c : kLensCases) {
    SCOPED_TRACE(c.name);
    const vlq::_LenParam lens = lensRecord(c.type);
    const vlq::_Euler euler = c.euler;
    const int w = 256, h = 128;
    std::unique_ptr<float[]> map(Dewarp::getMap(lens, euler, 640, 480, w, h, 0, 0, 0, 0, 0.0f,
                                                lens.fov, vlq::MAPTYPE_PIXEL));
    Points pixels, expected;
    coveredEntries(map.get(), w, h, {11, 5}, pixels, expected);
    ASSERT_GT(pixels.size(), 40u);
    // This form takes the rotation matrix and the lens values one by one; the record forms further
    // down take the lens record and the angles.
    cv::Mat L = cv::Mat::eye(3, 3, CV_32F);
    Dewarp::lensRotation(euler, L.ptr<float>());
    const Points eye = CalculateParams::points2d2EyePoints2d(
        pixels, w, h, lens.cx, lens.cy, lens.radius, L, lens.fov, lens.lensType);
    for (size_t j = 0; j < eye.size(); ++j) {
      EXPECT_LT(distance(eye[j], expected[j]), 0.02f) << "panorama pixel " << pixels[j];
    }

    // Eye -> 2048 x 1024 panorama -> eye with the record forms.
    const Points grid = eyeGrid(lens, 250.0f);
    // A radius of 250 stays inside the 300 pixel circle, so every point has a direction and can
    // come back.
    const Points pano = CalculateParams::eyePoints2d2Points2d(grid, lens, euler);
    const Points back = CalculateParams::points2d2EyePoints2d(pano, lens, euler);
    ASSERT_EQ(back.size(), grid.size());
    // As in the view round trip, the centre cannot be recovered when P(0) is positive.
    const bool centreIsAxis = vlq::Lens::fov2Radius(0.0, c.type) > 0.0;
    for (size_t j = centreIsAxis ? 1 : 0; j < grid.size(); ++j) {
      EXPECT_LT(distance(back[j], grid[j]), 0.05f) << "eye point " << grid[j];
    }
  }
}

TEST(EyePointGeometry, LensCentreLandsOnTheLensAxisPixel) {
  // Columns run against longitude: yaw 90 gives longitude 90 and column 2048 * (1 - 90 / 360) =
  // 1536. Pitch 45 moves the axis 45 / 180 * 1024 = 256 rows down, from 512 to 768.
  struct Case {
    vlq::_Euler euler;
    cv::Point2f pano;
  } cases[] = {
      {angles(0, 0, 0), {1024, 512}},   // looks along -x
      {angles(90, 0, 0), {1536, 512}},  // longitude 180 - yaw
      {angles(-90, 0, 0), {512, 512}},
      {angles(0, 45, 0), {1024, 768}},  // pitch tilts it down
      {angles(0, 0, 70), {1024, 512}},  // roll turns about the axis
  };
  const vlq::_LenParam lens = lensRecord(10, 1000.0f, 800.0f, 700.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.euler.yaw << " " << c.euler.pitch << " " << c.euler.roll);
    // A type-10 lens has P(0) = 0: the very centre reads as angle 0.
    const Points pano = CalculateParams::eyePoints2d2Points2d({{1000.0f, 800.0f}}, lens, c.euler);
    ASSERT_EQ(pano.size(), 1u);
    EXPECT_NEAR(pano[0].x, c.pano.x, 0.5f);
    EXPECT_NEAR(pano[0].y, c.pano.y, 0.5f);
  }
}

TEST(EyePointGeometry, PointsBeyondTheRimHaveNoDirection) {
  const vlq::_LenParam lens = lensRecord(12);
  // The first point is at 1.2 radii, outside the circle, and the second at 0.9, inside.
  const Points eye{{lens.cx + lens.radius * 1.2f, lens.cy}, {lens.cx + lens.radius * 0.9f, lens.cy}};
  const auto directions = CalculateParams::eyePoints2d2Points3d(eye, lens, angles(10, 20, 30));
  // A point without a direction keeps its place as NaN instead of being dropped, so results stay
  // aligned with the input and with the partner list of a pair.
  ASSERT_EQ(directions.size(), 2u);
  EXPECT_TRUE(std::isnan(directions[0].x));
  EXPECT_NEAR(cv::norm(directions[1]), 1.0, 1e-5);
  EXPECT_TRUE(CalculateParams::eyePoints2d2Points2d({}, lens, angles(0, 0, 0)).empty());
}

// Two lenses and one view; pairs made from chosen view pixels, so the view
// offset R1 - R2 of every pair is known.
struct PairRig {
  std::vector<vlq::_LenParam> lenses{lensRecord(12), lensRecord(12, 330.0f, 236.0f, 298.0f)};
  std::vector<vlq::_Euler> eulers;
  std::vector<vlq::_MatchCamera> views;

  // yawPerLens: the extra yaw of lens k is k * yawPerLens, as in the filter
  // that is to read the pairs. Lens 1 is turned so that both lenses see the
  // identity view either way.
  explicit PairRig(float yawPerLens) {
    // Lens 1's own yaw makes up for the extra yaw that the filter or distance will apply to it.
    eulers = {angles(0, 0, 0), angles(yawPerLens, 0, 0)};
    // The rotation is not set, so the record's default serves as the identity view.
    vlq::_MatchCamera view;
    view.firstLens = 0;
    view.secondLens = 1;
    view.width = 256;
    view.height = 256;
    view.fov = 90.0f;
    views = {view};
    yaw = yawPerLens;
  }

  // One pair whose first view pixel is `offset` away from the second.
  void add(Lists& A, Lists& B, cv::Point2f at, cv::Point2f offset) const {
    // The first pair creates the single list on both sides. Only A is tested, so A and B must be
    // filled through this method together.
    if (A.empty()) {
      A.resize(1);
      B.resize(1);
    }
    const auto& v = views[0];
    // Goes from the view back to the fisheye image, the reverse of what the filters do, so they
    // find the chosen offset again. Lens 0 has no extra yaw because 0 * yawPerLens is 0.
    A[0].push_back(CalculateParams::rectPoints2EyePoints(
        {at + offset}, lenses[0], eulers[0], v.rotation, v.width, v.height, v.fov, 0.0f)[0]);
    B[0].push_back(CalculateParams::rectPoints2EyePoints(
        {at}, lenses[1], eulers[1], v.rotation, v.width, v.height, v.fov, yaw)[0]);
  }
  float yaw = 0;
};

TEST(EyePointGeometry, FarAndNearFiltersSplitPairsByTheirViewOffset) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Read together, the cases say that near pairs are more than 3 px apart and not shifted to the
  // right, while far pairs are closer than that or not shifted to the left. A purely vertical
  // shift passes both. The offset (-2.5, 2) has length 3.2, and 3.05 leaves room for rounding.
  struct Case {
    const char* name;
    cv::Point2f offset;  // first view pixel minus second
    bool far, near;
  } cases[] = {
      {"coincident", {0, 0}, true, false},
      {"3 px to the left", {-3.05f, 0}, false, true},
      {"under 3 px to the left", {-2.9f, 0}, true, false},
      {"left and down, 3.2 px", {-2.5f, 2.0f}, false, true},
      {"to the right", {4.0f, 0}, true, false},
      {"straight down", {0, 5.0f}, true, true},
      {"beyond the rim", {nan, nan}, false, false},
  };
  for (const bool far : {true, false}) {
    SCOPED_TRACE(far ? "getFarPoints" : "getNearPoints");
    // The two filters read lens 1 with different extra yaw, none for far and 180 degrees for near,
    // so the rig has to be built for the filter it feeds.
    const PairRig rig(far ? 0.0f : 180.0f);
    Lists A, B;
    Points expectA, expectB;
    for (size_t row = 0; row < std::size(cases); ++row) {
      const Case& c = cases[row];
      // Every row uses another place in the view, so a wrongly kept or dropped pair shows up in
      // the comparison.
      const cv::Point2f at(90.0f + 12.0f * row, 110.0f + 5.0f * row);
      // A NaN view pixel cannot be converted, so lens 0 gets a point 400 px from its centre,
      // beyond the largest radius of 300. The second point repeats the previous one, which is why
      // this case must not come first.
      if (std::isnan(c.offset.x)) {
        A[0].emplace_back(rig.lenses[0].cx + 400.0f, rig.lenses[0].cy);
        B[0].push_back(B[0].back());
      } else {
        rig.add(A, B, at, c.offset);
      }
      // The expected lists are taken from the stored points, in input order.
      if (far ? c.far : c.near) {
        expectA.push_back(A[0].back());
        expectB.push_back(B[0].back());
      }
    }
    if (far) {
      CalculateParams::getFarPoints(A, B, 0, 0, rig.lenses, rig.eulers, rig.views);
    } else {
      CalculateParams::getNearPoints(A, B, 0, 0, rig.lenses, rig.eulers, rig.views);
    }
    ASSERT_EQ(A.size(), 1u);
    // The filters shorten the caller's lists in place. Exact equality holds because surviving
    // points are neither changed nor reordered.
    EXPECT_EQ(A[0], expectA);
    EXPECT_EQ(B[0], expectB);
  }
}

TEST(EyePointGeometry, SubsamplingKeepsTwoThirdsUpToThirty) {
  // The number kept is 2n / 3 rounded down, with 30 as the upper limit: 10 pairs give 6, 45 give
  // 30, 100 also give 30, and a single pair is dropped altogether.
  const struct {
    size_t pairs, kept;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {10, 6}, {45, 30}, {100, 30}};
  std::mt19937 engine(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    Points a, b;
    for (size_t j = 0; j < c.pairs; ++j) {
      // x carries the pair's index and y the list it belongs to, so a surviving point can be
      // traced back to its pair.
      a.emplace_back(static_cast<float>(j), 0.0f);
      b.emplace_back(static_cast<float>(j), 1.0f);
    }
    CalculateParams::samplePairs(a, b, [&] { return engine(); });
    ASSERT_EQ(a.size(), c.kept);
    ASSERT_EQ(b.size(), c.kept);
    std::vector<bool> seen(c.pairs, false);
    for (size_t j = 0; j < a.size(); ++j) {
      EXPECT_EQ(a[j].x, b[j].x) << "pairs stay together";
      const size_t index = static_cast<size_t>(a[j].x);
      EXPECT_FALSE(seen[index]) << "no pair twice";
      seen[index] = true;
    }
  }

  // getMinDistance draws from the given source: n - kept draws per list.
  const PairRig rig(0.0f);
  // Lists of 1, 10 and 45 pairs should draw 1, 4 and 15 times.
  for (const auto& c : {cases[1], cases[4], cases[5]}) {
    Lists A, B;
    for (size_t j = 0; j < c.pairs; ++j) {
      rig.add(A, B, {100.0f + j, 120.0f}, {0, 0});
    }
    int draws = 0;
    // The search writes its result into the lens records and angles, so it works on copies and the
    // rig stays as built for the next round.
    auto lenses = rig.lenses;
    auto eulers = rig.eulers;
    CalculateParams::getMinDistance(A, B, 0, 0, lenses, eulers, rig.views, 2, [&] {
      ++draws;
      return engine();
    });
    EXPECT_EQ(static_cast<size_t>(draws), c.pairs - c.kept) << c.pairs << " pairs";
  }
}

// Three lenses 60 degrees apart; pairs made from equator pixels, the two
// points of list i turned by a known angle, so each list's squared 3-D
// distance is n (2 - 2 cos angle).
struct RingPairs {
  std::vector<vlq::_LenParam> lenses{lensRecord(12), lensRecord(12, 318.0f, 244.0f, 303.0f),
                                     lensRecord(10, 322.0f, 239.0f, 296.0f)};
  std::vector<vlq::_Euler> eulers{angles(0, 0, 0), angles(60, 2, -3), angles(120, -1, 4)};
  std::vector<vlq::_MatchCamera> views;
  Lists A, B;
  double term[3] = {0, 0, 0};

  RingPairs() {
    // The lists close a ring, so every lens takes part in exactly two of them, once as first and
    // once as second.
    const int pairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    // Yaws 0, 60 and 120 look at columns 1024, 1365 and 1707. The start columns are about midway
    // between the two lenses of a pair: (1024 + 1365) / 2 is 1195.
    const float middle[3] = {1195.0f, 1536.0f, 1365.0f};  // panorama columns seen by both
    const float apart[3] = {2.0f, 5.0f, 9.0f};             // columns between the two points
    for (int i = 0; i < 3; ++i) {
      vlq::_MatchCamera view;
      view.firstLens = pairs[i][0];
      view.secondLens = pairs[i][1];
      views.push_back(view);
      Points a, b;
      for (int j = 0; j < 4; ++j) {
        // Row 512 is the equator, the one row where a distance in columns is the full angle
        // between two directions.
        const cv::Point2f p(middle[i] + 7.0f * j, 512.0f);
        a.push_back(CalculateParams::points2d2EyePoints2d({p}, lenses[pairs[i][0]],
                                                          eulers[pairs[i][0]])[0]);
        b.push_back(CalculateParams::points2d2EyePoints2d({p + cv::Point2f(apart[i], 0)},
                                                          lenses[pairs[i][1]],
                                                          eulers[pairs[i][1]])[0]);
      }
      A.push_back(a);
      B.push_back(b);
      // Two columns are 2 * 2 pi / 2048 = 0.00614 rad. Two unit vectors at angle a have the
      // squared distance 2 - 2 cos a, about 3.8e-5 here, and the four pairs of the list add up to
      // 1.5e-4.
      const double angle = apart[i] * 2.0 * M_PI / 2048.0;
      term[i] = 4.0 * (2.0 - 2.0 * std::cos(angle));
    }
  }
};

TEST(EyePointGeometry, DistancesByModeAndLens) {
  const RingPairs ring;
  // A negative lens selects the form that sums over all lists.
  const auto distance3 = [&](int lens) {
    return lens < 0 ? CalculateParams::getDistance(ring.A, ring.B, 0, 0, ring.lenses, ring.eulers,
                                                   ring.views, 3)
                    : CalculateParams::getDistance(ring.A, ring.B, 0, 0, ring.lenses, ring.eulers,
                                                   ring.views, lens, 3);
  };
  // In mode 3 a list counts for a lens whether it is the first or the second, so lens 0 collects
  // lists 0 and 2. Lens 5 is in no list and gives 0.
  const struct {
    int lens;
    double expected;
  } directions[] = {{-1, ring.term[0] + ring.term[1] + ring.term[2]},
                    {0, ring.term[0] + ring.term[2]},
                    {1, ring.term[0] + ring.term[1]},
                    {2, ring.term[1] + ring.term[2]},
                    {5, 0.0}};
  for (const auto& c : directions) {
    // The relative part covers the float precision of the conversions; the small constant gives
    // the expected 0 a tolerance too.
    EXPECT_NEAR(distance3(c.lens), c.expected, 2e-3 * c.expected + 1e-9) << "lens " << c.lens;
  }

  // View pixels 5 px apart (3, 4): 25 per pair. Mode 2 reads lens k with
  // extra yaw 180 k; the lens form with none.
  for (const float yawPerLens : {0.0f, 180.0f}) {
    const PairRig rig(yawPerLens);
    Lists A, B;
    // Five pairs with an offset of (3, 4) give 5 * 25 = 125.
    for (int j = 0; j < 5; ++j) rig.add(A, B, {80.0f + 20 * j, 150.0f - 9 * j}, {3.0f, 4.0f});
    const double all = CalculateParams::getDistance(A, B, 0, 0, rig.lenses, rig.eulers,
                                                    rig.views, 2);
    const double first = CalculateParams::getDistance(A, B, 0, 0, rig.lenses, rig.eulers,
                                                      rig.views, 0, 2);
    // Mode 2 with a lens counts only the lists that start at it. Lens 1 is the second lens of the
    // single list, so nothing is summed, unlike in mode 3.
    const double second = CalculateParams::getDistance(A, B, 0, 0, rig.lenses, rig.eulers,
                                                       rig.views, 1, 2);
    // Only the form whose extra yaw fits the rig finds the pairs 5 px apart; the other reads lens
    // 1 turned by half a circle and gets a large sum.
    if (yawPerLens == 0.0f) {
      EXPECT_NEAR(first, 125.0, 0.5);
      EXPECT_GT(all, 1000.0) << "lens 1 turned by 180 degrees sees elsewhere";
    } else {
      EXPECT_NEAR(all, 125.0, 0.5);
      EXPECT_GT(first, 1000.0) << "without its extra yaw lens 1 sees elsewhere";
    }
    EXPECT_EQ(second, 0.0) << "no list starts at lens 1";
    // Other modes give 0 even though pairs are present, so a 0 alone does not mean a perfect fit.
    for (const int mode : {0, 1, 4}) {
      EXPECT_EQ(CalculateParams::getDistance(A, B, 0, 0, rig.lenses, rig.eulers, rig.views, mode),
                0.0);
    }
    EXPECT_EQ(CalculateParams::getDistance({}, {}, 0, 0, rig.lenses, rig.eulers, rig.views, 2),
              0.0);
  }
}

TEST(EyePointGeometry, AFailingDistanceIsInfiniteAndLogged) {
  const RingPairs ring;
  struct Case {
    const char* name;
    std::vector<vlq::_MatchCamera> views;
    std::vector<vlq::_LenParam> lenses;
    Lists B;
  };
  // Each case takes away something that a list needs: the views of lists 1 and 2, the record of
  // lens 2, or the second points of lists 1 and 2.
  std::vector<Case> cases{
      {"fewer views than lists", {ring.views[0]}, ring.lenses, ring.B},
      {"a lens without a record", ring.views, {ring.lenses[0], ring.lenses[1]}, ring.B},
      {"fewer second lists", ring.views, ring.lenses, {ring.B[0]}},
  };
  for (const Case& c : cases) {
    for (const int mode : {2, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      testing::internal::CaptureStdout();
      const double d =
          CalculateParams::getDistance(ring.A, c.B, 0, 0, c.lenses, ring.eulers, c.views, mode);
      const std::string log = testing::internal::GetCapturedStdout();
      // Infinity is larger than every finite distance, so a failure cannot be mistaken for a good
      // fit, as a 0 could.
      EXPECT_EQ(d, std::numeric_limits<double>::infinity());
      EXPECT_NE(log.find("[ERROR"), std::string::npos) << log;
      EXPECT_NE(log.find("]error\n"), std::string::npos) << log;
    }
  }
}

TEST(EyePointGeometry, SearchWithoutPairsTakesTheLastTiedMoveTwice) {
  for (const size_t count : {1u, 3u}) {
    SCOPED_TRACE(count);
    std::vector<vlq::_LenParam> lenses;
    std::vector<vlq::_Euler> eulers;
    for (size_t k = 0; k < count; ++k) {
      // Every lens starts with different values, so a change that lands on the wrong lens is
      // noticed.
      lenses.push_back(lensRecord(12, 300.0f + k, 200.0f + k, 280.0f + k));
      eulers.push_back(angles(10.0f * k, 1.0f, 2.0f));
    }
    const auto startLenses = lenses;
    const auto startEulers = eulers;
    // Without pairs every candidate has distance 0, so only the handling of ties decides which
    // move is taken.
    CalculateParams::getMinDistance({}, {}, 0, 0, lenses, eulers, {});
    for (size_t k = 0; k < count; ++k) {
      // Only the radius of the last lens changes, by 1 px in total; with one lens, that lens is
      // also the last.
      const float shrink = k + 1 == count ? 1.0f : 0.0f;
      EXPECT_EQ(lenses[k].radius, startLenses[k].radius - shrink) << "lens " << k;
      EXPECT_EQ(lenses[k].cx, startLenses[k].cx);
      EXPECT_EQ(lenses[k].cy, startLenses[k].cy);
      EXPECT_EQ(eulers[k].yaw, startEulers[k].yaw);
      EXPECT_EQ(eulers[k].pitch, startEulers[k].pitch);
      EXPECT_EQ(eulers[k].roll, startEulers[k].roll);
    }
  }
}

TEST(EyePointGeometry, SearchBringsATurnedLensBack) {
  // Exact pairs of lenses 0 and 1 from the true records; lens 1 then starts
  // turned by a degree in yaw.
  std::vector<vlq::_LenParam> lenses{lensRecord(12), lensRecord(12, 326.0f, 236.0f, 301.0f)};
  // With these angles lens 0 looks at column 1024 and lens 1 near column 1365. The points below,
  // in columns 1110 to 1286, lie between them.
  const std::vector<vlq::_Euler> truth{angles(0, 0, 0), angles(60, 1.5f, -2)};
  vlq::_MatchCamera view;
  view.firstLens = 0;
  view.secondLens = 1;
  Lists A(1), B(1);
  for (int j = 0; j < 40; ++j) {
    // The rows cycle through 400 to 620 in steps of 22 while the columns advance, so the points
    // spread in both directions and a yaw error cannot easily be hidden by pitch or roll.
    const cv::Point2f p(1110.0f + 4.5f * j, 400.0f + 5.5f * (j % 11) * 4);
    // Both lenses get the same panorama point, so with the true angles the distance is 0 apart
    // from rounding.
    A[0].push_back(CalculateParams::points2d2EyePoints2d({p}, lenses[0], truth[0])[0]);
    B[0].push_back(CalculateParams::points2d2EyePoints2d({p}, lenses[1], truth[1])[0]);
  }
  std::vector<vlq::_Euler> eulers = truth;
  // A turn of one degree moves a direction by at most one degree, which adds up to 2 - 2 cos(1
  // degree) = 3.0e-4 per pair.
  eulers[1].yaw += 1.0f;
  const double before = CalculateParams::getDistance(A, B, 0, 0, lenses, eulers, {view}, 3);
  // The fixed seed makes the subsampling, and with it the search, repeatable.
  std::mt19937 engine(11);
  CalculateParams::getMinDistance(A, B, 0, 0, lenses, eulers, {view}, 3,
                                  [&] { return engine(); });
  // Measured over all 40 pairs, although the search subsamples them to 26, so a fit to the sample
  // alone would not be enough.
  const double after = CalculateParams::getDistance(A, B, 0, 0, lenses, eulers, {view}, 3);
  EXPECT_LT(after, before / 10.0);
  EXPECT_NEAR(eulers[1].yaw, truth[1].yaw, 0.25f);
  // Turning both lenses by the same yaw leaves every distance unchanged, so without a fixed lens
  // the yaw of lens 1 would not be determined.
  EXPECT_EQ(eulers[0].yaw, truth[0].yaw) << "lens 0 anchors the rig";
}

}  // namespace
