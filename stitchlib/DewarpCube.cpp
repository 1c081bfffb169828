// Cube-face and planar lookup maps, and the per-lens weights on cube faces.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "Dewarp.h"
#include "llog.h"

namespace vlq {

namespace {

// Builds tables of float pairs that tell, for a pixel of a cube face or flat view, where to read
// in a panorama or in a lens image, and the lens blend weights on cube faces. A pixel becomes a
// direction, which an optional rotation turns before it goes to panoramaPixel for a panorama or to
// LensLookup for a lens. LensLookup takes its rotation and field of view on construction, so the
// matrix has to be complete by then. The map overloads that take a lens index read the stored lens
// parameters and input sizes and also keep the new buffer in floatBuffers; the other allocating
// overloads leave it to the caller.
constexpr float kPiF = static_cast<float>(M_PI);

size_t pairCount(int width, int height) { return static_cast<size_t>(width) * height * 2; }

// Direction of face pixel (row i, column j) of an n x n face; false for a face
// outside 0..5, whose direction is left (0, 0, 0).
bool faceDirection(int face, int n, int i, int j, float d[3]) {
  const float fn = static_cast<float>(n);
  // Samples sit on the left and top edges of the pixels: n = 4 gives u = -1, -0.5, 0, 0.5 for j =
  // 0..3, so u = 1 is not reached. The direction is not normalised; its length lies between 1 and
  // sqrt(3).
  const float u = static_cast<float>(2 * j - n) / fn;  // rising to the right
  const float v = static_cast<float>(n - 2 * i) / fn;  // rising to the top
  // On the four side faces the signs make longitude fall as u rises, as it does along a panorama
  // row: +y runs from 135 degrees at u = -1 towards 45, and +x goes on from 45 towards -45.
  switch (face) {
    case CUBE_POS_Y:
      d[0] = u;
      d[1] = 1.0f;
      d[2] = v;
      return true;
    case CUBE_NEG_Y:
      d[0] = -u;
      d[1] = -1.0f;
      d[2] = v;
      return true;
    case CUBE_POS_Z:
      d[0] = v;
      d[1] = u;
      d[2] = 1.0f;
      return true;
    case CUBE_NEG_Z:
      d[0] = -v;
      d[1] = u;
      d[2] = -1.0f;
      return true;
    case CUBE_NEG_X:
      d[0] = -1.0f;
      d[1] = u;
      d[2] = v;
      return true;
    case CUBE_POS_X:
      d[0] = 1.0f;
      d[1] = -u;
      d[2] = v;
      return true;
    default:
      d[0] = d[1] = d[2] = 0.0f;
      return false;
  }
}

// m is row-major. in and out must be different arrays, since out[0] is written before in[0] is
// read for the second row.
void rotate(const float* m, const float in[3], float out[3]) {
  for (int r = 0; r < 3; ++r)
    out[r] = m[3 * r] * in[0] + m[3 * r + 1] * in[1] + m[3 * r + 2] * in[2];
}

// Panorama pixel of direction q (unit length up to rounding): longitude falls
// to the right from 2 pi at column 0; the row is taken modulo the height.
void panoramaPixel(const float q[3], int panoWidth, int panoHeight, float* pair) {
  const float longitude = std::atan2(q[1], q[0]);
  // Rounding can push q[2] just past 1 in size, where acos would give NaN.
  const float polar = std::acos(std::clamp(q[2], -1.0f, 1.0f));
  const double w = panoWidth, h = panoHeight;
  // The value before fmod lies between about 1.5 w and 2.5 w, so the remainder is not negative.
  // With w = 4000, longitude pi / 2 gives 0.75 * 4000 + 4000 = 7000, which is column 3000.
  pair[0] = static_cast<float>(std::fmod((longitude / (-2.0 * M_PI) + 1.0) * w + w, w));
  pair[1] = static_cast<float>(std::fmod(polar * h / M_PI, h));
}

// Where a lens image is valid and how a covered point is stored.
struct Storage {
  float splitHalf;        // two circles: cx below this is the left circle
  bool otherCountsAsOne;  // circle counts other than 2 read as 1 (else unwritten)
  bool inputDivisor;      // MAPTYPE 1 divides by the input size, without the guard
};

// The lens lookup of one direction d (any length) in single precision.
class LensLookup {
 public:
  LensLookup(const _LenParam& lens, const float* rotation, int inWidth, int inHeight, float fov,
             MAPTYPE type, const Storage& storage)
      : lens_(lens), inWidth_(inWidth), inHeight_(inHeight), type_(type), storage_(storage) {
    // The matrix is copied, but the lens is held by reference and has to outlive this object.
    std::memcpy(r_, rotation, sizeof(r_));
    halfFov_ = fov / 2.0f;
    // Model radius at the edge of the field of view. Dividing by it in store() puts a direction at
    // exactly half the field of view lens.radius away from the circle centre.
    rim_ = vlq::fov2Radius<float>(halfFov_, lens.lensType);
    // cx, cy and radius are in pixels of a lens.width x lens.height image. If that is 4000 wide
    // and the input is 2000, the ratio is 0.5 and x = 1000 becomes 500.
    ratioWidth_ = static_cast<float>(inWidth) / static_cast<float>(lens.width);
    ratioHeight_ = static_cast<float>(inHeight) / static_cast<float>(lens.height);
  }

