// Lookup maps between the panorama and the cube and pyramid layouts.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "PlaneEquation.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr float kProjectionPiF = 3.1415927f;
constexpr float kProjectionTwoPiF = 6.2831855f;
// The pyramid's base plane: the float next to -1 toward zero.
constexpr float kBaseX = -0.99999994f;

// These zeros are what callers of the allocating forms see wherever a map function writes nothing.
float* zeroPairs(int width, int height) {
  return new float[static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 2]();
}

// The old components are copied first because each row of the row-major matrix needs them
// unchanged.
void turn(const float* rotation, float d[3]) {
  if (!rotation) return;
  const float in[3] = {d[0], d[1], d[2]};
  for (int r = 0; r < 3; ++r) {
    d[r] = rotation[3 * r] * in[0] + rotation[3 * r + 1] * in[1] + rotation[3 * r + 2] * in[2];
  }
}

// d must not be the zero vector, as dividing by a length of 0 gives NaN. Points on a cube or
// pyramid around the origin meet this, and a rotation keeps it so.
void normalise(float d[3]) {
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  d[0] /= len;
  d[1] /= len;
  d[2] /= len;
}

// Normalised panorama position of a direction: longitude from +x towards -y
// in [0, 1), polar angle from +z in [0, 1]; then scaled to pixels unless
// normalised output is asked for.
void storePanorama(float d[3], int panoW, int panoH, MAPTYPE type, float* pair) {
  // Cube and pyramid points arrive with lengths other than 1, while acos below needs z within [-1,
  // 1]. The caller's d is changed.
  normalise(d);
  // Negating y makes longitude grow from +x towards -y: (0, -1, 0) gives 0.25, while (0, 1, 0)
  // gives -0.25 and is lifted to 0.75. With panoW = 4001, 0.25 is stored as column 1000.
  float longitude = static_cast<float>(std::atan2(static_cast<double>(-d[1]), d[0]) / (2.0 * M_PI));
  if (longitude < 0.0f) longitude += 1.0f;
  const float polar = static_cast<float>(std::acos(static_cast<double>(d[2])) / M_PI);
  if (type == MAPTYPE_NORMALIZED) {
    pair[0] = longitude;
    pair[1] = polar;
  } else {
    pair[0] = longitude * static_cast<float>(panoW - 1);
    pair[1] = polar * static_cast<float>(panoH - 1);
  }
}

void storeScaled(float x, float y, int targetW, int targetH, MAPTYPE type, float* pair) {
  if (type == MAPTYPE_NORMALIZED) {
    pair[0] = x;
    pair[1] = y;
  } else {
    pair[0] = x * static_cast<float>(targetW - 1);
    pair[1] = y * static_cast<float>(targetH - 1);
  }
}

// The map functions call this before they write, so a refused size leaves the map as it was. The
// minimums also keep the later divisors, size - 1 and the face width cubeW / 3, above zero.
bool usable(const char* operation, const char* what, int width, int height, int minWidth,
            int minHeight) {
  if (width >= minWidth && height >= minHeight) return true;
  LLOG(ERROR) << operation << ": " << what << " size " << width << "x" << height
              << " is unusable, map left unwritten";
  return false;
}

// Cube face direction for face coordinates (u, v), both from -1 at the left
// and top edges.
void cubeDirection(int face, float u, float v, float d[3]) {
  // One component is fixed at 1 or -1, which puts the point on a cube of side 2 around the origin.
  // cubePosition inverts these formulas, so a change to a face's orientation has to be made in
  // both.
  switch (face) {
    case 0:
      d[0] = u;
      d[1] = 1.0f;
      d[2] = -v;
      break;
    case 1:
      d[0] = -u;
      d[1] = -1.0f;
      d[2] = -v;
      break;
    case 2:
      d[0] = -v;
      d[1] = u;
      d[2] = 1.0f;
      break;
    case 3:
      d[0] = v;
      d[1] = u;
      d[2] = -1.0f;
      break;
    case 4:
      d[0] = -1.0f;
      d[1] = u;
      d[2] = -v;
      break;
    default:
      d[0] = 1.0f;
      d[1] = -u;
      d[2] = -v;
      break;
  }
}

