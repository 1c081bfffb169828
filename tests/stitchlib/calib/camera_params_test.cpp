// The lens records: construction from a lens type, the text-file form, the
// pose's change of axes by lens type and version, and the Euler orders.

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <sstream>
#include <vector>

#include "AutoCalib/CameraParams.h"
#include "Lens.h"
#include "RecordMatrices.h"

namespace {

// Converts a rotation vector in radians to a matrix. Rodrigues runs in double and each element is
// cast afterwards, so another T receives the rounded double result. x, y and z are not Euler
// angles, which is why Rx, Ry and Rz each fill just one of them.
template <typename T>
cv::Matx<T, 3, 3> rotation(double x, double y, double z) {
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(x, y, z), R);
  cv::Matx<T, 3, 3> out;
  for (int i = 0; i < 9; ++i) out.val[i] = static_cast<T>(R.val[i]);
  return out;
}
cv::Matx33d Rx(double deg) { return rotation<double>(deg * CV_PI / 180, 0, 0); }
cv::Matx33d Ry(double deg) { return rotation<double>(0, deg * CV_PI / 180, 0); }
cv::Matx33d Rz(double deg) { return rotation<double>(0, 0, deg * CV_PI / 180); }

using calib_test::refinedOf;
using calib_test::rotationOf;

// Starts from 0, so equal matrices give exactly 0, which the zero-pose test compares without a
// tolerance.
double maxDifference(const cv::Matx33d& a, const cv::Matx33d& b) {
  double worst = 0;
  for (int i = 0; i < 9; ++i) worst = std::max(worst, std::abs(a.val[i] - b.val[i]));
  return worst;
}

template <typename T>
class RecordTest : public ::testing::Test {};
TYPED_TEST_SUITE(RecordTest, calib_test::RealTypes);

TYPED_TEST(RecordTest, LensTypeGivesFieldOfViewAndPolynomial) {
  using T = TypeParam;
  struct Case {
    int type;
    double fov;
    int row;  // lens type whose polynomial is expected
  };
  // The polynomial row can differ from the type asked for: types 0 and 14 expect type 3's row with
  // 236 degrees, and 257 expects type 1's with 220. The record must still keep the number it was
  // given as lensType.
  for (const Case& c : {Case{13, 210, 13}, Case{0, 236, 3}, Case{14, 236, 3}, Case{257, 220, 1},
                        Case{10, 200.3, 10}}) {
    SCOPED_TRACE(c.type);
    const tagFisheyeIntrincParams<T> lens(c.type, 7);
    EXPECT_EQ(lens.cx, T(0));
    EXPECT_EQ(lens.cy, T(0));
    EXPECT_EQ(lens.radius, T(1));
    // The expected value is cast to T first because 200.3 has no exact float form; comparing it as
    // double would fail for float records.
    EXPECT_EQ(lens.fov, static_cast<T>(c.fov));
    std::vector<double> row;
    vlq::Lens::getCoeff(row, c.row);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lens.coeffs[i], static_cast<T>(row[i]));
    EXPECT_EQ(lens.lensType, c.type);
    EXPECT_EQ(lens.version, 7);
  }
  // The default record differs from the typed one: its radius is 0, where the constructor with a
  // type sets 1.
  const tagFisheyeIntrincParams<T> empty;
  EXPECT_EQ(empty.radius, T(0));
  EXPECT_EQ(empty.fov, T(0));
  EXPECT_EQ(empty.lensType, 0);
  EXPECT_EQ(empty.version, 0);
}

