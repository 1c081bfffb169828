/*
 * Converts points between a lens's circle, the panorama and a flat view, and uses those
 * conversions to adjust lens circles and angles so that matched points of two lenses move closer.
 * Overloads taking records work out rotation and field of view, then call the ones with plain
 * numbers, which put each point through EyeModel. A[i], B[i] and views[i] belong together, and
 * equal positions in the two lists are one match, so conversions keep order and length.
 * getMinDistance samples the pairs once and then measures each trial change with getDistance.
 */
#include "Stitcher/CalculateParams.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Lens.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr float kParamsPiF = 3.1415927f;
constexpr float kParamsTwoPiF = 2.0f * kParamsPiF;
constexpr float kAngleStep = 0.2f;   // degrees per trial
constexpr float kCircleStep = 0.5f;  // pixels per trial
constexpr size_t kMaxSampledPairs = 30;

using Points = CalculateParams::Points;

// A 3x3 matrix of any float depth as float; anything else throws.
cv::Matx33f asMatx(const cv::Mat& M) {
  // A wrong shape throws cv::Exception; guardedDistance turns that into an infinite distance,
  // while direct callers of the conversions receive it.
  CV_Assert(M.rows == 3 && M.cols == 3 && M.channels() == 1);
  cv::Mat f;
  M.convertTo(f, CV_32F);
  cv::Matx33f out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = f.at<float>(r, c);
  return out;
}

// A record without its field of view reads the lens type's.
float fovOf(const _LenParam& lens) {
  return lens.fov != 0.0f ? lens.fov : static_cast<float>(Lens::getFov(lens.lensType));
}

// Angle of w from +z. atan2 rather than acos(w2 / |w|): near the axis acos
// of a float loses a hundredth of a pixel at the lens centre.
float polarAngle(const cv::Vec3f& w) { return std::atan2(std::hypot(w[0], w[1]), w[2]); }

// One lens circle: eye point <-> lens direction.
class EyeModel {
 public:
  EyeModel(float cx, float cy, float radius, float fov, int lensType)
      : cx_(cx), cy_(cy), radius_(radius), lensType_(lensType) {
    // fov is the full angle, so half of it lies between axis and rim. rim_ is the lens model's
    // radius at that angle and links model units to pixels.
    rim_ = static_cast<float>(Lens::fov2Radius(fov * 0.5f, lensType));
    centre_ = Lens::fov2Radius(0.0, lensType);
  }

  // Unit direction in the lens frame; NaN components beyond the rim.
  cv::Vec3f direction(const cv::Point2f& p) const {
    const float dx = p.x - cx_;
    const float dy = p.y - cy_;
    const float r = std::sqrt(dx * dx + dy * dy);
    // With radius_ = 1000, a point 500 pixels from the centre gets half of rim_.
    const float relative = r * rim_ / radius_;
    double degrees = 0.0;
    // radius2Fov answers -1 where it finds no angle: at the centre of a lens
    // whose P(0) is 0 that means 0 degrees, beyond the rim no direction.
    if (relative > centre_) {
      degrees = Lens::radius2Fov(relative, lensType_);
      if (degrees < 0.0) {
        // NaN passes through the rotations and projections that follow, so the pair later fails
        // the comparisons in filterPairs instead of counting with a made-up direction.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan, nan};
      }
    }
    const float theta = static_cast<float>(degrees * 3.1415927410125732 / 180.0);
    const float phi = std::atan2(dy, dx);
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
  }

  // Eye point of a lens direction w of any length.
  cv::Point2f eyePoint(const cv::Vec3f& w) const {
    // Only angles of w are used, so its length cancels. This reverses direction(), but without a
    // rim test of its own.
    const float theta = polarAngle(w) * 180.0f / kParamsPiF;
    const float phi = std::atan2(w[1], w[0]);
    const float r = static_cast<float>(Lens::fov2Radius(theta, lensType_)) * radius_ / rim_;
    return {cx_ + r * std::cos(phi), cy_ + r * std::sin(phi)};
  }

 private:
  float cx_, cy_, radius_;
  int lensType_;
  float rim_;
  double centre_;
};

