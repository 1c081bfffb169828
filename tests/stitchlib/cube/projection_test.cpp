// Sphere <-> cube and sphere <-> pyramid layouts, and the plane arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "PlaneEquation.h"
#include "Transform.h"

namespace {

using vlq::MAPTYPE;
using vlq::MAPTYPE_NORMALIZED;
using vlq::MAPTYPE_PIXEL;
using vlq::PlaneEquation;
using vlq::Transform;

using Vec = std::array<double, 3>;

// Takes over an array returned by the allocating Transform overloads, so the map is released with
// delete[] even when an ASSERT leaves the test early.
std::unique_ptr<float[]> own(float* p) { return std::unique_ptr<float[]>(p); }

// Radians per degree; dividing by it turns radians into degrees.
constexpr double kDeg = M_PI / 180.0;

// The input must not be the zero vector, since the division by its length would then give NaN in
// all components.
Vec normalised(const Vec& d) {
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / len, d[1] / len, d[2] / len};
}

// Angle in degrees, 0 to 180. atan2 of the cross length and the dot product keeps its precision
// for tiny angles, where acos of a dot product near 1 would lose it; the 0.001 degree limit of the
// pyramid round trip depends on that.
double angleBetween(const Vec& a, const Vec& b) {
  const Vec na = normalised(a), nb = normalised(b);
  const Vec cross = {na[1] * nb[2] - na[2] * nb[1], na[2] * nb[0] - na[0] * nb[2],
                     na[0] * nb[1] - na[1] * nb[0]};
  const double s = std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
  return std::atan2(s, na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2]) / kDeg;
}

// Direction of a normalised panorama position: longitude from +x towards -y,
// polar angle from +z.
Vec fromPanorama(double longitude, double polar) {
  // The minus sign turns growing longitude towards -y: (0.25, 0.5) gives phi = -pi/2 and theta =
  // pi/2, hence (0, -1, 0).
  const double phi = -2.0 * M_PI * longitude, theta = M_PI * polar;
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// Cube face directions for face coordinates (u, v), both from -1 at the left
// and top edges of the face.
Vec cubeFace(int face, double u, double v) {
  // One component is fixed at 1 or -1 and the others run over the face, so the result is not a
  // unit vector; a corner has length sqrt(3). Callers normalise it. Face 0 at (0, 0) is +y, which
  // is longitude 0.75 in fromPanorama.
  switch (face) {
    case 0:
      return {u, 1, -v};
    case 1:
      return {-u, -1, -v};
    case 2:
      return {-v, u, 1};
    case 3:
      return {v, u, -1};
    case 4:
      return {-1, u, -v};
    default:
      return {1, -u, -v};
  }
}

// A pixel-coordinate map into a W x H panorama turned into unit vectors.
cv::Mat directionField(const float* map, int cols, int rows, int panoW, int panoH) {
  // Holding directions instead of panorama positions lets the result be interpolated: longitude
  // jumps from 1 to 0 at the seam, while the unit vectors on both sides of it are nearly equal.
  cv::Mat field(rows, cols, CV_32FC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const float* pair = map + (static_cast<size_t>(r) * cols + c) * 2;
      // Undoes the (W - 1, H - 1) scale of pixel maps, so column 2047 of 2048 is longitude 1. Both
      // panorama sizes must exceed 1.
      const Vec d = fromPanorama(pair[0] / (panoW - 1.0), pair[1] / (panoH - 1.0));
      field.at<cv::Vec3f>(r, c) = cv::Vec3f(d[0], d[1], d[2]);
    }
  }
  return field;
}

// Interpolates the three channels at a fractional position. Only the data pointer and the sizes
// are passed, so the field has to be continuous in memory, as a newly allocated Mat is. The result
// need not have unit length; angleBetween normalises it.
Vec sampleField(const cv::Mat& field, float x, float y) {
  float out[3];
  Transform::slerpFloat(field.ptr<float>(), x, y, out, field.cols, field.rows, 3);
  return {out[0], out[1], out[2]};
}