TEST(RecordTextFileTest, IntrinsicsWriteLineByLineAndReadBack) {
  const tagFisheyeIntrincParams<float> lens(1, 7);
  std::stringstream text;
  ASSERT_TRUE(lens.write(text));
  // Layout: centre, radius, field of view, five coefficients, lens type, version. The space after
  // the last coefficient is part of the compared text.
  EXPECT_EQ(text.str(), "0 0\n1\n220\n-0.0004 0.0192 -7.897e-06 -1.045e-07 -2.494e-09 \n1\n7\n");

  tagFisheyeIntrincParams<float> back;
  ASSERT_TRUE(back.read(text));
  EXPECT_EQ(back.radius, 1.0f);
  EXPECT_EQ(back.fov, 220.0f);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back.coeffs[i], lens.coeffs[i]);
  EXPECT_EQ(back.lensType, 1);
  EXPECT_EQ(back.version, 7);

  // Cut before the version.
  std::stringstream truncated(text.str().substr(0, text.str().size() - 4));
  // str() returns the whole buffer even though read has consumed it. The four characters dropped
  // are the lens type, the version and their newlines, so reading runs out after the coefficient
  // line.
  EXPECT_FALSE(back.read(truncated));
}

TEST(RecordTextFileTest, PoseWritesTwoLinesAndReadsBack) {
  // These values are binary fractions that print in full, so the text and the values read back can
  // be compared exactly.
  const double axis[3] = {0.5, -0.25, 0.125};
  const double shift[3] = {1, 2, 3};
  const tagExtrincParams<double> pose(axis, shift);
  std::stringstream text;
  ASSERT_TRUE(pose.write(text));
  EXPECT_EQ(text.str(), "0.5 -0.25 0.125\n1 2 3\n");
  tagExtrincParams<double> back;
  ASSERT_TRUE(back.read(text));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back.axisAngle[i], axis[i]);
    EXPECT_EQ(back.translation[i], shift[i]);
  }
  std::stringstream truncated("0.5 -0.25 0.125\n1 2");
  EXPECT_FALSE(back.read(truncated));
  // A stream that cannot take the text says so.
  std::ostringstream closed;
  closed.setstate(std::ios::badbit);
  EXPECT_FALSE(pose.write(closed));
}

TYPED_TEST(RecordTest, ZeroPoseRefinesToIdentityForVersion7AndRx180ForVersion6) {
  using T = TypeParam;
  const tagExtrincParams<T> zero;
  EXPECT_EQ(maxDifference(rotationOf(zero), cv::Matx33d::eye()), 0.0);
  // Version 6 differs from version 7 by a half turn about x, which negates the y and z diagonal
  // entries. The 1e-12 bound applies to float records too.
  EXPECT_LT(maxDifference(refinedOf(zero, 3, 7), cv::Matx33d::eye()), 1e-12);
  EXPECT_LT(maxDifference(refinedOf(zero, 3, 6), cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)), 1e-12);
}