template <typename Out, typename Convert>
std::vector<Out> eachPoint(const Points& points, Convert convert) {
  // Gives one result per point in the same order; filterPairs and squaredSum match lists by index,
  // so a skipped point would shift the later matches.
  std::vector<Out> out;
  out.reserve(points.size());
  for (const cv::Point2f& p : points) out.push_back(convert(p));
  return out;
}

float viewScale(int viewWidth, float viewAngle) {
  // A view 1000 pixels wide gets 1000 at 90 degrees and 2000 at 45: the scale is inversely
  // proportional to the angle and involves no tangent.
  return static_cast<float>(90 * viewWidth) / viewAngle;
}

// L^T: lens directions to panorama directions.
cv::Mat lensToPanorama(const _Euler& euler) {
  cv::Mat m = cv::Mat::eye(3, 3, CV_32F);
  float* p = m.ptr<float>();
  // Undoes panoramaToLens by taking its steps in reverse with negated angles. A change of order or
  // sign in one must be mirrored in the other.
  Dewarp::rotRoll(-euler.roll, p);
  Dewarp::rotYaw(-euler.yaw, p);
  Dewarp::rotPitch(-90.0f - euler.pitch, p);
  return m;
}

// L: panorama directions to lens directions.
cv::Mat panoramaToLens(const _Euler& euler) {
  cv::Mat m = cv::Mat::eye(3, 3, CV_32F);
  float* p = m.ptr<float>();
  Dewarp::rotPitch(euler.pitch + 90.0f, p);
  Dewarp::rotYaw(euler.yaw, p);
  Dewarp::rotRoll(euler.roll, p);
  return m;
}

// V = L Rz(extraYaw) P: view directions to lens directions.
cv::Mat viewToLens(const _Euler& euler, const float* viewRotation, float extraYaw) {
  cv::Mat m = cv::Mat::eye(3, 3, CV_32F);
  float* p = m.ptr<float>();
  // The first three steps repeat panoramaToLens and must stay the same as there; the extra yaw and
  // the view's rotation come after them, on the view side of the product.
  Dewarp::rotPitch(euler.pitch + 90.0f, p);
  Dewarp::rotYaw(euler.yaw, p);
  Dewarp::rotRoll(euler.roll, p);
  Dewarp::rotYaw(extraYaw, p);
  Dewarp::mul(p, viewRotation);
  return m;
}

// The two lists of one view record in its view, lens k with extra yaw
// k * yawPerLens.
void viewPixels(const Points& a, const Points& b, const std::vector<_LenParam>& lenses,
                const std::vector<_Euler>& eulers, const _MatchCamera& view, float yawPerLens,
                Points& ra, Points& rb) {
  // The at() lookups throw on a lens index outside the lists. With yawPerLens = 180, lens 0 is not
  // turned and lens 1 is turned by 180 degrees.
  const int k1 = view.firstLens;
  const int k2 = view.secondLens;
  ra = CalculateParams::eyePoints2RectPoints(a, lenses.at(k1), eulers.at(k1), view.rotation,
                                             view.width, view.height, view.fov,
                                             yawPerLens * static_cast<float>(k1));
  rb = CalculateParams::eyePoints2RectPoints(b, lenses.at(k2), eulers.at(k2), view.rotation,
                                             view.width, view.height, view.fov,
                                             yawPerLens * static_cast<float>(k2));
}

template <typename Keep>
void filterPairs(CalculateParams::PointLists& A, CalculateParams::PointLists& B,
                 const std::vector<_LenParam>& lenses, const std::vector<_Euler>& eulers,
                 const std::vector<_MatchCamera>& views, float yawPerLens, Keep keep) {
  for (size_t i = 0; i < A.size(); ++i) {
    Points ra, rb;
    viewPixels(A[i], B.at(i), lenses, eulers, views.at(i), yawPerLens, ra, rb);
    Points keptA, keptB;
    // Points beyond the shorter list have no partner and are dropped, since only positions below n
    // are copied.
    const size_t n = std::min(ra.size(), rb.size());
    for (size_t j = 0; j < n; ++j) {
      // The test works on view pixels, first lens minus second, but what is kept are the eye
      // points themselves, at the same position in both lists.
      const cv::Point2f d = ra[j] - rb[j];
      if (keep(d.x, d.x * d.x + d.y * d.y)) {
        keptA.push_back(A[i][j]);
        keptB.push_back(B[i][j]);
      }
    }
    A[i] = std::move(keptA);
    B[i] = std::move(keptB);
  }
}