TEST(PlaneEquation, PlaneThroughTheUnitPoints) {
  // The three points satisfy x + y + z = 1, so the plane is (1, 1, 1, -1). Small integers are
  // exact in float, which allows EXPECT_EQ.
  const float a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, c[3] = {0, 0, 1};
  float plane[4];
  PlaneEquation::getEquation(a, b, c, plane);
  EXPECT_EQ(plane[0], 1.0f);
  EXPECT_EQ(plane[1], 1.0f);
  EXPECT_EQ(plane[2], 1.0f);
  EXPECT_EQ(plane[3], -1.0f);

  // The vector is replaced by the point where its ray meets the plane: (2, 2, 2) has to shrink by
  // 1/6 to make the sum 1, which gives 1/3 per component.
  float x = 2, y = 2, z = 2;
  PlaneEquation::getXYZFromVector(x, y, z, plane);
  EXPECT_FLOAT_EQ(x, 1.0f / 3);
  EXPECT_FLOAT_EQ(y, 1.0f / 3);
  EXPECT_FLOAT_EQ(z, 1.0f / 3);
  // The value is zero on the plane and its sign tells the side: (1, 1, 1) gives 2, the origin
  // gives -1.
  EXPECT_FLOAT_EQ(PlaneEquation::getValue(x, y, z, plane), 0.0f);
  EXPECT_GT(PlaneEquation::getValue(1, 1, 1, plane), 0.0f);
  EXPECT_LT(PlaneEquation::getValue(0, 0, 0, plane), 0.0f);

  // Each call solves x + y + z = 1 for the coordinate passed as missing, for example y = 1 - 0.5 -
  // 0.125 = 0.375.
  float missing = 0;
  PlaneEquation::getX(missing, 0.25f, 0.5f, plane);
  EXPECT_FLOAT_EQ(missing, 0.25f);
  PlaneEquation::getY(0.5f, missing, 0.125f, plane);
  EXPECT_FLOAT_EQ(missing, 0.375f);
  PlaneEquation::getZ(0.5f, 0.5f, missing, plane);
  EXPECT_FLOAT_EQ(missing, 0.0f);
}

// Face centres of the 3 x 2 cube (identity, normalised panorama positions).
TEST(SphereToCube, FaceCentres) {
  const int w = 64, cubeW = 3 * w, cubeH = 2 * w;
  auto map = own(Transform::sphere2Cube(2048, 1024, cubeW, cubeH, nullptr, MAPTYPE_NORMALIZED));
  struct Centre {
    int face;
    float longitude, polar;
  };
  // Longitude -1 marks the two pole faces: at a pole every longitude names the same direction, so
  // only the polar value is checked there.
  for (const Centre& c : {Centre{0, 0.75f, 0.5f}, Centre{1, 0.25f, 0.5f}, Centre{2, -1.0f, 0.0f},
                          Centre{3, -1.0f, 1.0f}, Centre{4, 0.5f, 0.5f}, Centre{5, 0.0f, 0.5f}}) {
    // Faces 0 to 2 fill the upper row and 3 to 5 the lower one. Face 4 has its centre at row 64 +
    // 32 = 96 and column 64 + 32 = 96.
    const int row = (c.face / 3) * w + w / 2, col = (c.face % 3) * w + w / 2;
    const float* pair = map.get() + (static_cast<size_t>(row) * cubeW + col) * 2;
    if (c.longitude >= 0.0f) EXPECT_NEAR(pair[0], c.longitude, 1e-6) << "face " << c.face;
    EXPECT_NEAR(pair[1], c.polar, 1e-6) << "face " << c.face;
  }

  // Pixel positions are scaled by (W - 1, H - 1).
  auto pixels = own(Transform::sphere2Cube(2048, 1024, cubeW, cubeH, nullptr, MAPTYPE_PIXEL));
  // ASSERT stops at the first mismatch, which keeps a wrong scale from printing a failure for all
  // 24576 pixels.
  for (int p = 0; p < cubeW * cubeH; ++p) {
    ASSERT_FLOAT_EQ(pixels[2 * p], map[2 * p] * 2047.0f);
    ASSERT_FLOAT_EQ(pixels[2 * p + 1], map[2 * p + 1] * 1023.0f);
  }
}

TEST(SphereToCube, WidthSevenLeavesTheLastColumn) {
  // The face width is 7 / 3 = 2, so three faces cover columns 0 to 5 and column 6 belongs to none.
  // The fill value -7 cannot be a pixel position, so an untouched entry stays recognisable.
  const int cubeW = 7, cubeH = 4;
  std::vector<float> map(cubeW * cubeH * 2, -7.0f);
  Transform::sphere2Cube(map.data(), 64, 32, cubeW, cubeH, nullptr, MAPTYPE_PIXEL);
  for (int r = 0; r < cubeH; ++r) {
    for (int c = 0; c < cubeW; ++c) {
      const float* pair = map.data() + (r * cubeW + c) * 2;
      if (c == 6) {
        EXPECT_EQ(pair[0], -7.0f);
        EXPECT_EQ(pair[1], -7.0f);
      } else {
        EXPECT_NE(pair[0], -7.0f) << r << " " << c;
      }
    }
  }
}

