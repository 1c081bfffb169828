/*
 * Checks vlq::EulerAlign::update, which fits one rotation to pairs of directions and writes it
 * into the yaw, pitch and roll of six lenses in an offset string, and the rotation builders beside
 * it. Strings are assembled from angle triples, passed through the update, then parsed back into
 * matrices. Rotations are compared as matrices because different Euler triples can describe the
 * same one. Without pairs the angles still pass through a matrix and back, while refused input or
 * a failed fit must leave the string untouched.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <opencv2/core.hpp>

#include "Offset.h"
#include "Stitcher/EulerAlign.h"

namespace {

struct Angles {
  float yaw, pitch, roll;
};

std::string lensGroup(const Angles& a) {
  char text[160];
  // Three decimals round an angle by up to 0.0005 degrees, so rotations read back from a string
  // need a tolerance. The closing underscore lets the next group or the version follow directly.
  std::snprintf(text, sizeof(text), "1090.500_1520.250_1480.750_%0.3f_%0.3f_%0.3f_3040_3040_10_",
                a.yaw, a.pitch, a.roll);
  return text;
}

std::string offsetOf(const std::vector<Angles>& lenses, int count = -1, int version = 1) {
  // A negative count stands for the real number of lenses.
  std::string s = std::to_string(count < 0 ? lenses.size() : count) + "_";
  for (const Angles& a : lenses) s += lensGroup(a);
  // The string splits into 1 + 9 * n + 1 tokens: for six lenses that is 56, with the version at
  // index 55.
  return s + std::to_string(version);
}

std::vector<Angles> sixLenses() {
  return {{30, 120, 10}, {0, 90, 0}, {0, -90, 0}, {30, 20, 10}, {-45, 5, 170}, {100, -30, -60}};
}

// L = Ry(pitch + 90) Rz(yaw) Rx(roll), in double precision.
Eigen::Matrix3d lensMatrix(double yaw, double pitch, double roll) {
  const double k = M_PI / 180;
  return (Eigen::AngleAxisd((pitch + 90) * k, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(yaw * k, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(roll * k, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

std::vector<Eigen::Matrix3d> lensMatrices(const std::string& offset) {
  vlq::Offset parsed;
  parsed.setOffset(offset);
  std::vector<float> roll, pitch, yaw;
  // getEuler fills roll, pitch, yaw, the reverse of the order in the string.
  parsed.getEuler(roll, pitch, yaw);
  std::vector<Eigen::Matrix3d> out;
  for (size_t k = 0; k < roll.size(); ++k) out.push_back(lensMatrix(yaw[k], pitch[k], roll[k]));
  return out;
}

double degreesApart(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // The transpose of a rotation is its inverse, so the product is the turn leading from a to b,
  // and its angle measures the difference whatever the axis.
  return Eigen::AngleAxisd(a.transpose() * b).angle() * 180 / M_PI;
}

std::vector<std::string> tokens(const std::string& s) { return vlq::Offset::split(s); }

TEST(EulerAlignTest, BuildersMultiplyOnTheRightAndDropWholeTurns) {
  // Starting from a matrix other than the identity makes the side of the multiplication matter: a
  // builder multiplying on the left would give another result.
  Eigen::Matrix3d m = lensMatrix(10, 20, 30);
  const Eigen::Matrix3d start = m;
  vlq::rotYaw_t1(725.0, m);  // two turns and 5 degrees
  vlq::rotPitch_t1(-370.0, m);
  vlq::rotRoll_t1(3.0, m);
  const double k = M_PI / 180;
  const Eigen::Matrix3d expected =
      start * (Eigen::AngleAxisd(5 * k, Eigen::Vector3d::UnitZ()) *
               Eigen::AngleAxisd(-10 * k, Eigen::Vector3d::UnitY()) *
               Eigen::AngleAxisd(3 * k, Eigen::Vector3d::UnitX()))
                  .toRotationMatrix();
  EXPECT_LT((m - expected).norm(), 1e-12);

  // The derivative of a Jet is only scaled, never wrapped.
  using J = ceres::Jet<double, 1>;
  Eigen::Matrix<J, 3, 3> j = Eigen::Matrix<J, 3, 3>::Identity();
  // The second argument seeds derivative slot 0, so v[0] holds the change per degree of yaw.
  vlq::rotYaw_t1(J(365.0, 0), j);
  EXPECT_NEAR(j(1, 0).a, std::sin(5 * k), 1e-12);
  // Element (1, 0) of a yaw matrix is sin(x * k); its derivative by degrees is k * cos(x * k),
  // about 0.0174 at 5 degrees.
  EXPECT_NEAR(j(1, 0).v[0], std::cos(5 * k) * k, 1e-12);
}

TEST(EulerAlignTest, KnownRotationIsRecovered) {
  cv::RNG rng(3);
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(5 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  std::vector<cv::Point3f> source, target;
  for (int i = 0; i < 24; ++i) {
    Eigen::Vector3d p(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0));
    p /= p.cwiseAbs().maxCoeff();  // on the cube of half-width 1
    const Eigen::Vector3d q = turn * p;
    source.emplace_back(p.x(), p.y(), p.z());
    target.emplace_back(q.x(), q.y(), q.z());
  }
  std::string offset = offsetOf(sixLenses());
  const auto before = lensMatrices(offset);
  vlq::EulerAlign::update(offset, source, target);
  const auto after = lensMatrices(offset);
  ASSERT_EQ(after.size(), 6u);
  // With q = turn * p, before * q equals (before * turn) * p, so the fitted turn belongs on the
  // right of each lens matrix.
  for (size_t k = 0; k < 6; ++k) EXPECT_LT(degreesApart(after[k], before[k] * turn), 0.01) << k;
}

TEST(EulerAlignTest, NoPairsRewritesAnglesInNormalForm) {
  std::string offset = offsetOf(sixLenses(), 6, 1);
  const auto before = lensMatrices(offset);
  std::vector<cv::Point3f> none;
  vlq::EulerAlign::update(offset, none, none);
  const auto t = tokens(offset);
  ASSERT_EQ(t.size(), 56u);
  EXPECT_EQ(t[0], "6");
  // yaw, pitch, roll of lens k are tokens 4..6 of its group.
  const auto angles = [&](int k) {
    return t[1 + 9 * k + 3] + "/" + t[1 + 9 * k + 4] + "/" + t[1 + 9 * k + 5];
  };
  // Ry(210) Rz(30) Rx(10) equals Ry(30) Rz(150) Rx(-170), and taking 90 off the first angle gives
  // pitch -60.
  EXPECT_EQ(angles(0), "150.000/-60.000/-170.000");
  // Unchanged in value; its roll comes back as "-0.000".
  EXPECT_EQ(angles(2), "0.000/-90.000/-0.000");
  EXPECT_EQ(angles(3), "30.000/20.000/10.000");
  const auto after = lensMatrices(offset);
  for (size_t k = 0; k < 6; ++k) EXPECT_LT(degreesApart(after[k], before[k]), 0.002) << k;
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(t[1 + 9 * k], "1090.500");
    EXPECT_EQ(t[1 + 9 * k + 1], "1520.250");
    EXPECT_EQ(t[1 + 9 * k + 2], "1480.750");
    EXPECT_EQ(t[1 + 9 * k + 6], "3040");
    EXPECT_EQ(t[1 + 9 * k + 8], "10");
  }
  EXPECT_EQ(t[55], "1");
}

TEST(EulerAlignTest, LensCountAndShortInput) {
  std::vector<cv::Point3f> none;
  // More than six groups: the first six, counted as six.
  auto seven = sixLenses();
  seven.push_back({1, 2, 3});
  std::string offset = offsetOf(seven, 7, 0);
  vlq::EulerAlign::update(offset, none, none);
  auto t = tokens(offset);
  ASSERT_EQ(t.size(), 56u);
  EXPECT_EQ(t[0], "6");
  EXPECT_EQ(t[55], "0");

  // Five groups, a broken string or a short target list: unchanged.
  auto five = sixLenses();
  five.pop_back();
  std::vector<cv::Point3f> two{{1, 0, 0}, {0, 1, 0}}, one{{1, 0, 0}};
  for (const std::string& original : {offsetOf(five), std::string("6_1_2_3"), std::string()}) {
    std::string s = original;
    vlq::EulerAlign::update(s, none, none);
    EXPECT_EQ(s, original);
  }
  const std::string six = offsetOf(sixLenses());
  std::string s = six;
  // Two sources against one target.
  vlq::EulerAlign::update(s, two, one);
  EXPECT_EQ(s, six);

  // A pair the solver cannot evaluate: the fit fails and the string stays.
  std::vector<cv::Point3f> broken{{std::nanf(""), 0, 0}, {0, 1, 0}}, fine{{1, 0, 0}, {0, 1, 0}};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  vlq::EulerAlign::update(s, broken, fine);
  ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, six);
  EXPECT_NE(log.find("align offset: fit failed"), std::string::npos) << log;
  // This text would announce a rewritten string, so it must be absent after a failed fit.
  EXPECT_EQ(log.find("align offset:6_"), std::string::npos) << log;
}

TEST(EulerAlignTest, NegativeZeroIsKept) {
  // A roll just below zero stays negative through the decomposition.
  std::string offset = offsetOf({{30, 20, -0.0004f}, {30, 20, -0.0004f}, {30, 20, -0.0004f},
                                 {30, 20, -0.0004f}, {30, 20, -0.0004f}, {30, 20, -0.0004f}});
  std::vector<cv::Point3f> none;
  vlq::EulerAlign::update(offset, none, none);
  // Token 6 is the first lens's roll, 1 + 9 * 0 + 5. At three decimals -0.0004 prints as -0.000,
  // and only the sign shows that it stayed below zero.
  EXPECT_EQ(tokens(offset)[6], "-0.000") << offset;
}

}  // namespace