double squaredSum(const Points& p, const Points& q) {
  double sum = 0.0;
  const size_t n = std::min(p.size(), q.size());
  for (size_t j = 0; j < n; ++j) {
    const float dx = q[j].x - p[j].x;
    const float dy = q[j].y - p[j].y;
    // Terms are formed in float and totalled in double. One NaN point makes the total NaN, and
    // such a trial loses the comparison in getMinDistance.
    sum += dx * dx + dy * dy;
  }
  return sum;
}

double squaredSum(const std::vector<cv::Point3f>& p, const std::vector<cv::Point3f>& q) {
  double sum = 0.0;
  const size_t n = std::min(p.size(), q.size());
  for (size_t j = 0; j < n; ++j) {
    const cv::Point3f d = q[j] - p[j];
    sum += d.x * d.x + d.y * d.y + d.z * d.z;
  }
  return sum;
}

// Sum over the lists `counts` admits; lens -1 admits every list.
double distance(const CalculateParams::PointLists& A, const CalculateParams::PointLists& B,
                const std::vector<_LenParam>& lenses, const std::vector<_Euler>& eulers,
                const std::vector<_MatchCamera>& views, int lens, int mode) {
  double total = 0.0;
  for (size_t i = 0; i < A.size(); ++i) {
    const _MatchCamera& view = views.at(i);
    const int k1 = view.firstLens;
    const int k2 = view.secondLens;
    // Mode 2 measures in view pixels and mode 3 between unit directions, so their values cannot be
    // compared. Another mode adds nothing and yields 0.
    if (mode == 2) {
      // In this mode a single lens is measured by the views in which it comes first; mode 3 admits
      // it on either side.
      if (lens >= 0 && k1 != lens) continue;
      Points ra, rb;
      // Over all lists the lenses are turned by 180 degrees times their index, as in
      // getNearPoints; a single lens is measured without extra yaw, as in getFarPoints.
      viewPixels(A[i], B.at(i), lenses, eulers, view, lens >= 0 ? 0.0f : 180.0f, ra, rb);
      total += squaredSum(ra, rb);
    } else if (mode == 3) {
      if (lens >= 0 && k1 != lens && k2 != lens) continue;
      total += squaredSum(
          CalculateParams::eyePoints2d2Points3d(A[i], lenses.at(k1), eulers.at(k1)),
          CalculateParams::eyePoints2d2Points3d(B.at(i), lenses.at(k2), eulers.at(k2)));
    }
  }
  return total;
}

double guardedDistance(const CalculateParams::PointLists& A,
                       const CalculateParams::PointLists& B,
                       const std::vector<_LenParam>& lenses, const std::vector<_Euler>& eulers,
                       const std::vector<_MatchCamera>& views, int lens, int mode) {
  try {
    return distance(A, B, lenses, eulers, views, lens, mode);
  } catch (...) {
    LLOG(ERROR) << "error";
    // A failed measurement must never look like the best trial.
    return std::numeric_limits<double>::infinity();
  }
}

}  // namespace

Points CalculateParams::eyePoints2d2Points2d(const Points& points, int width, int height,
                                             float cx, float cy, float radius, const cv::Mat& M,
                                             float fov, int lensType) {
  const EyeModel eye(cx, cy, radius, fov, lensType);
  const cv::Matx33f m = asMatx(M);
  return eachPoint<cv::Point2f>(points, [&](const cv::Point2f& p) {
    const cv::Vec3f w = m * eye.direction(p);
    const float longitude = std::atan2(w[1], w[0]);
    // Longitude is folded into one turn and runs against x: at width 2048, pi / 2 lands on x =
    // 1536 and 0 on x = 2048.
    return cv::Point2f((1.0f - std::fmod(longitude + kParamsTwoPiF, kParamsTwoPiF) / kParamsTwoPiF) * width,
                       polarAngle(w) * height / kParamsPiF);
  });
}