  // Writes the pair of direction d; a direction beyond half the field of view
  // leaves the pair alone (the maps are cleared).
  void store(const float d[3], float* pair) const {
    float v[3];
    rotate(r_, d, v);
    const float norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The lens looks along +z of its own frame, so this is the angle off its axis in degrees.
    // Dividing by the norm is what lets callers pass directions of any length.
    const float thetaLens = std::acos(v[2] / norm) * 180.0f / kPiF;
    // Written as a negated range so that a NaN angle, for which both comparisons are false, also
    // returns here.
    if (!(thetaLens <= halfFov_ && thetaLens >= 0.0f)) return;
    const float alpha = std::atan2(v[1] / norm, v[0] / norm);
    const float rho = vlq::fov2Radius<float>(thetaLens, lens_.lensType) * lens_.radius / rim_;
    const float x = (std::cos(alpha) * rho + lens_.cx) * ratioWidth_;
    const float y = (std::sin(alpha) * rho + lens_.cy) * ratioHeight_;
    storePoint(x, y, pair);
  }

 private:
  void storePoint(float x, float y, float* pair) const {
    // Coordinates have to stay strictly below the last column and row, so the neighbours at
    // floor(x) + 1 and floor(y) + 1 are still inside the image.
    const float lastX = static_cast<float>(inWidth_ - 1);
    const float lastY = static_cast<float>(inHeight_ - 1);
    const float inputHalf = static_cast<float>(inWidth_ / 2);
    int circles = lens_.circlesPerImage;
    if (circles != 1 && circles != 2) {
      if (!storage_.otherCountsAsOne) return;
      circles = 1;
    }
    bool valid;
    if (circles == 1) {
      // With an input 4000 wide, one circle may use x in [0, 3999). Of two circles, the left one
      // may use [0, 2000) and the right one [2000, 3999), so a lens does not read from its
      // neighbour's half.
      valid = 0.0f <= x && x < lastX;
    } else if (lens_.cx < storage_.splitHalf) {
      valid = 0.0f <= x && x < inputHalf;
    } else {
      valid = inputHalf <= x && x < lastX;
    }
    valid = valid && 0.0f <= y && y < lastY;
    if (!valid) {
      // The pair (0, 0) marks an uncovered point, the same value that a cleared map holds.
      pair[0] = pair[1] = 0.0f;
      return;
    }
    if (type_ != MAPTYPE_NORMALIZED) {
      pair[0] = x;
      pair[1] = y;
    } else if (storage_.inputDivisor) {
      pair[0] = x / static_cast<float>(inWidth_);
      pair[1] = y / static_cast<float>(inHeight_);
    } else {
      const float nx = x / lastX;
      const float ny = y / lastY;
      // Tests the position that comes from scaling back by the full size instead of size - 1. For
      // width 100, x = 98 gives 100 * 98 / 99 = 98.99 and is kept, while x = 98.5 gives 99.49 and
      // is stored as (0, 0).
      const bool inside =
          static_cast<float>(inWidth_) * nx < lastX && static_cast<float>(inHeight_) * ny < lastY;
      pair[0] = inside ? nx : 0.0f;
      pair[1] = inside ? ny : 0.0f;
    }
  }