// A direction of face k at (u, v) lands at ((k % 3 + (u + 1) / 2) / 3,
// (k / 3 + (v + 1) / 2) / 2). A rotation brings one panorama pixel's direction
// onto each face direction of the table.
TEST(CubeToSphere, FaceDirectionsLandOnTheirFacePositions) {
  // The direction expected for panorama pixel (i, j) without a rotation: cube2Sphere samples at
  // half-pixel offsets but divides by W - 1 and H - 1. Other offsets here would turn the wrong
  // direction onto the face.
  const int panoW = 64, panoH = 32, i = 5, j = 7;
  const double t = (i + 0.5) * M_PI / (panoH - 1);
  const double p = 2 * M_PI - (j + 0.5) * 2 * M_PI / (panoW - 1);
  const cv::Vec3d from(std::cos(p) * std::sin(t), std::sin(p) * std::sin(t), std::cos(t));
  struct Case {
    int face;
    double u, v;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0.5, -0.3}, Case{2, -0.8, 0.6}, Case{3, 0.2, 0.9},
                        Case{4, -0.4, -0.7}, Case{5, 0.7, 0.1}, Case{0, -0.9, 0.5}}) {
    const Vec d = normalised(cubeFace(c.face, c.u, c.v));
    const cv::Vec3d to(d[0], d[1], d[2]);
    const cv::Vec3d axis = from.cross(to);
    // The shortest turn from one direction to the other, as the axis times angle vector that
    // Rodrigues takes. The axis is divided by its length, so no table entry may be parallel to the
    // pixel's direction.
    const double angle = std::atan2(cv::norm(axis), from.dot(to));
    cv::Mat r;
    cv::Rodrigues(cv::Mat(axis / cv::norm(axis) * angle), r);
    // Rodrigues answers in double precision like its input; without the conversion, ptr<float>
    // would read the wrong bytes.
    r.convertTo(r, CV_32F);
    auto map =
        own(Transform::cube2Sphere(96, 64, panoW, panoH, r.ptr<float>(), MAPTYPE_NORMALIZED));
    const float* pair = map.get() + (static_cast<size_t>(i) * panoW + j) * 2;
    // For face 1 at (0.5, -0.3) this is x = (1 + 0.75) / 3 = 0.5833 and y = (0 + 0.35) / 2 =
    // 0.175.
    EXPECT_NEAR(pair[0], (c.face % 3 + (c.u + 1) / 2) / 3, 2e-6) << "face " << c.face;
    EXPECT_NEAR(pair[1], (c.face / 3 + (c.v + 1) / 2) / 2, 2e-6) << "face " << c.face;
  }
}

TEST(SphereToPyramid, CornersCentreAndBase) {
  // An odd size puts a pixel exactly on the centre, (4, 4), and on the middle of the top edge, (0,
  // 4).
  const int n = 9;
  auto map = own(Transform::sphere2Pyramid(640, 320, n, n, nullptr, MAPTYPE_NORMALIZED));
  auto at = [&](int r, int c) { return map.get() + (static_cast<size_t>(r) * n + c) * 2; };
  // The four sides fold outwards from the diamond-shaped base, so the single apex appears at all
  // four corners of the square.
  for (auto [r, c] : {std::pair{0, 0}, {0, n - 1}, {n - 1, 0}, {n - 1, n - 1}}) {
    // The apex, +x.
    EXPECT_NEAR(at(r, c)[0], 0.0f, 1e-6) << r << " " << c;
    EXPECT_NEAR(at(r, c)[1], 0.5f, 1e-6) << r << " " << c;
  }
  EXPECT_NEAR(at(4, 4)[0], 0.5f, 1e-6);  // the base centre, -x
  EXPECT_NEAR(at(4, 4)[1], 0.5f, 1e-6);
  EXPECT_NEAR(at(0, 4)[0], 0.5f, 1e-6);  // the base's top corner
  EXPECT_NEAR(at(0, 4)[1], 0.25f, 1e-6);
}

