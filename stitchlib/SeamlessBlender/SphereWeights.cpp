/*
 * Works out what one lens of a panorama weighs at a map pixel from that pixel's direction on the
 * unit sphere. fillSphereMap makes the directions; the two alpha fillers read them,
 * fillExclusiveZone for the full-weight area and fillSeamRamp for one seam band per call. Both
 * write only the pixels they claim, so the caller sets the other values beforehand. Rows do not
 * depend on each other, which lets runRowBands split them over threads.
 */
#include "SeamlessBlender/SphereWeights.h"

#include <algorithm>
#include <cmath>

#include "RowBands.h"

namespace vlq::sphere_weights {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;

// Marks the columns of one map row that lie in a lens's blend band on the side
// whose seam-plane rotation is `r` and whose centre longitude is `centre`.
void bandColumns(const float* dir, int w, const Rz& r, double centre, double halfSector,
                 double halfBlend, std::vector<char>& inBand) {
  for (int j = 0; j < w; ++j) {
    const float* v = dir + 3 * j;
    const float u = r.row0(v);
    // The angle is 90 degrees on the seam plane itself, so a 5 degree blend gives a band from 87.5
    // to 92.5, ends excluded.
    const double a = acosDegrees(-u);
    // Most of a row lies outside the band's latitude-like window: the
    // longitude (an atan2 and an fmod) is worked out only inside it.
    if (!(a > 90.0 - halfBlend && a < 90.0 + halfBlend)) {
      inBand[j] = false;
      continue;
    }
    const float wv = r.row1(v);
    const float g =
        static_cast<float>(std::fmod(std::atan2(double(wv), double(u)) * kRadToDeg + 360.0, 360.0));
    // The seam plane crosses the sphere on two opposite sides; this keeps the one around `centre`.
    // Six lenses and a centre of 90 give 60 to 120.
    inBand[j] = g < centre + halfSector && g + 0.00001 >= centre - halfSector;
  }
}

}  // namespace

double acosDegrees(double c) { return std::acos(std::clamp(c, -1.0, 1.0)) * kRadToDeg; }

void fillSphereMap(cv::Mat& out, int w, int h, int threads) {
  runRowBands(h, threads, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const float theta = static_cast<float>(kPi * i / h);
      const float st = std::sin(theta), ct = std::cos(theta);
      float* row = out.ptr<float>(i);
      for (int j = 0; j < w; ++j) {
        // Longitude falls as the column grows: at w = 1024, column 256 gets 3 pi / 2.
        const float phi = kTwoPi - static_cast<float>(j) * kTwoPi / static_cast<float>(w);
        row[3 * j + 0] = std::cos(phi) * st;
        row[3 * j + 1] = std::sin(phi) * st;
        row[3 * j + 2] = ct;
      }
    }
  });
}

void fillExclusiveZone(cv::Mat& alpha, const cv::Mat& sphereMap, float centre, float halfSector,
                       float blendAngle, int threads) {
  const float c = centre;
  const double limit = 90.0 - blendAngle * 0.5f;
  const Rz rl(c + halfSector), rr(c - halfSector);
  const int w = sphereMap.cols;
  runRowBands(sphereMap.rows, threads, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const float* dir = sphereMap.ptr<float>(i);
      float* a = alpha.ptr<float>(i);
      for (int j = 0; j < w; ++j) {
        const float* v = dir + 3 * j;
        const float g = static_cast<float>(
            std::fmod(c + std::atan2(double(v[1]), double(v[0])) * kRadToDeg + 360.0, 360.0));
        // The cast to float can round a value just under 360 up to 360, so the upper end is
        // closed.
        if (g >= 180.0f && g <= 360.0f) {
          const double angle = acosDegrees(-rl.row0(v));
          if (angle >= 0.0 && angle <= limit) a[j] = 1.0f;
        } else if (g >= 0.0f && g < 180.0f) {
          const double angle = acosDegrees(-rr.row0(v));
          if (angle >= 0.0 && angle <= limit) a[j] = 1.0f;
        }
      }
    }
  });
}

void fillSeamRamp(cv::Mat& alpha, const cv::Mat& sphereMap, float seamAngle, bool rising,
                  int lensCount, float blendAngle, int threads) {
  const Rz r(seamAngle);
  const double halfSector = 180.0 / lensCount, halfBlend = blendAngle * 0.5f;
  const double window = rising ? 270.0 : 90.0;
  const int w = sphereMap.cols;
  runRowBands(sphereMap.rows, threads, [&](int begin, int end) {
    // Declared inside the lambda so that row bands on different threads do not overwrite each
    // other's flags.
    std::vector<char> inBand(w);
    for (int i = begin; i < end; ++i) {
      bandColumns(sphereMap.ptr<float>(i), w, r, window, halfSector, halfBlend, inBand);
      rampRow(alpha.ptr<float>(i), inBand, rising);
    }
  });
}

void rampRow(float* row, const std::vector<char>& inBand, bool rising) {
  const int w = static_cast<int>(inBand.size());
  int first = -1, last = -1, count = 0, firstOut = -1, lastOut = -1;
  for (int j = 0; j < w; ++j) {
    if (inBand[j]) {
      if (first < 0) first = j;
      last = j;
      ++count;
    } else {
      if (firstOut < 0) firstOut = j;
      lastOut = j;
    }
  }
  const float n = static_cast<float>(count + 1);
  auto ramp = [&](int p) {
    const float up = static_cast<float>(p + 1) / n;
    return rising ? up : 1.0f - up;
  };
  // A run that misses a row end is contiguous. With no column marked, first and last stay -1 and
  // neither branch writes.
  if (first > 0 || (last >= 0 && last < w - 1)) {
    for (int k = first; k <= last; ++k) row[k] = ramp(k - first);
  } else if (lastOut < firstOut + w - 1) {
    // The run wraps, so it starts after the last outside column: w = 8 with 6, 7, 0, 1 marked has
    // firstOut = 2, lastOut = 5, steps = 3 and rises 0.2, 0.4, 0.6, 0.8.
    const int steps = firstOut + w - 1 - (lastOut + 1);
    for (int p = 0; p <= steps; ++p) row[(lastOut + 1 + p) % w] = ramp(p);
  }
}

}  // namespace vlq::sphere_weights