  const _LenParam& lens_;
  float r_[9];
  int inWidth_, inHeight_;
  MAPTYPE type_;
  Storage storage_;
  float halfFov_, rim_, ratioWidth_, ratioHeight_;
};

// Lens rotation * Rz(yawOffset) * T (T null: none).
void lensFrame(const _Euler& euler, float yawOffset, const float* T, float* r) {
  // lensRotation has to come first, because the next two calls update the matrix it fills. In the
  // resulting product a direction meets T first, then the yaw, then the lens rotation.
  Dewarp::lensRotation(euler, r);
  Dewarp::rotYaw(yawOffset, r);
  if (T) Dewarp::mul(r, T);
}

// A stored field of view of 0 means unset, and the value for the lens type takes its place.
float tableFov(const _LenParam& lens) {
  return lens.fov != 0.0f ? lens.fov : static_cast<float>(Lens::getFov(lens.lensType));
}

// Lens -> face with the cube form of the lookup.
float* lensCubeMap(const _LenParam& lens, const float* r, int inWidth, int inHeight, int n,
                   CUBETYPE face, MAPTYPE type) {
  if (n < 1) return nullptr;
  float* map = new float[pairCount(n, n)]();
  float d[3];
  // This call at pixel (0, 0) just tests the face number. An unknown face yields a zeroed map,
  // whereas a bad size yields null.
  if (!faceDirection(face, n, 0, 0, d)) return map;
  const Storage storage{static_cast<float>(lens.width / 2), true, true};
  const LensLookup lookup(lens, r, inWidth, inHeight, lens.fov, type, storage);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      faceDirection(face, n, i, j, d);
      lookup.store(d, map + (static_cast<size_t>(i) * n + j) * 2);
    }
  }
  return map;
}

// Lens -> the -x face or a plane: d = (-1, u, v) on a width x height grid with
// u = (2k - span x) / scale, v = (span y - 2i) / scale.
float* lensPlaneMap(const LensLookup& lookup, int width, int height, float spanX, float spanY,
                    float scale) {
  float* map = new float[pairCount(width, height)]();
  for (int i = 0; i < height; ++i) {
    for (int k = 0; k < width; ++k) {
      const float d[3] = {-1.0f, (static_cast<float>(2 * k) - spanX) / scale,
                          (spanY - static_cast<float>(2 * i)) / scale};
      lookup.store(d, map + (static_cast<size_t>(i) * width + k) * 2);
    }
  }
  return map;
}

// A zero width or height would make the fmod in panoramaPixel return NaN, so the callers stop
// before writing to the map.
bool panoramaSizeUsable(int panoWidth, int panoHeight) {
  if (panoWidth >= 1 && panoHeight >= 1) return true;
  LLOG(ERROR) << "cube map: panorama size " << panoWidth << "x" << panoHeight
              << " is unusable, map left unwritten";
  return false;
}

// 0 up to l, a ramp over (l, l + 10], 1 up to r, a ramp down over (r, r + 10).
float feather10(float e, float l, float r) {
  if (l < e && e <= l + 10.0f) return (e - l) / 10.0f;
  if (l + 10.0f < e && e <= r) return 1.0f;
  if (r < e && e < r + 10.0f) return 1.0f - (e - r) / 10.0f;
  return 0.0f;
}

}  // namespace

// map must hold n * n * 2 floats. The pairs are panorama pixels whatever the type. An unusable
// panorama size leaves the old contents, while an unknown face leaves zeros.
void Dewarp::getMapCube(float* map, int panoWidth, int panoHeight, int n, CUBETYPE face,
                        MAPTYPE /*type*/, const float* T) {
  if (n < 1 || !panoramaSizeUsable(panoWidth, panoHeight)) return;
  std::memset(map, 0, sizeof(float) * pairCount(n, n));
  float d[3];
  if (!faceDirection(face, n, 0, 0, d)) return;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      faceDirection(face, n, i, j, d);
      const float t = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // panoramaPixel takes the third component as the cosine of the polar angle, so the length
      // must be 1. T is applied afterwards and has to be a pure rotation to keep it so.
      float q[3] = {d[0] / t, d[1] / t, d[2] / t};
      if (T) {
        const float p[3] = {q[0], q[1], q[2]};
        rotate(T, p, q);
      }
      panoramaPixel(q, panoWidth, panoHeight, map + (static_cast<size_t>(i) * n + j) * 2);
    }
  }
}

