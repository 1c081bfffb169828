#pragma once
// Eye points: pixel positions in one lens's fisheye image. Conversions into
// equirectangular panorama pixels, 3-D directions and the pixels of a
// rectilinear view onto the overlap of two lenses, and back; filters and
// distances of matched pairs seen in such views; and a step search that nudges
// lens angles and circles until matched pairs land closer together.
//
// Lens direction of an eye point at distance r from the centre in direction
// phi: polar angle theta with P(theta) = r * P(fov / 2) / radius, v = (sin
// theta cos phi, sin theta sin phi, cos theta). A radius at or below P(0)
// reads as theta 0 (a type-10 lens centre); one beyond the rim gives a NaN
// direction, which the pair filters drop.
//
// Lens rotation L = Ry(pitch + 90) Rz(yaw) Rx(roll): a panorama direction is
// L^T times the lens direction. A view looks along -x of its own frame, with
// V = L Rz(extra yaw) P taking view directions to lens directions; its pixels
// are (width - D w1 / w0, D w2 / w0 + height) / 2 with D = 90 width / angle.
//
// Pair lists: A[i][j] (first lens of view record i) and B[i][j] (its second
// lens) are one pair; the view records hold at least one record per list and
// lens indices below the record counts.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "Dewarp.h"

namespace vlq {

// A rectilinear view onto the overlap of two lenses. Copies share the two
// lookup maps (view width x view height (x, y) pairs, one per lens), which
// are freed once, with the last copy.
struct _MatchCamera {
  int firstLens = 0;
  int secondLens = 0;
  int width = 0;   // view pixels
  int height = 0;
  float fov = 90.0f;  // view angle across the width, degrees
  float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // P, row-major
  std::shared_ptr<float[]> mapA;  // first lens's fisheye positions per view pixel
  std::shared_ptr<float[]> mapB;  // second lens's
};

class CalculateParams {
 public:
  using Points = std::vector<cv::Point2f>;
  using PointLists = std::vector<Points>;
  // Uniform 32-bit draws for the pair subsampling of getMinDistance.
  using RandomSource = std::function<std::uint32_t()>;

  CalculateParams() = default;
  ~CalculateParams() = default;

  // Eye points -> equirectangular pixels of a width x height panorama; M
  // takes lens directions to panorama directions (3x3, float or double).
  static Points eyePoints2d2Points2d(const Points& points, int width, int height, float cx,
                                     float cy, float radius, const cv::Mat& M, float fov,
                                     int lensType);
  // The record form: 2048 x 1024, M = L^T.
  static Points eyePoints2d2Points2d(const Points& points, const _LenParam& lens,
                                     const _Euler& euler);
  // Eye points -> directions M v (unit length up to rounding).
  static std::vector<cv::Point3f> eyePoints2d2Points3d(const Points& points, float cx, float cy,
                                                       float radius, const cv::Mat& M, float fov,
                                                       int lensType);
  static std::vector<cv::Point3f> eyePoints2d2Points3d(const Points& points, const _LenParam& lens,
                                                       const _Euler& euler);
  // Panorama pixels -> eye points; M takes panorama directions to lens
  // directions. The record form uses the record's panorama size and M = L.
  static Points points2d2EyePoints2d(const Points& points, int width, int height, float cx,
                                     float cy, float radius, const cv::Mat& M, float fov,
                                     int lensType);
  static Points points2d2EyePoints2d(const Points& points, const _LenParam& lens,
                                     const _Euler& euler);
  // Eye points -> view pixels; M takes lens directions to view directions.
  // A direction with w0 > 0 lands where its opposite does.
  static Points eyePoints2RectPoints(const Points& points, int viewWidth, int viewHeight,
                                     float viewAngle, float cx, float cy, float radius,
                                     const cv::Mat& M, float fov, int lensType);
  // The record form: M = V^-1, V = L Rz(extraYaw) P.
  static Points eyePoints2RectPoints(const Points& points, const _LenParam& lens,
                                     const _Euler& euler, const float* viewRotation,
                                     int viewWidth, int viewHeight, float viewAngle,
                                     float extraYaw);
  // View pixels -> eye points; M takes view directions to lens directions
  // (the record form: M = V).
  static Points rectPoints2EyePoints(const Points& points, int viewWidth, int viewHeight,
                                     float viewAngle, float cx, float cy, float radius,
                                     const cv::Mat& M, float fov, int lensType);
  static Points rectPoints2EyePoints(const Points& points, const _LenParam& lens,
                                     const _Euler& euler, const float* viewRotation,
                                     int viewWidth, int viewHeight, float viewAngle,
                                     float extraYaw);

  // Keep the pairs whose first view pixel is not 3 px or more left of the
  // second (both lenses without extra yaw).
  static void getFarPoints(PointLists& A, PointLists& B, int, int,
                           const std::vector<_LenParam>& lenses,
                           const std::vector<_Euler>& eulers,
                           const std::vector<_MatchCamera>& views);
  // Keep the pairs whose first view pixel lies 3 px or more left of the
  // second (extra yaw 180 k for lens k).
  static void getNearPoints(PointLists& A, PointLists& B, int, int,
                            const std::vector<_LenParam>& lenses,
                            const std::vector<_Euler>& eulers,
                            const std::vector<_MatchCamera>& views);

  // Summed squared distance of the pairs: mode 2 between view pixels (extra
  // yaw 180 k), mode 3 between directions; other modes 0. A failure inside
  // (a view or lens index out of range) is logged and gives +infinity.
  static double getDistance(const PointLists& A, const PointLists& B, int, int,
                            std::vector<_LenParam> lenses, const std::vector<_Euler>& eulers,
                            const std::vector<_MatchCamera>& views, int mode);
  // Only the lists of one lens: mode 2 those whose first lens is `lens`
  // (no extra yaw), mode 3 those with `lens` on either side.
  static double getDistance(const PointLists& A, const PointLists& B, int, int,
                            std::vector<_LenParam> lenses, const std::vector<_Euler>& eulers,
                            const std::vector<_MatchCamera>& views, int lens, int mode);

  // Steps lens angles (+-0.2 degrees, lens 0 fixed) and circles (+-0.5 px)
  // while the distance of a random subset of each list (at most 30 pairs,
  // two thirds) falls; ends after three passes without a fall. The
  // default source is seeded from the clock.
  static void getMinDistance(const PointLists& A, const PointLists& B, int, int,
                             std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                             const std::vector<_MatchCamera>& views, int mode,
                             const RandomSource& random);
  static void getMinDistance(const PointLists& A, const PointLists& B, int, int,
                             std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                             const std::vector<_MatchCamera>& views, int mode);
  // Mode 2.
  static void getMinDistance(const PointLists& A, const PointLists& B, int, int,
                             std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                             const std::vector<_MatchCamera>& views);

  // Keeps min(floor(2n / 3), 30) of the n pairs: a random pair swapped to the
  // end and dropped until that many remain.
  static void samplePairs(Points& a, Points& b, const RandomSource& random);

  // Offered for completeness; they do nothing.
  void getEyePoints() {}
  void getMinDistance() {}
};

}  // namespace vlq