Points CalculateParams::eyePoints2d2Points2d(const Points& points, const _LenParam& lens,
                                             const _Euler& euler) {
  // The panorama is fixed at 2048 x 1024 here, while the record overload going back reads
  // panoWidth and panoHeight; a round trip agrees only if those are the same size.
  return eyePoints2d2Points2d(points, 2048, 1024, lens.cx, lens.cy, lens.radius,
                              lensToPanorama(euler), fovOf(lens), lens.lensType);
}

std::vector<cv::Point3f> CalculateParams::eyePoints2d2Points3d(const Points& points, float cx,
                                                               float cy, float radius,
                                                               const cv::Mat& M, float fov,
                                                               int lensType) {
  const EyeModel eye(cx, cy, radius, fov, lensType);
  const cv::Matx33f m = asMatx(M);
  return eachPoint<cv::Point3f>(points, [&](const cv::Point2f& p) {
    // When M is a rotation the result is again a unit vector, so the squared distance of two such
    // points runs from 0 to 4, the latter for opposite directions.
    const cv::Vec3f w = m * eye.direction(p);
    return cv::Point3f(w[0], w[1], w[2]);
  });
}

std::vector<cv::Point3f> CalculateParams::eyePoints2d2Points3d(const Points& points,
                                                               const _LenParam& lens,
                                                               const _Euler& euler) {
  return eyePoints2d2Points3d(points, lens.cx, lens.cy, lens.radius, lensToPanorama(euler),
                              fovOf(lens), lens.lensType);
}

Points CalculateParams::points2d2EyePoints2d(const Points& points, int width, int height,
                                             float cx, float cy, float radius, const cv::Mat& M,
                                             float fov, int lensType) {
  const EyeModel eye(cx, cy, radius, fov, lensType);
  const cv::Matx33f m = asMatx(M);
  return eachPoint<cv::Point2f>(points, [&](const cv::Point2f& p) {
    const float colatitude = p.y * kParamsPiF / static_cast<float>(height);
    // Inverts the column formula of eyePoints2d2Points2d: x = 1536 of 2048 gives pi / 2.
    const float longitude = -kParamsTwoPiF * p.x / static_cast<float>(width) + kParamsTwoPiF;
    const cv::Vec3f d(std::sin(colatitude) * std::cos(longitude),
                      std::sin(colatitude) * std::sin(longitude), std::cos(colatitude));
    return eye.eyePoint(m * d);
  });
}

Points CalculateParams::points2d2EyePoints2d(const Points& points, const _LenParam& lens,
                                             const _Euler& euler) {
  return points2d2EyePoints2d(points, lens.panoWidth, lens.panoHeight, lens.cx, lens.cy,
                              lens.radius, panoramaToLens(euler), fovOf(lens), lens.lensType);
}

Points CalculateParams::eyePoints2RectPoints(const Points& points, int viewWidth, int viewHeight,
                                             float viewAngle, float cx, float cy, float radius,
                                             const cv::Mat& M, float fov, int lensType) {
  const EyeModel eye(cx, cy, radius, fov, lensType);
  const cv::Matx33f m = asMatx(M);
  const float D = viewScale(viewWidth, viewAngle);
  return eachPoint<cv::Point2f>(points, [&](const cv::Point2f& p) {
    const cv::Vec3f w = m * eye.direction(p);
    // The view looks along -x, where rectPoints2EyePoints starts its rays. Dividing by w[0]
    // cancels the sign as well as the length, so opposite directions share a pixel.
    return cv::Point2f((static_cast<float>(viewWidth) - D * w[1] / w[0]) * 0.5f,
                       (D * w[2] / w[0] + static_cast<float>(viewHeight)) * 0.5f);
  });
}