float* Dewarp::getMapCube(int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE type,
                          const float* T) {
  if (n < 1) return nullptr;
  float* map = new float[pairCount(n, n)]();
  // If the panorama size is refused, the caller still gets a buffer, all zeros, and has to free it
  // with delete[].
  getMapCube(map, panoWidth, panoHeight, n, face, type, T);
  return map;
}

void Dewarp::getMapCube(float* map, int panoWidth, int panoHeight, int n, const float* R,
                        MAPTYPE type) {
  if (n < 1 || !panoramaSizeUsable(panoWidth, panoHeight)) return;
  // The type changes the sample grid here, not the unit of the pairs, which stay panorama pixels.
  // For n = 5 the normalised grid has c = 4 and u runs from -1 to 1; otherwise c = 5 and the last
  // column has u = 0.6.
  const float c = static_cast<float>(type == MAPTYPE_NORMALIZED ? n - 1 : n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const float d[3] = {-1.0f, (static_cast<float>(2 * j) - c) / c,
                          (c - static_cast<float>(2 * i)) / c};
      float q[3] = {d[0], d[1], d[2]};
      if (R) rotate(R, d, q);
      // Normalising after the rotation means a uniform scale in R does no harm, unlike in the
      // overload that takes T.
      const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
      for (float& value : q) value /= len;
      panoramaPixel(q, panoWidth, panoHeight, map + (static_cast<size_t>(i) * n + j) * 2);
    }
  }
}

float* Dewarp::getMapCube(int panoWidth, int panoHeight, int n, const float* R, MAPTYPE type) {
  if (n < 1) return nullptr;
  float* map = new float[pairCount(n, n)]();
  getMapCube(map, panoWidth, panoHeight, n, R, type);
  return map;
}

float* Dewarp::getCubeMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                          int n, CUBETYPE face, float yawOffset, MAPTYPE type) {
  float r[9];
  lensFrame(euler, yawOffset, nullptr, r);
  return lensCubeMap(lens, r, inWidth, inHeight, n, face, type);
}

float* Dewarp::getCubeMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                          int n, CUBETYPE face, const float* T, MAPTYPE type) {
  float r[9];
  lensRotation(euler, r);
  if (T) mul(r, T);
  return lensCubeMap(lens, r, inWidth, inHeight, n, face, type);
}

float* Dewarp::getMapCube(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                          int n, const float* T, float yawOffset, MAPTYPE type) {
  if (n < 1) return nullptr;
  float r[9];
  lensFrame(euler, yawOffset, T, r);
  const Storage storage{static_cast<float>(inWidth / 2), false, false};
  const LensLookup lookup(lens, r, inWidth, inHeight, tableFov(lens), type, storage);
  const float c = static_cast<float>(type == MAPTYPE_NORMALIZED ? n - 1 : n);
  // The same c serves as both spans and as the scale, which gives the -x face on the grid of the
  // overload that takes R.
  return lensPlaneMap(lookup, n, n, c, c, c);
}

float* Dewarp::getMapRect(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                          int width, int height, float fov, const float* T, float yawOffset,
                          MAPTYPE type) {
  if (width < 1 || height < 1) return nullptr;
  float r[9];
  lensFrame(euler, yawOffset, T, r);
  const Storage storage{static_cast<float>(lens.width / 2), false, false};
  const LensLookup lookup(lens, r, inWidth, inHeight, tableFov(lens), type, storage);
  const int m = type == MAPTYPE_NORMALIZED ? 1 : 0;
  const float spanX = static_cast<float>(width - m);
  const float spanY = static_cast<float>(height - m);
  // fov belongs to the plane, not the lens, and sets its width as a ratio to 90: with fov = 90, u
  // starts at -1, and with 45 at -0.5. Rows share the scale, so a 1000 x 500 plane at 90 starts at
  // v = 0.5 and its pixels stay square.
  return lensPlaneMap(lookup, width, height, spanX, spanY, spanX * 90.0f / fov);
}

