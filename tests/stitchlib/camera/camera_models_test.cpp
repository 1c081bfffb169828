// The camera models: model ray and model projection inverse to each other,
// the boundaries that give (-1, -1) or the zero ray, and the rigid-transform
// slots around them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <vector>

#include "AutoCalib/EquidistFisheyeCamera.h"
#include "AutoCalib/EquirectCamera.h"
#include "AutoCalib/FisheyeCamera.h"
#include "AutoCalib/RectlineCamera.h"
#include "Lens.h"

namespace {

using vlq::Lens;

// Takes a rotation vector in radians, its direction the axis and its length the angle. Rodrigues
// runs in double and the result is converted to T last, so float cameras get a rounded matrix, not
// one computed in float.
template <typename T>
cv::Mat_<T> rotation(double rx, double ry, double rz) {
  cv::Mat_<double> R;
  cv::Rodrigues(cv::Vec3d(rx, ry, rz), R);
  cv::Mat_<T> out;
  R.convertTo(out, cv::DataType<T>::depth);
  return out;
}

// True only when all three components are NaN; a partly valid ray does not count.
template <typename T>
bool isNan(const cv::Point3_<T>& p) {
  return std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z);
}

// Each case names the type whose coefficients must come out, because several types share a row: 0
// and 14 use that of type 3, and 257 that of type 1.
TEST(FisheyeCameraTest, LensTypeDecidesFieldOfViewAndPolynomial) {
  struct Case {
    int type;
    float fov;
    int row;  // the type whose coefficient row is expected
  };
  for (const Case& c : {Case{10, 200.3f, 10}, Case{0, 236.0f, 3}, Case{14, 236.0f, 3},
                        Case{1, 220.0f, 1}, Case{257, 220.0f, 1}}) {
    SCOPED_TRACE(c.type);
    const FisheyeCamera<float> camera(c.type, 7, 1500.0f, 1520.0f, 1498.0f);
    EXPECT_EQ(camera.fov, c.fov);
    std::vector<double> row;
    Lens::getCoeff(row, c.row);
    // The table holds doubles and the camera floats, so the expected value is narrowed the same
    // way before the exact comparison.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(camera.coeffs[i], static_cast<float>(row[i]));
    // The scale maps the polynomial's value at half the field of view onto the circle radius, so
    // the edge of the view falls on the edge of the circle. Type 1 therefore reaches 1500 pixels
    // at 110 degrees.
    const double rim = Lens::fov2Radius(c.fov / 2.0, c.type);
    EXPECT_FLOAT_EQ(camera.scale, static_cast<float>(1500.0 / rim));
    EXPECT_FLOAT_EQ(camera.invScale, static_cast<float>(rim / 1500.0));
    EXPECT_EQ(camera.cx, 1520.0f);
    EXPECT_EQ(camera.cy, 1498.0f);
  }
}

TEST(FisheyeCameraTest, RecordConstructorTakesFovAndCoefficientsFromTheLensType) {
  tagFisheyeIntrincParams<float> record;
  record.cx = 960.0f;
  record.cy = 950.0f;
  record.radius = 900.0f;
  // The field of view and coefficients here are deliberately not those of type 12. The camera must
  // ignore them and report 200 degrees, while the centre, radius, type and version are taken from
  // the record.
  record.fov = 100.0f;
  for (float& c : record.coeffs) c = 0.5f;
  record.lensType = 12;
  record.version = 6;
  const FisheyeCamera<float> fromRecord(record);
  const FisheyeCamera<float> direct(12, 6, 900.0f, cv::Point2f(960.0f, 950.0f));
  EXPECT_EQ(fromRecord.fov, 200.0f);
  EXPECT_EQ(fromRecord.lensType, 12);
  EXPECT_EQ(fromRecord.version, 6);
  EXPECT_EQ(fromRecord.cx, direct.cx);
  EXPECT_EQ(fromRecord.cy, direct.cy);
  EXPECT_EQ(fromRecord.scale, direct.scale);
  EXPECT_EQ(fromRecord.invScale, direct.invScale);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fromRecord.coeffs[i], direct.coeffs[i]);
}