// Normalised cube position of a unit direction: the face of the largest
// component (y first, then z, on ties).
void cubePosition(const float d[3], float& cx, float& cy) {
  // Dividing by the largest component brings the other two into [-1, 1]. A face is 2 units wide in
  // that scale, so three columns make the divisor 6 and two rows make it 4. For example (1, 0, 0)
  // reaches the last branch and gives cx = 5/6, cy = 3/4, the middle of face 5 in column 2, row 1.
  const float x = d[0], y = d[1], z = d[2];
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  if (ay >= az && ay >= ax) {
    if (y > 0.0f) {
      cx = (x / y + 1.0f) / 6.0f;
      cy = (1.0f - z / y) / 4.0f;
    } else {
      cx = (x / y + 3.0f) / 6.0f;
      cy = (z / y + 1.0f) / 4.0f;
    }
  } else if (az >= ax) {
    if (z > 0.0f) {
      cx = (y / z + 5.0f) / 6.0f;
      cy = (1.0f - x / z) / 4.0f;
    } else {
      cx = (1.0f - y / z) / 6.0f;
      cy = (3.0f - x / z) / 4.0f;
    }
  } else if (x < 0.0f) {
    cx = (3.0f - y / x) / 6.0f;
    cy = (z / x + 3.0f) / 4.0f;
  } else {
    cx = (5.0f - y / x) / 6.0f;
    cy = (3.0f - z / x) / 4.0f;
  }
}

// Base corners p1 to p4 lie at x near -1 and the apex s at x = 0.5, so the origin o is inside and
// a ray from it leaves through one point of the surface. Each f plane holds the apex and the two
// corners its digits name. Both pyramid maps build this same solid, which keeps them inverse in
// shape.
struct Pyramid {
  float p1[3] = {kBaseX, 0.0f, 1.0f};
  float p2[3] = {kBaseX, -1.0f, 0.0f};
  float p3[3] = {kBaseX, 1.0f, 0.0f};
  float p4[3] = {kBaseX, 0.0f, -1.0f};
  float s[3] = {0.5f, 0.0f, 0.0f};
  float o[3] = {0.0f, 0.0f, 0.0f};
  // Side planes.
  float f12[4], f13[4], f24[4], f34[4];

  Pyramid() {
    PlaneEquation::getEquation(p1, p2, s, f12);
    PlaneEquation::getEquation(p1, p3, s, f13);
    PlaneEquation::getEquation(p2, p4, s, f24);
    PlaneEquation::getEquation(p3, p4, s, f34);
  }
};

// The point of pyramid pixel (r, c) of an n x n image: on the base, or on the
// side whose corner triangle holds the pixel.
void pyramidPoint(const Pyramid& pyr, int n, int r, int c, float d[3]) {
  // Each quadrant's outer triangle holds one side, with the apex at the image corner. For n = 5, h
  // is 2 and span 4: pixel (0, 0) gives y = z = 0, the apex; (0, 1) passes 0 + 1 < 2 and gives y =
  // 0, z = 0.5, halfway to p1; (2, 2) stays on the base with y = z = 0.
  const int h = n / 2;
  const float span = static_cast<float>(n - 1);
  const float fr = static_cast<float>(r), fc = static_cast<float>(c);
  const float* side = nullptr;
  float y = 0.0f, z = 0.0f;
  auto onSide = [&](const float* plane, float sideY, float sideZ) {
    side = plane;
    y = sideY;
    z = sideZ;
  };
  if (r < h && c < h) {
    if (r + c < h) onSide(pyr.f12, -2.0f * fr / span, 2.0f * fc / span);
  } else if (r < h) {
    if (r < c - h) onSide(pyr.f13, 2.0f * fr / span, 2.0f - 2.0f * fc / span);
  } else if (c < h) {
    if (c + h < r) onSide(pyr.f24, 2.0f * fr / span - 2.0f, -2.0f * fc / span);
  } else if (r + c > 3 * n / 2) {
    onSide(pyr.f34, 2.0f - 2.0f * fr / span, 2.0f * fc / span - 2.0f);
  }
  // On a side the pixel fixes only y and z, and x follows from that side's plane; on the base x is
  // constant.
  if (side) {
    PlaneEquation::getX(d[0], y, z, side);
    d[1] = y;
    d[2] = z;
  } else {
    d[0] = kBaseX;
    d[1] = 2.0f * fc / span - 1.0f;
    d[2] = 1.0f - 2.0f * fr / span;
  }
}

}  // namespace

void Transform::sphere2Cube(float* map, int panoW, int panoH, int cubeW, int cubeH,
                            const float* rotation, MAPTYPE type) {
  if (!usable("sphere2Cube", "panorama", panoW, panoH, 2, 2) ||
      !usable("sphere2Cube", "cube", cubeW, std::max(cubeH, 0), 3, 0)) {
    return;
  }
  const int w = cubeW / 3;
  // A third row of faces would produce face numbers above 5, which cubeDirection would treat as
  // face 5. With cubeW = 13 the faces are 4 wide: column 12 stays unwritten, yet rows still
  // advance by 13 pairs.
  const int rows = std::min(2 * w, cubeH);
  const float fw = static_cast<float>(w);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 3 * w; ++c) {
      const int face = (r / w) * 3 + c / w;
      // For w = 4 the steps are -1, -0.5, 0 and 0.5, so the far edge at 1 is not sampled.
      const float u = static_cast<float>(2 * (c % w) - w) / fw;
      const float v = static_cast<float>(2 * (r % w) - w) / fw;
      float d[3];
      cubeDirection(face, u, v, d);
      turn(rotation, d);
      storePanorama(d, panoW, panoH, type, map + (static_cast<size_t>(r) * cubeW + c) * 2);
    }
  }
}