// Building a pose from pitch, yaw and roll and asking for its angles is the
// identity, except type 13 from version 8 up, which comes back turned by
// Rz(180).
TYPED_TEST(RecordTest, PoseFromAnglesGivesItsAnglesBack) {
  using T = TypeParam;
  struct Case {
    int type;
    int version;
  };
  // Type 13 is tried just below version 8, where the turn begins, and at -1, the value the string
  // reader stores when the version is absent.
  for (const Case& c : {Case{3, 6}, Case{3, 7}, Case{13, 0}, Case{13, -1}, Case{13, 7},
                        Case{3, 0}, Case{12, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.type << " v" << c.version);
    const tagExtrincParams<T> pose(T(10), T(20), T(30), c.type, c.version);
    EXPECT_EQ(pose.translation[0], T(0));
    T e0, e1, e2;
    pose.getEuler(e0, e1, e2, c.type, c.version);
    // The constructor takes degrees while getEuler returns radians, so the results are scaled
    // before the comparison.
    const double toDeg = 180.0 / CV_PI;
    EXPECT_NEAR(e0 * toDeg, 10.0, 1e-4);
    EXPECT_NEAR(e1 * toDeg, 20.0, 1e-4);
    EXPECT_NEAR(e2 * toDeg, 30.0, 1e-4);
  }
  const tagExtrincParams<T> pose(T(10), T(20), T(30), 13, 8);
  const cv::Matx33d B(-1, 0, 0, 0, -1, 0, 0, 0, 1);
  // B is Rz(180). Standing on the right, it negates the first two columns of the unturned product.
  // The angles go to the axes in the order y, z, x.
  EXPECT_LT(maxDifference(refinedOf(pose, 13, 8), Ry(10) * Rz(20) * Rx(30) * B), 1e-5);
}

TYPED_TEST(RecordTest, Dcm2EulerReadsEveryOrder) {
  using T = TypeParam;
  const double a0 = 0.3, a1 = -0.4, a2 = 0.5;
  const double deg = 180.0 / CV_PI;
  // The index is the numeric value of the tagEuler_SEQUENCE order, so the products must stay in
  // the enumeration's order. angles[k] belongs to the k-th factor, not to a fixed axis: order 3 is
  // y, z, x. The helpers take degrees, hence the scaling of the radian inputs.
  const cv::Matx33d products[6] = {
      Rx(a0 * deg) * Ry(a1 * deg) * Rz(a2 * deg), Rx(a0 * deg) * Rz(a1 * deg) * Ry(a2 * deg),
      Ry(a0 * deg) * Rx(a1 * deg) * Rz(a2 * deg), Ry(a0 * deg) * Rz(a1 * deg) * Rx(a2 * deg),
      Rz(a0 * deg) * Rx(a1 * deg) * Ry(a2 * deg), Rz(a0 * deg) * Ry(a1 * deg) * Rx(a2 * deg)};
  for (int order = 0; order < 6; ++order) {
    SCOPED_TRACE(order);
    T R[9];
    for (int i = 0; i < 9; ++i) R[i] = static_cast<T>(products[order].val[i]);
    T angles[3];
    DCM2Euler(R, angles, static_cast<tagEuler_SEQUENCE>(order));
    EXPECT_NEAR(angles[0], a0, 1e-5);
    EXPECT_NEAR(angles[1], a1, 1e-5);
    EXPECT_NEAR(angles[2], a2, 1e-5);
  }
  // Gimbal lock: Rz(90) has m10 = 1.
  T R[9];
  for (int i = 0; i < 9; ++i) R[i] = static_cast<T>(Rz(90).val[i]);
  // Set to exactly 1 so that the lock does not depend on how Rodrigues rounds the sine of 90
  // degrees.
  R[3] = T(1);
  // Filled with 7 so that an angle left unwritten at the lock shows up. There the first and last
  // axes line up and only their combined turn is defined; the last angle is reported as 0.
  T angles[3] = {T(7), T(7), T(7)};
  DCM2Euler(R, angles, EULER_YZX);
  EXPECT_NEAR(angles[0], 0, 1e-6);
  EXPECT_NEAR(angles[1], CV_PI / 2, 1e-6);
  EXPECT_EQ(angles[2], T(0));
  // Rounding just past 1 still reads as the lock, not as NaN.
  R[3] = std::nextafter(T(1), T(2));
  DCM2Euler(R, angles, EULER_YZX);
  EXPECT_NEAR(angles[1], CV_PI / 2, 1e-6);

  T untouched[3] = {T(1), T(2), T(3)};
  // The value 6 lies past the six orders tested above, and the output array must stay as it was.
  DCM2Euler(R, untouched, static_cast<tagEuler_SEQUENCE>(6));
  EXPECT_EQ(untouched[0], T(1));
  EXPECT_EQ(untouched[1], T(2));
  EXPECT_EQ(untouched[2], T(3));
}

TYPED_TEST(RecordTest, QuaternionIsScalarLast) {
  using T = TypeParam;
  T q[4];
  // A zero rotation has no axis, yet must give exactly (0, 0, 0, 1).
  tagExtrincParams<T>().getQuaternion(q);
  EXPECT_EQ(q[0], T(0));
  EXPECT_EQ(q[3], T(1));
  const T axis[3] = {T(0.5), T(0), T(0)};
  tagExtrincParams<T>(axis).getQuaternion(q);
  // The quaternion holds the half angle: 0.5 rad about x gives sin 0.25 = 0.2474 first and cos
  // 0.25 = 0.9689 last.
  EXPECT_NEAR(q[0], std::sin(0.25), 1e-6);
  EXPECT_EQ(q[1], T(0));
  EXPECT_EQ(q[2], T(0));
  EXPECT_NEAR(q[3], std::cos(0.25), 1e-6);
}

}  // namespace