TEST(PyramidToSphere, StraightUpIsOnTheFirstSide) {
  const int panoW = 64, panoH = 32;
  auto map = own(Transform::pyramid2Sphere(9, 9, panoW, panoH, nullptr, MAPTYPE_NORMALIZED));
  // Only row 0 is read. Its polar angle is 0, so all 64 columns mean the same direction, +z, and
  // must share one pyramid position.
  for (int j = 0; j < panoW; ++j) {
    EXPECT_NEAR(map[2 * j], 1.0 / 6, 1e-6) << j;
    EXPECT_NEAR(map[2 * j + 1], 0.0, 1e-6) << j;
  }
}

// cube2Sphere then sphere2Cube: every panorama direction comes back, within
// the one-pixel difference of their scales (W - 1 against W), away from the
// face edges where the bilinear sample mixes two faces.
TEST(RoundTrip, SphereCubeSphere) {
  const int panoW = 2048, panoH = 1024, w = 512, cubeW = 3 * w, cubeH = 2 * w;
  auto toCube = own(Transform::cube2Sphere(cubeW, cubeH, panoW, panoH, nullptr, MAPTYPE_PIXEL));
  auto toPano = own(Transform::sphere2Cube(panoW, panoH, cubeW, cubeH, nullptr, MAPTYPE_PIXEL));
  // Gives every cube pixel the direction that sphere2Cube assigns to it; sampling it at the
  // positions from cube2Sphere closes the loop.
  const cv::Mat field = directionField(toPano.get(), cubeW, cubeH, panoW, panoH);
  double worst = 0.0;
  long checked = 0;
  for (int i = 0; i < panoH; ++i) {
    const double t = (i + 0.5) * M_PI / (panoH - 1);
    for (int j = 0; j < panoW; ++j) {
      const float* pos = toCube.get() + (static_cast<size_t>(i) * panoW + j) * 2;
      // Position inside the face, 0 to 512, whichever face it is.
      const double fx = std::fmod(pos[0], static_cast<float>(w));
      const double fy = std::fmod(pos[1], static_cast<float>(w));
      if (fx < 2 || fx > w - 2 || fy < 2 || fy > w - 2) continue;
      const double p = 2 * M_PI - (j + 0.5) * 2 * M_PI / (panoW - 1);
      const Vec expected = {std::cos(p) * std::sin(t), std::sin(p) * std::sin(t), std::cos(t)};
      worst = std::max(worst, angleBetween(sampleField(field, pos[0], pos[1]), expected));
      ++checked;
    }
  }
  RecordProperty("worst_degrees", std::to_string(worst));
  // Guards the limit below: if nearly all pixels were skipped, worst could stay small without
  // proving anything.
  EXPECT_GT(checked, panoW * panoH * 9L / 10);
  // One panorama pixel is 360 / 2048 = 0.176 degrees, so the limit allows somewhat more than the
  // scale difference.
  EXPECT_LT(worst, 0.3);
}

// pyramid2Sphere then sphere2Pyramid on the base (the diamond around -x).
TEST(RoundTrip, SpherePyramidSphereOnTheBase) {
  const int panoW = 2048, panoH = 1024, n = 1024;
  auto toPyramid = own(Transform::pyramid2Sphere(n, n, panoW, panoH, nullptr, MAPTYPE_PIXEL));
  auto toPano = own(Transform::sphere2Pyramid(panoW, panoH, n, n, nullptr, MAPTYPE_PIXEL));
  const cv::Mat field = directionField(toPano.get(), n, n, panoW, panoH);
  const double half = (n - 1) / 2.0;
  double worst = 0.0;
  long checked = 0;
  for (int i = 0; i < panoH; ++i) {
    // Unlike the cube maps, pyramid2Sphere uses no half-pixel offset and divides by the full W and
    // H. The limit of 0.001 degrees is far below a pixel, so the formula here must match it
    // closely.
    const float t = static_cast<float>(i) * 3.1415927f / panoH;
    for (int j = 0; j < panoW; ++j) {
      const float* pos = toPyramid.get() + (static_cast<size_t>(i) * panoW + j) * 2;
      // The base is the diamond whose corners touch the middles of the square's edges. Two pixels
      // are cut off its rim so that no sample mixes in a side.
      if (std::fabs(pos[0] - half) + std::fabs(pos[1] - half) > half - 2) continue;
      const float p = 6.2831855f - static_cast<float>(j) * 6.2831855f / panoW;
      const Vec expected = {std::cos(p) * std::sin(t), std::sin(p) * std::sin(t), std::cos(t)};
      worst = std::max(worst, angleBetween(sampleField(field, pos[0], pos[1]), expected));
      ++checked;
    }
  }
  RecordProperty("worst_degrees", std::to_string(worst));
  EXPECT_GT(checked, panoW * panoH / 20);
  EXPECT_LT(worst, 0.001);
}