float* Transform::sphere2Cube(int panoW, int panoH, int cubeW, int cubeH, const float* rotation,
                              MAPTYPE type) {
  float* map = zeroPairs(cubeW, cubeH);
  sphere2Cube(map, panoW, panoH, cubeW, cubeH, rotation, type);
  return map;
}

void Transform::cube2Sphere(float* map, int cubeW, int cubeH, int panoW, int panoH,
                            const float* rotation, MAPTYPE type) {
  if (!usable("cube2Sphere", "panorama", panoW, panoH, 2, 2) ||
      !usable("cube2Sphere", "cube", cubeW, cubeH, 3, 2)) {
    return;
  }
  const double twoPi = kProjectionTwoPiF;
  for (int i = 0; i < panoH; ++i) {
    const float t = static_cast<float>((i + 0.5) * M_PI / (panoH - 1));
    const float sinT = std::sin(t), cosT = std::cos(t);
    for (int j = 0; j < panoW; ++j) {
      // The angle falls from 2 pi as j grows, which matches storePanorama, where longitude runs
      // from +x towards -y.
      const float p = static_cast<float>(twoPi - (j + 0.5) * twoPi / (panoW - 1));
      float d[3] = {std::cos(p) * sinT, std::sin(p) * sinT, cosT};
      turn(rotation, d);
      normalise(d);
      float cx, cy;
      cubePosition(d, cx, cy);
      storeScaled(cx, cy, cubeW, cubeH, type, map + (static_cast<size_t>(i) * panoW + j) * 2);
    }
  }
}

float* Transform::cube2Sphere(int cubeW, int cubeH, int panoW, int panoH, const float* rotation,
                              MAPTYPE type) {
  float* map = zeroPairs(panoW, panoH);
  cube2Sphere(map, cubeW, cubeH, panoW, panoH, rotation, type);
  return map;
}

void Transform::sphere2Pyramid(float* map, int panoW, int panoH, int n, int rows,
                               const float* rotation, MAPTYPE type) {
  if (!usable("sphere2Pyramid", "panorama", panoW, panoH, 2, 2) ||
      !usable("sphere2Pyramid", "pyramid", n, n, 2, 2)) {
    return;
  }
  const Pyramid pyr;
  // Fewer rows cut the image off at the bottom without rescaling it, since the geometry still uses
  // n.
  const int written = std::min(n, rows);
  for (int r = 0; r < written; ++r) {
    for (int c = 0; c < n; ++c) {
      float d[3];
      pyramidPoint(pyr, n, r, c, d);
      turn(rotation, d);
      // The surface point itself serves as the direction, because the origin lies inside the
      // pyramid.
      storePanorama(d, panoW, panoH, type, map + (static_cast<size_t>(r) * n + c) * 2);
    }
  }
}

float* Transform::sphere2Pyramid(int panoW, int panoH, int n, int rows, const float* rotation,
                                 MAPTYPE type) {
  float* map = zeroPairs(n, rows);
  sphere2Pyramid(map, panoW, panoH, n, rows, rotation, type);
  return map;
}