// Rays from pixels across the circle project back to the same pixels.
TEST(FisheyeCameraTest, RayAndProjectionAreInverseAcrossTheCircle) {
  for (int type : {1, 6, 10, 13, 0}) {
    SCOPED_TRACE(type);
    const FisheyeCamera<float> camera(type, 0, 950.0f, 1000.0f, 980.0f);
    // Calls through the base reference exercise the virtual slots, which is how code that knows
    // only Camera reaches a model.
    const Camera<float>& base = camera;
    // The fractions stop short of 0 and 1: the centre has no azimuth and the rim is a boundary,
    // and both are tested separately.
    for (float fraction : {0.001f, 0.05f, 0.3f, 0.7f, 0.95f, 0.999f}) {
      for (float psi : {0.3f, 1.9f, 3.0f, -2.2f}) {
        const cv::Point2f pixel(1000.0f + 950.0f * fraction * std::cos(psi),
                                980.0f + 950.0f * fraction * std::sin(psi));
        cv::Point3f ray;
        ASSERT_EQ(base.toRay(pixel, ray), 0);
        EXPECT_NEAR(cv::norm(ray), 1.0, 1e-6);
        cv::Point2f back;
        base.projection(ray, back);
        EXPECT_NEAR(back.x, pixel.x, 1e-3) << fraction << " " << psi;
        EXPECT_NEAR(back.y, pixel.y, 1e-3) << fraction << " " << psi;
      }
    }
  }
}

TEST(FisheyeCameraTest, PointsThatCannotBeImaged) {
  const FisheyeCamera<double> camera(1, 0, 950.0, 1000.0, 980.0);
  cv::Point2d pixel;
  camera.projection(cv::Point3d(0, 0, 0), pixel);
  EXPECT_EQ(pixel, cv::Point2d(-1, -1));
  // The squared length is 1e-8 + 4e-8 = 5e-8, against a limit of about 1.19e-7. The direction
  // itself would be well inside the view, so only the length rejects it.
  camera.projection(cv::Point3d(1e-4, 0, 2e-4), pixel);  // squared length below 2^-23
  EXPECT_EQ(pixel, cv::Point2d(-1, -1));

  // Walk a point across the rim (110 degrees) until its angle reaches it:
  // there it is outside; one step inside it lands just inside the circle.
  double z = std::cos(110.0 * M_PI / 180.0) - 1e-12;
  // With x fixed, a falling z widens the angle. The first loop therefore steps towards -1 to be at
  // or past 110 degrees, and the second towards 1 to get back under it, one representable double
  // at a time.
  const double x = std::sin(110.0 * M_PI / 180.0);
  auto angle = [&](double zz) { return std::atan2(x, zz) * (180.0 / M_PI); };
  while (angle(z) < 110.0) z = std::nextafter(z, -1.0);
  camera.projection(cv::Point3d(x, 0, z), pixel);
  EXPECT_EQ(pixel, cv::Point2d(-1, -1));
  double inside = z;
  while (!(angle(inside) < 110.0)) inside = std::nextafter(inside, 1.0);
  camera.projection(cv::Point3d(x, 0, inside), pixel);
  // The last angle inside the rim must land on the circle's edge, 950 pixels from the centre, so
  // nothing is lost between the field of view and the radius.
  EXPECT_NEAR(pixel.x, 1000.0 + 950.0, 1e-6);

  // With 220 degrees, a point behind the lens plane is still imaged.
  camera.projection(cv::Point3d(1, 0, -0.1), pixel);
  // About 95.7 degrees off the axis: past 90, yet inside the 110 degree half angle.
  const double theta = std::atan2(1.0, -0.1) * 180.0 / M_PI;
  EXPECT_NEAR(pixel.x, 1000.0 + Lens::fov2Radius(theta, 1) * camera.scale, 1e-9);
  EXPECT_EQ(pixel.y, 980.0);
}