float* Dewarp::getCubeMap(int lens, CUBETYPE face, MAPTYPE type, int perLens) {
  const int n = static_cast<int>(lenParams.size());
  LLOG_CHECK(lens >= 0 && lens < n && static_cast<size_t>(lens) < inWidths.size() &&
             static_cast<size_t>(lens) < inHeights.size())
      << "no lens " << lens << " (" << n << " lenses, " << inWidths.size() << " input sizes)";
  float delta = 0.0f;
  // This case is tested first, so lens 0 of a pair in mode 1 gets the half turn whatever perLens
  // says. Otherwise perLens == 1 turns lens k back by its share of the circle: lens 2 of 6 gets
  // -120 degrees.
  if (mode == 1 && lens == 0 && n == 2) {
    delta = 180.0f;
  } else if (perLens == 1) {
    delta = -360.0f * static_cast<float>(lens) / static_cast<float>(n);
  }
  float* map = getCubeMap(lenParams[lens], eulerParams[lens], inWidths[lens], inHeights[lens],
                          outWidth, face, delta, type);
  // A null map, which an outWidth below 1 produces, is not recorded.
  if (map) floatBuffers.push_back(map);
  return map;
}

float* Dewarp::getCubeMap(int lens, CUBETYPE face, const float* T, MAPTYPE type) {
  const int n = static_cast<int>(lenParams.size());
  LLOG_CHECK(lens >= 0 && lens < n && static_cast<size_t>(lens) < inWidths.size() &&
             static_cast<size_t>(lens) < inHeights.size())
      << "no lens " << lens << " (" << n << " lenses, " << inWidths.size() << " input sizes)";
  // The extra rotation is T alone; mode and the even spacing of the lenses have no effect in this
  // overload.
  float* map = getCubeMap(lenParams[lens], eulerParams[lens], inWidths[lens], inHeights[lens],
                          outWidth, face, T, type);
  if (map) floatBuffers.push_back(map);
  return map;
}

namespace {

// n x n weights of lens k on a face by weight(e), e the azimuth of each face
// direction + 60 k, modulo 360. A face outside 0..5 reads azimuth 0.
template <typename Weight>
float* cubeAlpha(int n, CUBETYPE face, int lens, Weight weight) {
  if (n < 1) return nullptr;
  float* alpha = new float[static_cast<size_t>(n) * n]();
  float d[3];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      faceDirection(face, n, i, j, d);
      const float l = std::atan2(d[1], d[0]) * 180.0f / kPiF;
      // atan2 can give -180, so 360 is added before fmod to keep the result from being negative:
      // -90 degrees for lens 1 becomes -90 + 60 + 360 = 330.
      const float e = std::fmod(l + static_cast<float>(60 * lens) + 360.0f, 360.0f);
      alpha[static_cast<size_t>(i) * n + j] = weight(e);
    }
  }
  return alpha;
}

}  // namespace

float* Dewarp::getCubeAlpha(int lens, CUBETYPE face, int mode, MAPTYPE /*type*/) {
  const bool odd = lens % 2 != 0;
  float* alpha = cubeAlpha(outWidth, face, lens, [&](float e) {
    // The next lens reads an e that is 60 higher at the same pixel, so its falling ramp 205..215
    // lies on this rising ramp 145..155. At e = 150 both weights are 0.5 and add up to 1.
    if (mode == 0) return feather10(e, 145.0f, 205.0f);
    // Even lenses are 120 degrees apart, and so are these two ramps, so the even lenses alone add
    // up to 1. Odd lenses get zeros in this mode.
    if (mode == 1 && !odd) return feather10(e, 115.0f, 235.0f);
    return 0.0f;
  });
  if (alpha) floatBuffers.push_back(alpha);
  return alpha;
}

// Together with getCubeAlphaRight this splits the mode 1 window of 115..245 degrees. The two cross
// over 175..185, where at e = 180 each is 0.5.
float* Dewarp::getCubeAlphaLeft(int lens, CUBETYPE face, MAPTYPE /*type*/) {
  float* alpha =
      cubeAlpha(outWidth, face, lens, [](float e) { return feather10(e, 175.0f, 235.0f); });
  if (alpha) floatBuffers.push_back(alpha);
  return alpha;
}

float* Dewarp::getCubeAlphaRight(int lens, CUBETYPE face, MAPTYPE /*type*/) {
  float* alpha =
      cubeAlpha(outWidth, face, lens, [](float e) { return feather10(e, 115.0f, 175.0f); });
  if (alpha) floatBuffers.push_back(alpha);
  return alpha;
}

}  // namespace vlq