void Transform::pyramid2Sphere(float* map, int pyramidW, int pyramidH, int panoW, int panoH,
                               const float* rotation, MAPTYPE type) {
  if (!usable("pyramid2Sphere", "panorama", panoW, panoH, 2, 2) ||
      !usable("pyramid2Sphere", "pyramid", pyramidW, pyramidH, 2, 2)) {
    return;
  }
  const Pyramid pyr;
  // Planes through the origin and two corners (or a corner and the apex)
  // bound the base and the four sides.
  float e1[4], e2[4], e3[4], e4[4], e5[4], e6[4], e7[4], e8[4];
  // These planes contain the origin, so the sign of a plane's value tells on which side a
  // direction lies, whatever its length. The comparisons below depend on the order of the points
  // here: swapping two would flip a sign.
  PlaneEquation::getEquation(pyr.o, pyr.p1, pyr.p2, e1);
  PlaneEquation::getEquation(pyr.o, pyr.p2, pyr.p4, e2);
  PlaneEquation::getEquation(pyr.o, pyr.p3, pyr.p4, e3);
  PlaneEquation::getEquation(pyr.o, pyr.p1, pyr.p3, e4);
  PlaneEquation::getEquation(pyr.o, pyr.p1, pyr.s, e5);
  PlaneEquation::getEquation(pyr.o, pyr.p2, pyr.s, e6);
  PlaneEquation::getEquation(pyr.o, pyr.p3, pyr.s, e7);
  PlaneEquation::getEquation(pyr.o, pyr.p4, pyr.s, e8);

  for (int i = 0; i < panoH; ++i) {
    // Row 0 is the +z pole and the last row stops short of -z: four rows give 0, 45, 90 and 135
    // degrees.
    const float t = static_cast<float>(i) * kProjectionPiF / static_cast<float>(panoH);
    const float sinT = std::sin(t), cosT = std::cos(t);
    for (int j = 0; j < panoW; ++j) {
      const float p = kProjectionTwoPiF - static_cast<float>(j) * kProjectionTwoPiF / static_cast<float>(panoW);
      float d[3] = {std::cos(p) * sinT, std::sin(p) * sinT, cosT};
      turn(rotation, d);
      normalise(d);
      const float x = d[0], y = d[1], z = d[2];
      const float v1 = PlaneEquation::getValue(x, y, z, e1);
      const float v2 = PlaneEquation::getValue(x, y, z, e2);
      const float v3 = PlaneEquation::getValue(x, y, z, e3);
      const float v4 = PlaneEquation::getValue(x, y, z, e4);
      const float v5 = PlaneEquation::getValue(x, y, z, e5);
      const float v6 = PlaneEquation::getValue(x, y, z, e6);
      const float v7 = PlaneEquation::getValue(x, y, z, e7);
      const float v8 = PlaneEquation::getValue(x, y, z, e8);
      float qx = x, qy = y, qz = z;
      float px, py;
      // The comparisons include 0, so a direction exactly on a shared plane can fit two regions;
      // the first matching branch then takes it, which makes the branch order part of the result.
      if (v1 <= 0.0f && v2 <= 0.0f && v3 >= 0.0f && v4 >= 0.0f) {
        // Stretches the ray until its x equals kBaseX, then inverts the base formulas of
        // pyramidPoint. The direction (-1, 0, 0) lands at (0.5, 0.5), the image centre.
        const float s = kBaseX / x;
        px = (y * s + 1.0f) / 2.0f;
        py = (1.0f - z * s) / 2.0f;
      } else if (v1 >= 0.0f && v5 <= 0.0f && v6 >= 0.0f) {
        // The ray is moved onto the side's plane, then the formulas of pyramidPoint are inverted:
        // z = 2 * c / span there, so the column fraction is z / 2, and y = -2 * r / span gives the
        // row fraction -y / 2. The other three sides follow the same pattern with their own
        // offsets.
        PlaneEquation::getXYZFromVector(qx, qy, qz, pyr.f12);
        px = qz / 2.0f;
        py = -qy / 2.0f;
      } else if (v4 <= 0.0f && v5 >= 0.0f && v7 <= 0.0f) {
        PlaneEquation::getXYZFromVector(qx, qy, qz, pyr.f13);
        px = (2.0f - qz) / 2.0f;
        py = qy / 2.0f;
      } else if (v2 >= 0.0f && v6 <= 0.0f && v8 >= 0.0f) {
        PlaneEquation::getXYZFromVector(qx, qy, qz, pyr.f24);
        px = -qz / 2.0f;
        py = (qy + 2.0f) / 2.0f;
      } else if (v3 <= 0.0f && v7 >= 0.0f && v8 <= 0.0f) {
        PlaneEquation::getXYZFromVector(qx, qy, qz, pyr.f34);
        px = (qz + 2.0f) / 2.0f;
        py = (2.0f - qy) / 2.0f;
      } else {
        // No region claims the direction (a rounding gap between planes):
        // the pair keeps what the map held.
        continue;
      }
      // px and py are fractions of the whole pyramid image, the same scale that pyramidPoint
      // divides by span to reach.
      storeScaled(px, py, pyramidW, pyramidH, type, map + (static_cast<size_t>(i) * panoW + j) * 2);
    }
  }
}

float* Transform::pyramid2Sphere(int pyramidW, int pyramidH, int panoW, int panoH,
                                 const float* rotation, MAPTYPE type) {
  float* map = zeroPairs(panoW, panoH);
  pyramid2Sphere(map, pyramidW, pyramidH, panoW, panoH, rotation, type);
  return map;
}

}  // namespace vlq