TEST(FisheyeCameraTest, CentreAxisAndBeyondTheCircle) {
  const FisheyeCamera<float> camera(1, 0, 950.0f, 1000.0f, 980.0f);
  cv::Point3f ray;
  EXPECT_EQ(camera.toRay(cv::Point2f(1000.0f, 980.0f), ray), 0);
  // Exact equality: at zero radius there is no azimuth to divide out, and the ray must still be
  // the plain axis.
  EXPECT_EQ(ray, cv::Point3f(0, 0, 1));
  cv::Point2f pixel;
  camera.projection(cv::Point3f(0, 0, 5), pixel);
  EXPECT_EQ(pixel, cv::Point2f(1000.0f, 980.0f));
  // Straight behind the lens is 180 degrees off the axis, far past the 110 degree limit, although
  // x and y are zero as on the forward axis.
  camera.projection(cv::Point3f(0, 0, -5), pixel);
  EXPECT_EQ(pixel, cv::Point2f(-1, -1));
  // Beyond the circle no angle fits: result 0, NaN ray.
  EXPECT_EQ(camera.toRay(cv::Point2f(1000.0f + 960.0f, 980.0f), ray), 0);
  // The return value does not tell this case from a good ray, so a caller has to test the ray
  // itself. The equidistant model differs: it returns -1 with a zero ray.
  EXPECT_TRUE(isNan(ray));
}