Points CalculateParams::eyePoints2RectPoints(const Points& points, const _LenParam& lens,
                                             const _Euler& euler, const float* viewRotation,
                                             int viewWidth, int viewHeight, float viewAngle,
                                             float extraYaw) {
  // viewToLens runs from view to lens and this conversion goes the other way, so it needs the
  // inverse; rectPoints2EyePoints takes the matrix as built.
  const cv::Mat inverse = viewToLens(euler, viewRotation, extraYaw).inv(cv::DECOMP_LU);
  return eyePoints2RectPoints(points, viewWidth, viewHeight, viewAngle, lens.cx, lens.cy,
                              lens.radius, inverse, fovOf(lens), lens.lensType);
}

Points CalculateParams::rectPoints2EyePoints(const Points& points, int viewWidth, int viewHeight,
                                             float viewAngle, float cx, float cy, float radius,
                                             const cv::Mat& M, float fov, int lensType) {
  const EyeModel eye(cx, cy, radius, fov, lensType);
  const cv::Matx33f m = asMatx(M);
  const double D = viewScale(viewWidth, viewAngle);
  return eachPoint<cv::Point2f>(points, [&](const cv::Point2f& p) {
    // In a 1000 x 1000 view at 90 degrees, pixel (750, 500) gives u = 0.5 and t = 0, and
    // eyePoints2RectPoints takes the ray (-1, 0.5, 0) back to x = 750. t has the opposite sign
    // because y grows downwards.
    const float u = static_cast<float>((2.0 * p.x - viewWidth) / D);
    const float t = static_cast<float>((viewHeight - 2.0 * p.y) / D);
    return eye.eyePoint(m * cv::Vec3f(-1.0f, u, t));
  });
}

Points CalculateParams::rectPoints2EyePoints(const Points& points, const _LenParam& lens,
                                             const _Euler& euler, const float* viewRotation,
                                             int viewWidth, int viewHeight, float viewAngle,
                                             float extraYaw) {
  return rectPoints2EyePoints(points, viewWidth, viewHeight, viewAngle, lens.cx, lens.cy,
                              lens.radius, viewToLens(euler, viewRotation, extraYaw),
                              fovOf(lens), lens.lensType);
}

// Keeps a pair whose first point is level with or right of the second in the view, or whose points
// are under 3 pixels apart: dx = -2, dy = 1 stays because 5 < 9.
void CalculateParams::getFarPoints(PointLists& A, PointLists& B, int, int,
                                   const std::vector<_LenParam>& lenses,
                                   const std::vector<_Euler>& eulers,
                                   const std::vector<_MatchCamera>& views) {
  // A NaN fails every comparison, so pairs without a direction go.
  filterPairs(A, B, lenses, eulers, views, 0.0f,
              [](float dx, float squared) { return dx >= 0.0f || squared < 9.0f; });
}

void CalculateParams::getNearPoints(PointLists& A, PointLists& B, int, int,
                                    const std::vector<_LenParam>& lenses,
                                    const std::vector<_Euler>& eulers,
                                    const std::vector<_MatchCamera>& views) {
  // Tests the opposite side with lenses turned by 180 degrees per index, and asks for a gap of at
  // least 3 pixels: dx = -3, dy = 0 stays, dx = -2, dy = 1 goes. NaN pairs fail here too.
  filterPairs(A, B, lenses, eulers, views, 180.0f,
              [](float dx, float squared) { return dx <= 0.0f && squared >= 9.0f; });
}

double CalculateParams::getDistance(const PointLists& A, const PointLists& B, int, int,
                                    std::vector<_LenParam> lenses,
                                    const std::vector<_Euler>& eulers,
                                    const std::vector<_MatchCamera>& views, int mode) {
  return guardedDistance(A, B, lenses, eulers, views, -1, mode);
}

double CalculateParams::getDistance(const PointLists& A, const PointLists& B, int, int,
                                    std::vector<_LenParam> lenses,
                                    const std::vector<_Euler>& eulers,
                                    const std::vector<_MatchCamera>& views, int lens, int mode) {
  // A negative key would read as "every list" below; it matches none.
  if (lens < 0) return 0.0;
  return guardedDistance(A, B, lenses, eulers, views, lens, mode);
}