// Maps whose given height holds fewer rows than the layout are filled only as
// far as they reach (exact-size heap buffers, so AddressSanitizer sees any
// write past them); unusable sizes write nothing and say so.
TEST(UndersizedMaps, NeverWrittenPast) {
  // Faces are 64 pixels wide, so the full layout needs 128 rows. The ten given rows all lie in the
  // upper faces and must be filled completely.
  const int cubeW = 192, cubeRows = 10;
  std::unique_ptr<float[]> cube(new float[cubeW * cubeRows * 2]);
  std::fill(cube.get(), cube.get() + cubeW * cubeRows * 2, -1.0f);
  Transform::sphere2Cube(cube.get(), 256, 128, cubeW, cubeRows, nullptr, MAPTYPE_PIXEL);
  EXPECT_TRUE(std::none_of(cube.get(), cube.get() + cubeW * cubeRows * 2,
                           [](float v) { return v == -1.0f; }));

  const int n = 9, pyramidRows = 3;
  auto pyramid = own(Transform::sphere2Pyramid(256, 128, n, pyramidRows, nullptr, MAPTYPE_PIXEL));
  EXPECT_NEAR(pyramid[(2 * n + 4) * 2], 127.5, 0.5);  // row 2, centre column: towards -x

  struct Case {
    std::string name;
    std::function<void(float*)> run;
  };
  // The largest map asked for is 8 x 4 pairs, which is the 64 floats allocated below, so even a
  // case that wrongly writes stays inside the buffer.
  const std::vector<Case> cases = {
      {"panorama width 1",
       [](float* m) { Transform::sphere2Cube(m, 1, 32, 6, 4, nullptr, MAPTYPE_PIXEL); }},
      {"cube width 2",
       [](float* m) { Transform::sphere2Cube(m, 64, 32, 2, 4, nullptr, MAPTYPE_PIXEL); }},
      {"cube2Sphere panorama height 1",
       [](float* m) { Transform::cube2Sphere(m, 6, 4, 8, 1, nullptr, MAPTYPE_PIXEL); }},
      {"cube2Sphere cube width 2",
       [](float* m) { Transform::cube2Sphere(m, 2, 4, 8, 4, nullptr, MAPTYPE_PIXEL); }},
      {"pyramid 1",
       [](float* m) { Transform::sphere2Pyramid(m, 64, 32, 1, 1, nullptr, MAPTYPE_PIXEL); }},
      {"sphere2Pyramid panorama height 0",
       [](float* m) { Transform::sphere2Pyramid(m, 64, 0, 4, 4, nullptr, MAPTYPE_PIXEL); }},
      {"pyramid2Sphere pyramid height 1",
       [](float* m) { Transform::pyramid2Sphere(m, 4, 1, 8, 4, nullptr, MAPTYPE_PIXEL); }},
      {"pyramid2Sphere panorama width 1",
       [](float* m) { Transform::pyramid2Sphere(m, 4, 4, 1, 4, nullptr, MAPTYPE_PIXEL); }},
  };
  for (const Case& c : cases) {
    std::vector<float> map(64, -1.0f);
    // The message goes to standard output. The capture has to be closed before the checks and
    // before the next case opens one.
    testing::internal::CaptureStdout();
    c.run(map.data());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](float v) { return v == -1.0f; })) << c.name;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.name;
    EXPECT_NE(log.find("unusable"), std::string::npos) << c.name;
  }
  testing::internal::CaptureStdout();
  // The allocating form cannot leave the caller's values alone, so for an unusable size it returns
  // a full 8 x 4 map of zeros instead.
  auto zero = own(Transform::cube2Sphere(2, 4, 8, 4, nullptr, MAPTYPE_PIXEL));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::all_of(zero.get(), zero.get() + 64, [](float v) { return v == 0.0f; }));
}

}  // namespace
