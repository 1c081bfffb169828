// The per-lens equirectangular lookup maps.

#include <cmath>
#include <cstddef>
#include <memory>

#include "Dewarp.h"
#include "RowBands.h"

namespace vlq {

namespace {

// Computes, for the pixels of an equirectangular panorama or a rectangle of it, the position to
// read in a lens image. Row and column give a polar angle and a longitude, the direction is
// rotated into the lens frame, its angle off the lens axis becomes a radius in the image circle,
// and storePoint checks and stores the result. One path takes loose parameters and works in double
// on the calling thread; the other takes the lens and Euler structures, works in float and splits
// the rows into bands. In both, the caller's buffer is packed to the requested rectangle.
constexpr float kMapPiF = static_cast<float>(M_PI);
constexpr float kTwoPiF = static_cast<float>(2.0 * M_PI);

struct Region {
  int x0, y0, width, height;
};

Region wholeOrRegion(int outWidth, int outHeight, int x0, int y0, int width, int height) {
  // A zero width or height selects the whole panorama and ignores x0 and y0. A given region is not
  // clipped, so the map must have room for width * height pairs.
  if (width == 0 || height == 0) return Region{0, 0, outWidth, outHeight};
  return Region{x0, y0, width, height};
}

// Validity by circles per image, then storage as pixel or normalised pair.
// circlesPerImage other than 1 or 2 leaves the pair unwritten.
void storePoint(float* pair, float x, float y, int circlesPerImage, float circleCx, int inWidth,
                int inHeight, MAPTYPE type) {
  const float lastX = static_cast<float>(inWidth - 1);
  const float lastY = static_cast<float>(inHeight - 1);
  bool valid;
  if (circlesPerImage == 1) {
    valid = 0.0f <= x && x < lastX && 0.0f <= y && y < lastY;
  } else if (circlesPerImage == 2) {
    // With an input 4000 wide the halves are [0, 2000) and [2000, 3999), which keeps a lens from
    // reading its neighbour's circle.
    const float half = static_cast<float>(inWidth / 2);
    if (circleCx < half) {
      valid = 0.0f <= x && x < half && 0.0f <= y && y < lastY;
    } else {
      valid = half <= x && x < lastX && 0.0f <= y && y < lastY;
    }
  } else {
    // The pair keeps what the buffer held before: zeros in a map allocated by the overloads below,
    // old values in a buffer that a caller reuses.
    return;
  }
  // A NaN coordinate fails the comparisons too and ends up here as (0, 0).
  if (!valid) {
    pair[0] = 0.0f;
    pair[1] = 0.0f;
    return;
  }
  if (type == MAPTYPE_NORMALIZED) {
    const float nx = x / lastX;
    const float ny = y / lastY;
    // Scaling back by the full size must still land before the last pixel. For width 1000, x = 998
    // gives 998.999 and passes, while x = 998.5 gives 999.4995 and is dropped.
    if (static_cast<float>(inWidth) * nx < lastX && static_cast<float>(inHeight) * ny < lastY) {
      pair[0] = nx;
      pair[1] = ny;
    } else {
      pair[0] = 0.0f;
      pair[1] = 0.0f;
    }
    return;
  }
  pair[0] = x;
  pair[1] = y;
}

}  // namespace

// rotation holds nine row-major floats. cx, cy and radius are in pixels of an offsetWidth x
// offsetHeight image and are scaled to the input size at the end.
void Dewarp::getMap(float* map, float cx, float cy, float radius, int offsetWidth,
                    int offsetHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                    int lensType, const float* rotation, int x0, int y0, int regionWidth,
                    int regionHeight, float /*unused*/, float fov, MAPTYPE type) {
  if (fov == 0.0f) fov = static_cast<float>(Lens::getFov(lensType));
  const double halfFov = static_cast<double>(fov) / 2.0;
  const float rimRadius = vlq::fov2Radius<float>(fov / 2.0f, lensType);
  const double ratioWidth = static_cast<double>(inWidth) / offsetWidth;
  const double ratioHeight = static_cast<double>(inHeight) / offsetHeight;
  const Region region = wholeOrRegion(outWidth, outHeight, x0, y0, regionWidth, regionHeight);
  const bool normalized = type == MAPTYPE_NORMALIZED;
  // Dividing by size - 1 puts the last row exactly on the pole: with 5 rows, row 4 is 180 degrees,
  // against 144 when dividing by 5. Columns work alike, so the last one repeats the longitude of
  // the first.
  const double dh = normalized ? outHeight - 1 : outHeight;
  const double dw = normalized ? outWidth - 1 : outWidth;
  double r[9];
  for (int i = 0; i < 9; ++i) r[i] = rotation[i];

  for (int row = region.y0; row < region.y0 + region.height; ++row) {
    const double theta = row * M_PI / dh;
    const double sinTheta = std::sin(theta);
    const double cosTheta = std::cos(theta);
    // Rows count from the region's top and are region.width pairs long, so a partial map has no
    // gaps for the pixels outside it.
    float* out = map + static_cast<size_t>(row - region.y0) * region.width * 2;
    for (int col = region.x0; col < region.x0 + region.width; ++col) {
      float* pair = out + static_cast<size_t>(col - region.x0) * 2;
      // Longitude falls to the right from a full turn: column 2 of 8 is 360 - 90 = 270 degrees
      // when the type is not normalised.
      const double phi = 2.0 * M_PI - col * 2.0 * M_PI / dw;
      const double px = sinTheta * std::cos(phi);
      const double py = sinTheta * std::sin(phi);
      const double pz = cosTheta;
      const double vx = r[0] * px + r[1] * py + r[2] * pz;
      const double vy = r[3] * px + r[4] * py + r[5] * pz;
      const double vz = r[6] * px + r[7] * py + r[8] * pz;
      const double norm = std::sqrt(vx * vx + vy * vy + vz * vz);
      const double thetaLens = std::acos(vz / norm) * 180.0 / M_PI;
      if (thetaLens > halfFov || thetaLens < 0.0) {
        // Zeros are written explicitly because map may be a caller's buffer with older values in
        // it.
        pair[0] = 0.0f;
        pair[1] = 0.0f;
        continue;
      }
      // Only directions the lens sees need their angle about its axis.
      const double alpha = std::atan2(vy / norm, vx / norm);
      // The quotient of model radii is 1 at half the field of view, so the rim of the view falls
      // on the circle of the given radius.
      const double rho = Lens::fov2Radius(thetaLens, lensType) * radius / rimRadius;
      const float x = static_cast<float>((std::cos(alpha) * rho + cx) * ratioWidth);
      const float y = static_cast<float>((std::sin(alpha) * rho + cy) * ratioHeight);
      // The circle count is fixed at 1, so the full input width is open to this lens.
      storePoint(pair, x, y, 1, cx, inWidth, inHeight, type);
    }
  }
}

float* Dewarp::getMap(float cx, float cy, float radius, int offsetWidth, int offsetHeight,
                      int inWidth, int inHeight, int outWidth, int outHeight, int lensType,
                      const float* rotation, int x0, int y0, int regionWidth, int regionHeight,
                      float unused, float fov, MAPTYPE type) {
  // The size is that of the whole panorama even for a region. A 10 x 10 region of a 100 x 50 map
  // fills the first 200 of 10000 floats and the rest stay zero.
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  getMap(map, cx, cy, radius, offsetWidth, offsetHeight, inWidth, inHeight, outWidth, outHeight,
         lensType, rotation, x0, y0, regionWidth, regionHeight, unused, fov, type);
  return map;
}

void Dewarp::getMap(float* map, const _LenParam& lens, const _Euler& euler, int inWidth,
                    int inHeight, int outWidth, int outHeight, int x0, int y0, int regionWidth,
                    int regionHeight, float yawOffset, float fov, MAPTYPE type) {
  // The argument decides the field of view, with 0 selecting the value for the lens type; lens.fov
  // plays no part here.
  if (fov == 0.0f) fov = static_cast<float>(Lens::getFov(lens.lensType));
  const float halfFov = fov / 2.0f;
  const float rimRadius = vlq::fov2Radius<float>(halfFov, lens.lensType);
  float r[9];
  lensRotation(euler, r);
  // rotYaw updates the matrix that lensRotation has just filled, so the order of the two calls
  // matters.
  rotYaw(yawOffset, r);
  const float ratioWidth = static_cast<float>(inWidth) / static_cast<float>(lens.width);
  const float ratioHeight = static_cast<float>(inHeight) / static_cast<float>(lens.height);
  const Region region = wholeOrRegion(outWidth, outHeight, x0, y0, regionWidth, regionHeight);
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const float dh = static_cast<float>(normalized ? outHeight - 1 : outHeight);
  const float dw = static_cast<float>(normalized ? outWidth - 1 : outWidth);

  // Rows begin..end - 1 count from the top of the region. A row writes to its own slice of map and
  // the other captures are just read, so bands can run side by side without a lock. They are
  // captured by reference and must stay alive until the last band is done.
  auto band = [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      const int row = region.y0 + k;
      const float theta = static_cast<float>(row) * kMapPiF / dh;
      const float sinTheta = std::sin(theta);
      const float cosTheta = std::cos(theta);
      float* out = map + static_cast<size_t>(k) * region.width * 2;
      for (int col = region.x0; col < region.x0 + region.width; ++col) {
        float* pair = out + static_cast<size_t>(col - region.x0) * 2;
        const float phi = kTwoPiF - static_cast<float>(col) * kTwoPiF / dw;
        const float px = sinTheta * std::cos(phi);
        const float py = sinTheta * std::sin(phi);
        const float pz = cosTheta;
        const float vx = r[0] * px + r[1] * py + r[2] * pz;
        const float vy = r[3] * px + r[4] * py + r[5] * pz;
        const float vz = r[6] * px + r[7] * py + r[8] * pz;
        const float norm = std::sqrt(vx * vx + vy * vy + vz * vz);
        const float thetaLens = std::acos(vz / norm) * 180.0f / kMapPiF;
        if (thetaLens > halfFov || thetaLens < 0.0f) {
          pair[0] = 0.0f;
          pair[1] = 0.0f;
          continue;
        }
        // Only directions the lens sees need their angle about its axis.
        const float alpha = std::atan2(vy / norm, vx / norm);
        const float rho = vlq::fov2Radius<float>(thetaLens, lens.lensType) * lens.radius / rimRadius;
        const float x = (std::cos(alpha) * rho + lens.cx) * ratioWidth;
        const float y = (std::sin(alpha) * rho + lens.cy) * ratioHeight;
        storePoint(pair, x, y, lens.circlesPerImage, lens.cx, inWidth, inHeight, type);
      }
    }
  };
  runRowBands(region.height, 8, band);
}

float* Dewarp::getMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                      int outWidth, int outHeight, int x0, int y0, int regionWidth,
                      int regionHeight, float yawOffset, float fov, MAPTYPE type) {
  // Held until the band threads are done: a thread that fails to start throws.
  std::unique_ptr<float[]> map(new float[static_cast<size_t>(outWidth) * outHeight * 2]());
  getMap(map.get(), lens, euler, inWidth, inHeight, outWidth, outHeight, x0, y0, regionWidth,
         regionHeight, yawOffset, fov, type);
  // Ownership passes to the caller, who frees the map with delete[]. If getMap throws, release is
  // not reached and the buffer is freed here.
  return map.release();
}

}  // namespace vlq