TEST(FisheyeCameraTest, OwnPolynomialAndFieldOfView) {
  // P(a) = a: an equidistant lens in degrees, 180 degrees on a 500 px circle.
  const float coeffs[5] = {0, 1, 0, 0, 0};
  // The polynomial and field of view passed here replace those that type 1 would bring.
  const FisheyeCamera<float> camera(1, 0, 500.0f, cv::Point2f(600, 400), coeffs, 180.0f);
  EXPECT_FLOAT_EQ(camera.scale, 500.0f / 90.0f);
  cv::Point2f pixel;
  camera.projection(cv::Point3f(1, 0, 1), pixel);
  // The direction (1, 0, 1) is 45 degrees off the axis, and 45 * 500 / 90 = 250 pixels.
  EXPECT_NEAR(pixel.x, 600.0f + 250.0f, 1e-3);
  cv::Point3f ray;
  camera.toRay(cv::Point2f(600, 400 + 250), ray);
  EXPECT_NEAR(ray.y, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(ray.z, std::sqrt(0.5), 1e-6);
}

// Slots 0, 2 and 3 wrap the model with R and t. The fisheye's slot 0 needs
// both matrices.
TEST(FisheyeCameraTest, RigidTransformSlots) {
  const FisheyeCamera<double> camera(1, 0, 950.0, 1000.0, 980.0);
  const Camera<double>& base = camera;
  const cv::Mat_<double> R = rotation<double>(0.1, -0.4, 0.25);
  const cv::Mat_<double> t = (cv::Mat_<double>(3, 1) << 0.5, -1.0, 2.0);
  const cv::Point2d pixel(1300.0, 700.0);

  cv::Point3d local, moved;
  base.toRay(pixel, local);
  EXPECT_EQ(base.toRay(pixel, R, t, moved), 0);
  // The rotation is applied first and the translation added afterwards, so the result is a point
  // at unit distance from t, no longer a unit ray.
  const cv::Mat_<double> want = R * cv::Mat_<double>(local) + t;
  EXPECT_NEAR(moved.x, want(0), 1e-12);
  EXPECT_NEAR(moved.y, want(1), 1e-12);
  EXPECT_NEAR(moved.z, want(2), 1e-12);
  EXPECT_THROW(base.toRay(pixel, R, cv::Mat_<double>(), moved), cv::Exception);

  // Slot 2 undoes slot 0: the moved ray's point projects to the pixel.
  cv::Point2d back;
  // Slot 2 takes t away before it rotates, so the inverse of slot 0 needs the transposed R but the
  // same, unnegated t.
  base.projection(moved, R.t(), t, back);
  EXPECT_NEAR(back.x, pixel.x, 1e-6);
  EXPECT_NEAR(back.y, pixel.y, 1e-6);
  // Slot 3 projects R P.
  cv::Point2d viaSlot3, viaModel;
  const cv::Mat_<double> turned = R * cv::Mat_<double>(local);
  base.projection(local, R, viaSlot3);
  base.projection(cv::Point3d(turned(0), turned(1), turned(2)), viaModel);
  EXPECT_EQ(viaSlot3, viaModel);
  EXPECT_THROW(base.projection(local, cv::Mat_<double>(), viaSlot3), cv::Exception);
  // A matrix of the wrong shape is refused just like an empty one.
  EXPECT_THROW(base.projection(local, cv::Mat_<double>(2, 3, 0.0), viaSlot3), cv::Exception);
}

TEST(EquidistFisheyeCameraTest, UnfoldedViewOfTheCalibration) {
  // With 160 pixels per radian and a half angle of pi / 2, the circle's radius is about 251.3
  // pixels. No centre is passed; the constructor derives it.
  const EquidistFisheyeCamera<float> view(160.0f, static_cast<float>(M_PI));
  EXPECT_EQ(view.cx, 251.5f);
  EXPECT_EQ(view.cy, 251.5f);
  const Camera<float>& base = view;

  cv::Point3f ray;
  EXPECT_EQ(base.toRay(cv::Point2f(251, 251), ray), 0);
  const double offAxis = std::asin(std::hypot(ray.x, ray.y));
  // Pixel (251, 251) is half a pixel from the centre both ways, so sqrt(0.5) pixels in all, which
  // is 0.0044 radians at 160 pixels per radian.
  EXPECT_NEAR(offAxis, std::sqrt(0.5) / 160.0, 1e-6);
  EXPECT_NEAR(offAxis, 0.0044, 1e-4);
  // The corner is about 356 pixels from the centre, outside the 251.3 pixel circle.
  EXPECT_EQ(base.toRay(cv::Point2f(0, 0), ray), -1);
  EXPECT_EQ(ray, cv::Point3f(0, 0, 0));
  // The zero ray is no direction for the polynomial fisheye either.
  const FisheyeCamera<float> lens(1, 0, 950.0f, 1000.0f, 980.0f);
  cv::Point2f pixel;
  // A ray that failed in one camera can thus be passed on to another and still ends as (-1, -1),
  // not as a plausible pixel.
  lens.projection(ray, pixel);
  EXPECT_EQ(pixel, cv::Point2f(-1, -1));

  EXPECT_EQ(base.toRay(cv::Point2f(251.5f, 251.5f), ray), 0);
  EXPECT_EQ(ray, cv::Point3f(0, 0, 1));
  base.projection(cv::Point3f(0, 0, 2), pixel);
  EXPECT_EQ(pixel, cv::Point2f(251.5f, 251.5f));
  base.projection(cv::Point3f(0, 0, 0), pixel);
  EXPECT_EQ(pixel, cv::Point2f(-1, -1));

  for (float x : {10.5f, 120.0f, 251.0f, 400.25f, 495.0f}) {
    for (float y : {30.0f, 200.0f, 251.5f, 330.0f}) {
      const cv::Point2f in(x, y);
      // Some grid points lie outside the circle, such as (10.5, 30) at about 327 pixels, and have
      // no ray to project back.
      if (base.toRay(in, ray) != 0) continue;
      base.projection(ray, pixel);
      EXPECT_NEAR(pixel.x, x, 2e-3) << x << " " << y;
      EXPECT_NEAR(pixel.y, y, 2e-3) << x << " " << y;
    }
  }
}

TEST(EquidistFisheyeCameraTest, RimIsInsideForRaysAndOutsideForPoints) {
  // 100 px per radian, 2 radians: the rim is exactly 100 px from the centre.
  const EquidistFisheyeCamera<double> view(50.0, 60.0, 100.0, 2.0);
  cv::Point3d ray;
  // Distance 100 equals the rim exactly and is still accepted; the check below shows that 0.001
  // pixel more is not.
  EXPECT_EQ(view.toRay(cv::Point2d(150.0, 60.0), ray), 0);
  EXPECT_NEAR(std::acos(ray.z), 1.0, 1e-12);
  EXPECT_EQ(view.toRay(cv::Point2d(150.001, 60.0), ray), -1);
  cv::Point2d pixel;
  view.projection(cv::Point3d(std::sin(1.0 + 1e-12), 0.0, std::cos(1.0 + 1e-12)), pixel);
  EXPECT_EQ(pixel, cv::Point2d(-1, -1));
  // An angle 1e-9 radians inside the rim is 1e-7 pixels inside at this scale, hence the tolerance
  // of 1e-6.
  view.projection(cv::Point3d(std::sin(1.0 - 1e-9), 0.0, std::cos(1.0 - 1e-9)), pixel);
  EXPECT_NEAR(pixel.x, 150.0, 1e-6);

  // Beyond the rim slot 0 gives the zero ray without applying R and t.
  const cv::Mat_<double> R = rotation<double>(0.0, 0.3, 0.0);
  const cv::Mat_<double> t = (cv::Mat_<double>(3, 1) << 1.0, 2.0, 3.0);
  EXPECT_EQ(view.toRay(cv::Point2d(200.0, 60.0), R, t, ray), -1);
  // Had t been added to the zero ray, this would read (1, 2, 3), which looks like a valid point.
  EXPECT_EQ(ray, cv::Point3d(0, 0, 0));
  // An empty t is allowed here and means rotation only, unlike the polynomial fisheye, whose slot
  // 0 throws.
  EXPECT_EQ(view.toRay(cv::Point2d(60.0, 70.0), R, cv::Mat_<double>(), ray), 0);
  cv::Point3d local;
  view.toRay(cv::Point2d(60.0, 70.0), local);
  const cv::Mat_<double> want = R * cv::Mat_<double>(local);
  EXPECT_NEAR(ray.x, want(0), 1e-12);
  EXPECT_NEAR(ray.z, want(2), 1e-12);
}

TEST(RectlineCameraTest, PinholeRayAndProjection) {
  const RectlineCamera<float> camera(500.0f, 320.0f, 240.0f);
  cv::Point3f ray;
  EXPECT_EQ(camera.toRay(cv::Point2f(420, 240), ray), 0);
  // The pinhole ray is not normalised: it is the offset from the centre with the focal length as
  // z, here 420 - 320 = 100, 0 and 500. Callers that need a unit ray must scale it themselves.
  EXPECT_EQ(ray, cv::Point3f(100, 0, 500));
  cv::Point2f pixel;
  camera.projection(cv::Point3f(100, 0, 500), pixel);
  EXPECT_NEAR(pixel.x, 420.0f, 1e-4);
  EXPECT_NEAR(pixel.y, 240.0f, 1e-4);
  // No depth test: z = 0 divides by epsilon alone.
  camera.projection(cv::Point3f(1, 1, 0), pixel);
  EXPECT_TRUE(std::isfinite(pixel.x));
  // With a focal length of 500, a result above 1e9 means a divisor below 5e-7. The pixel is huge
  // but finite, so a finite value does not prove that the point was in front of the camera.
  EXPECT_GT(pixel.x, 1e9f);
}

TEST(RectlineCameraTest, ArbitraryRotationTurnsRaysAndSharesItsMatrix) {
  const cv::Mat_<double> identity = cv::Mat_<double>::eye(3, 3);
  const RectlineCamera<double> plain(500.0, 320.0f, 240.0f);
  const ArbitraryRectlineCamera<double> same(500.0, 320.0f, 240.0f, identity);
  const Camera<double>& base = same;
  for (const cv::Point2d& pixel : {cv::Point2d(0, 0), cv::Point2d(420, 240), cv::Point2d(17, 455)}) {
    cv::Point3d a, b;
    plain.toRay(pixel, a);
    base.toRay(pixel, b);
    // Exact equality holds because multiplying by the identity changes no bits of these values.
    EXPECT_EQ(a, b);
    cv::Point2d pa, pb;
    plain.projection(a, pa);
    base.projection(a, pb);
    EXPECT_EQ(pa, pb);
  }

  cv::Mat_<double> R = rotation<double>(0.2, 0.1, -0.3);
  // The camera keeps a matrix header that shares R's data, not a copy of the numbers. The steps
  // below rely on writing into R in place; giving R another matrix's data would leave the camera
  // with the old values.
  const ArbitraryRectlineCamera<double> turned(500.0, cv::Point2f(320.0f, 240.0f), R);
  cv::Point3d ray;
  turned.toRay(cv::Point2d(400, 200), ray);
  cv::Point2d back;
  turned.projection(ray, back);
  EXPECT_NEAR(back.x, 400.0, 1e-9);
  EXPECT_NEAR(back.y, 200.0, 1e-9);
  // The camera sees later changes of the matrix it was given.
  R.setTo(0.0);
  R(0, 0) = R(1, 1) = R(2, 2) = 1.0;
  turned.toRay(cv::Point2d(400, 200), ray);
  // With the identity written into the shared matrix, the plain pinhole ray returns: 400 - 320 =
  // 80, 200 - 240 = -40, and 500.
  EXPECT_EQ(ray, cv::Point3d(80, -40, 500));
  // Slot 0 turns by R after the camera's own rotation and adds t; slot 3
  // projects R times the inverse rotation of the point.
  rotation<double>(0.2, 0.1, -0.3).copyTo(R);  // in place: the camera sees it
  const cv::Mat_<double> outer = rotation<double>(-0.5, 0.0, 0.4);
  const cv::Mat_<double> t = (cv::Mat_<double>(3, 1) << 1.0, -2.0, 3.0);
  cv::Point3d local, moved;
  plain.toRay(cv::Point2d(400, 200), local);
  turned.toRay(cv::Point2d(400, 200), outer, t, moved);
  // Read from right to left: the pinhole ray, the camera's own rotation, the outer rotation, then
  // the translation.
  const cv::Mat_<double> want = outer * R * cv::Mat_<double>(local) + t;
  EXPECT_NEAR(moved.x, want(0), 1e-9);
  EXPECT_NEAR(moved.y, want(1), 1e-9);
  EXPECT_NEAR(moved.z, want(2), 1e-9);
  const cv::Point3d p(30.0, -20.0, 400.0);
  // The camera's own rotation is undone first and the outer one applied after it. Swapping the two
  // gives another point, as rotations about different axes do not commute.
  const cv::Mat_<double> q = outer * R.t() * cv::Mat_<double>(p);
  cv::Point2d viaSlot3, viaPinhole;
  turned.projection(p, outer, viaSlot3);
  plain.projection(cv::Point3d(q(0), q(1), q(2)), viaPinhole);
  EXPECT_NEAR(viaSlot3.x, viaPinhole.x, 1e-9);
  EXPECT_NEAR(viaSlot3.y, viaPinhole.y, 1e-9);

  // Every slot but the ray needs the rotation.
  const ArbitraryRectlineCamera<double> none;
  EXPECT_EQ(none.toRay(cv::Point2d(3, 4), ray), 0);
  EXPECT_THROW(none.projection(ray, back), cv::Exception);
}

TEST(EquirectCameraTest, LongitudeAndPolarAngle) {
  // The single parameter is pixels per radian, so the full panorama is 200 * pi, about 628.3, wide
  // and 100 * pi, about 314.2, high.
  const EquirectCamera<double> camera(100.0);
  const double s = 100.0;
  cv::Point3d ray;
  camera.toRay(cv::Point2d(0, 0), ray);
  EXPECT_EQ(ray, cv::Point3d(0, 0, 1));
  // Both coordinates stand for pi / 2: a quarter turn of longitude on the equator, which is the +y
  // axis.
  camera.toRay(cv::Point2d(50 * M_PI, 50 * M_PI), ray);
  EXPECT_NEAR(ray.x, 0.0, 1e-15);
  EXPECT_NEAR(ray.y, 1.0, 1e-15);
  EXPECT_NEAR(ray.z, 0.0, 1e-15);
  cv::Point2d pixel;
  camera.projection(cv::Point3d(0, -1, 0), pixel);
  // The longitude of -y is -pi / 2, which must come out as 3 * pi / 2, hence 150 * pi and not a
  // negative column.
  EXPECT_NEAR(pixel.x, 150 * M_PI, 1e-12);
  EXPECT_NEAR(pixel.y, 50 * M_PI, 1e-12);
  camera.projection(cv::Point3d(0, 0, -1), pixel);
  // Only the row is checked, since longitude has no meaning at a pole.
  EXPECT_NEAR(pixel.y, M_PI * s, 1e-12);
  // The samples stay within 628.3 by 314.2 and off the poles; a longitude past the seam would come
  // back wrapped, and one at a pole would be lost.
  for (double u : {1.0, 200.0, 450.0, 620.0}) {
    for (double v : {3.0, 150.0, 310.0}) {
      camera.toRay(cv::Point2d(u, v), ray);
      camera.projection(ray, pixel);
      EXPECT_NEAR(pixel.x, u, 1e-9);
      EXPECT_NEAR(pixel.y, v, 1e-9);
    }
  }
}

// With both matrices empty slot 2 is the model projection, and slot 0 the
// model ray (not for the fisheye, whose slot 0 needs R and t), for every model.
TEST(CameraSlotsTest, EmptyTransformIsTheModelItself) {
  const FisheyeCamera<float> fisheye(1, 0, 950.0f, 1000.0f, 980.0f);
  const EquidistFisheyeCamera<float> equidist(160.0f, static_cast<float>(M_PI));
  const RectlineCamera<float> pinhole(500.0f, 320.0f, 240.0f);
  const EquirectCamera<float> equirect(100.0f);
  const std::vector<const Camera<float>*> cameras = {&fisheye, &equidist, &pinhole, &equirect};
  const cv::Mat_<float> empty;
  for (size_t i = 0; i < cameras.size(); ++i) {
    SCOPED_TRACE(i);
    // The second point is the wider one, about 77 degrees off the z axis, and still inside the 90
    // and 110 degree half angles of the two fisheyes, so real pixels are compared and not two (-1,
    // -1) results.
    for (const cv::Point3f& p : {cv::Point3f(0.3f, -0.2f, 1.0f), cv::Point3f(-2.0f, 1.0f, 0.5f)}) {
      cv::Point2f viaSlot2, viaSlot4;
      cameras[i]->projection(p, empty, empty, viaSlot2);
      cameras[i]->projection(p, viaSlot4);
      EXPECT_EQ(viaSlot2, viaSlot4);
    }
    // Index 0 is the polynomial fisheye, so the order of the list above matters to this skip.
    if (i == 0) continue;
    cv::Point3f viaSlot0, viaSlot1;
    cameras[i]->toRay(cv::Point2f(250.0f, 200.0f), empty, empty, viaSlot0);
    cameras[i]->toRay(cv::Point2f(250.0f, 200.0f), viaSlot1);
    EXPECT_EQ(viaSlot0, viaSlot1);
  }
}

}  // namespace