void CalculateParams::samplePairs(Points& a, Points& b, const RandomSource& random) {
  const size_t n = std::min(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  // Keeps two thirds, at most 30: 9 pairs leave 6 and 60 leave 30. The division rounds down, so 2
  // pairs leave 1 and a single pair leaves none.
  const size_t keep = std::min(2 * n / 3, kMaxSampledPairs);
  while (a.size() > keep) {
    const size_t pick = random() % a.size();
    // Both lists swap the same position with their end and shrink together, which keeps matches
    // aligned; the order of the remaining pairs is not preserved.
    std::swap(a[pick], a.back());
    std::swap(b[pick], b.back());
    a.pop_back();
    b.pop_back();
  }
}

void CalculateParams::getMinDistance(const PointLists& A, const PointLists& B, int, int,
                                     std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                                     const std::vector<_MatchCamera>& views, int mode,
                                     const RandomSource& random) {
  PointLists a = A;
  PointLists b = B;
  // Sampled once, before the first measurement, so that all trials are judged on the same pairs;
  // sampling again between passes would make their distances incomparable. A and B stay untouched.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) samplePairs(a[i], b[i], random);

  double best = getDistance(a, b, 0, 0, lenses, eulers, views, mode);
  const size_t n = lenses.size();
  const size_t angled = std::min(n, eulers.size());
  int idle = 0;
  for (;;) {
    // Each trial of a pass starts from this snapshot with one value changed, so a pass moves at
    // most one parameter by one step. Two lenses with angles make 2 * (3 + 6) = 18 trials.
    const std::vector<_LenParam> startLenses = lenses;
    const std::vector<_Euler> startEulers = eulers;
    std::vector<_LenParam> chosenLenses = startLenses;
    std::vector<_Euler> chosenEulers = startEulers;
    double passBest = best;
    // Of equal distances the later trial wins.
    auto trial = [&](const std::vector<_LenParam>& l, const std::vector<_Euler>& e) {
      const double d = getDistance(a, b, 0, 0, l, e, views, mode);
      // passBest starts at the best distance so far, so a move that merely equals it is taken as
      // well.
      if (d <= passBest) {
        passBest = d;
        chosenLenses = l;
        chosenEulers = e;
      }
    };
    for (const float sign : {1.0f, -1.0f}) {
      for (size_t k = 1; k < angled; ++k) {  // lens 0 anchors the rig
        for (float _Euler::*angle : {&_Euler::yaw, &_Euler::pitch, &_Euler::roll}) {
          std::vector<_Euler> e = startEulers;
          e[k].*angle += sign * kAngleStep;
          trial(startLenses, e);
        }
      }
      // Starts at lens 0, unlike the angle loop: the anchor's circle may move although its angles
      // stay fixed.
      for (size_t k = 0; k < n; ++k) {
        for (float _LenParam::*value : {&_LenParam::cx, &_LenParam::cy, &_LenParam::radius}) {
          std::vector<_LenParam> l = startLenses;
          l[k].*value += sign * kCircleStep;
          trial(l, startEulers);
        }
      }
    }
    // Only a strict gain resets the count. The third pass in a row without one returns before
    // storing its choice, so at most two tied moves follow the last gain.
    if (passBest < best) {
      best = passBest;
      idle = 0;
    } else if (++idle >= 3) {
      return;
    }
    // Idle passes still take their tied moves.
    lenses = chosenLenses;
    eulers = chosenEulers;
  }
}

void CalculateParams::getMinDistance(const PointLists& A, const PointLists& B, int, int,
                                     std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                                     const std::vector<_MatchCamera>& views, int mode) {
  std::mt19937 engine(static_cast<std::uint32_t>(cv::getTickCount()));
  // Captured by reference so that the engine's state advances from call to call. The clock seed
  // makes the sample differ between runs; the overload taking a RandomSource allows a repeatable
  // one.
  getMinDistance(A, B, 0, 0, lenses, eulers, views, mode, [&engine] { return engine(); });
}

void CalculateParams::getMinDistance(const PointLists& A, const PointLists& B, int, int,
                                     std::vector<_LenParam>& lenses, std::vector<_Euler>& eulers,
                                     const std::vector<_MatchCamera>& views) {
  getMinDistance(A, B, 0, 0, lenses, eulers, views, 2);
}

}  // namespace vlq
