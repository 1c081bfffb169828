#pragma once
// The sphere map and the per-lens blend weights that the seamless and the
// template blenders build alike: every map pixel's unit direction, the
// exclusive zone of a lens (weight 1) and the linear ramps across the blend
// bands of its two seams. The weights go by longitude sectors: lens c is
// centred on `centre` degrees and its seams lie `halfSector` degrees either
// side; a band is `blendAngle` degrees wide.

#include <opencv2/core.hpp>
#include <vector>

#include "Dewarp.h"

namespace vlq::sphere_weights {

// Rotation about z by `degrees`, built the way the lens model builds it.
struct Rz {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  explicit Rz(float degrees) { Dewarp::rotYaw(degrees, m); }
  float row0(const float* v) const { return m[0] * v[0] + m[1] * v[1] + m[2] * v[2]; }
  float row1(const float* v) const { return m[3] * v[0] + m[4] * v[1] + m[5] * v[2]; }
  float row2(const float* v) const { return m[6] * v[0] + m[7] * v[1] + m[8] * v[2]; }
};

// acos in degrees of a cosine clamped to [-1, 1].
double acosDegrees(double c);

// Unit direction of every pixel of an h x w map (three floats per pixel):
// row i is the polar angle pi i / h, column j the longitude 2 pi - 2 pi j / w.
void fillSphereMap(cv::Mat& out, int w, int h, int threads);

// Writes 1 where a direction lies inside the lens's own sector, away from its
// two seams by more than half the blend angle; other pixels keep their value.
void fillExclusiveZone(cv::Mat& alpha, const cv::Mat& sphereMap, float centre, float halfSector,
                       float blendAngle, int threads);

// The blend band around one seam (at `seamAngle` degrees) ramped row by row:
// rising for the seam on the lens's left (window around 270 in the seam's
// frame), falling for the one on its right (around 90).
void fillSeamRamp(cv::Mat& alpha, const cv::Mat& sphereMap, float seamAngle, bool rising,
                  int lensCount, float blendAngle, int threads);

// One row of a seam ramp from the band membership of its columns: step s of a
// run of `count` columns gets (s + 1) / (count + 1) (rising) or one minus that,
// also when the run wraps around the row ends. Other columns keep their value.
void rampRow(float* row, const std::vector<char>& inBand, bool rising);

}  // namespace vlq::sphere_weights
