#pragma once
// Per-pixel arithmetic shared by the blenders: rotations from lens angles,
// bilinear sampling of interleaved float and 8-bit images, map-driven
// sampling, whole-image remap and the merging of two lookup maps.
//
// Images are interleaved, rows packed (channel k of pixel (x, y) at
// (y * W + x) * n + k); coordinates have pixel centres on integers. Sampling
// wraps x around the width (the left and right edges of an equirectangular
// image meet) and clamps y to [0, H - 1]; it never reads outside the image.
// Lookup maps are 2-channel float images (x, y), see Dewarp.h; MAPTYPE 1 maps
// are scaled by (image W - 1, image H - 1), any other value is pixels.
//
// Every operation is static and re-entrant; allocating forms return new[]
// arrays (zero-filled before use) that the caller frees with delete[].

#include <algorithm>

#include "BilinearSampler.h"
#include "Dewarp.h"
#include "PlaneEquation.h"

namespace vlq {

class Transform {
 public:
  Transform() {}
  ~Transform() {}

  // m <- m * R about x (roll), y (pitch), z (yaw); angle in degrees, reduced
  // modulo 360 in double, radians and sine/cosine rounded to float.
  static void rotRoll(float angle, float* m);
  static void rotPitch(float angle, float* m);
  static void rotYaw(float angle, float* m);
  // a <- a * b; b must be another array than a.
  static void mul(float* a, const float* b);

  // out[0..n-1] = bilinear sample of an n-channel float image at (x, y).
  static void slerpFloat(const float* src, float x, float y, float* out, int w, int h, int n);
  // The same on an 8-bit image with n channels, float result.
  static void slerpColor(const unsigned char* src, float x, float y, float* out, int w, int h,
                         int n);
  // 8-bit image with `stride` channels per pixel; the first min(count, stride)
  // channels are sampled. The byte form truncates (254.9 -> 254).
  static void slerpColor(const unsigned char* src, float x, float y, float* out, int w, int h,
                         int stride, int count);
  static void slerpColor(const unsigned char* src, float x, float y, unsigned char* out, int w,
                         int h, int stride, int count);

  // Samples the map at (x, y), then the image at the mapped position.
  static void slerpColor(const unsigned char* image, const float* map, float x, float y,
                         float* out, int imageW, int imageH, int mapW, int mapH, int channels,
                         MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* map, float x, float y,
                         float* out, int imageW, int imageH, int mapW, int mapH, int stride,
                         int count, MAPTYPE type);
  static void slerpColor(const unsigned char* image, const float* map, float x, float y,
                         unsigned char* out, int imageW, int imageH, int mapW, int mapH,
                         int stride, int count, MAPTYPE type);

  // Remaps the image through an outW x outH map into out on six row-band
  // threads; each value rounds half up. This form clears out first.
  static void getImage(const unsigned char* image, unsigned char* out, const float* map,
                       int imageW, int imageH, int outW, int outH, int channels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* image, const float* map, int imageW,
                                 int imageH, int outW, int outH, int channels, MAPTYPE type);
  // Writes only the first min(srcChannels, outChannels) channels of each
  // output pixel and clears nothing.
  static void getImage(const unsigned char* image, unsigned char* out, const float* map,
                       int imageW, int imageH, int outW, int outH, int srcChannels,
                       int outChannels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* image, const float* map, int imageW,
                                 int imageH, int outW, int outH, int srcChannels, int outChannels,
                                 MAPTYPE type);

  // out (mapW x mapH) = the one-channel source sampled at every map point
  // (pixel coordinates).
  static void getFloat(const float* src, float* out, const float* map, int srcW, int srcH,
                       int mapW, int mapH);
  static float* getFloat(const float* src, const float* map, int srcW, int srcH, int mapW,
                         int mapH);

  // out (w x h pairs) = the second map sampled at every pair of the first:
  // each point of the first grid goes straight to what the second map holds.
  static void mapMerge(const float* first, const float* second, float* out, int w, int h,
                       int secondW, int secondH);
  static float* mapMerge(const float* first, const float* second, int w, int h, int secondW,
                         int secondH);

  // Layout conversions between the whole panorama (the sphere), a cube of
  // 3 x 2 faces and a square pyramid image (TransformProjection.cpp). Maps
  // are 2 floats per point; rotation (null: identity) turns each direction
  // first. MAPTYPE_NORMALIZED stores positions in [0, 1]; otherwise they are
  // scaled by (target W - 1, target H - 1). Panorama or pyramid sizes below 2
  // and cube widths below 3 write nothing (ERROR); the allocating forms then
  // return their zero-filled array.
  //
  // Cube faces, (u, v) from -1 at the left and top edges: 0 +y (u, 1, -v),
  // 1 -y (-u, -1, -v), 2 +z (-v, u, 1), 3 -z (v, u, -1), 4 -x (-1, u, -v),
  // 5 +x (1, -u, -v); face k at face row k / 3, column k % 3.
  //
  // Cube point -> panorama position. Rows of cubeW points; at most
  // 2 * (cubeW / 3) rows are written, and never more than cubeH.
  static void sphere2Cube(float* map, int panoW, int panoH, int cubeW, int cubeH,
                          const float* rotation, MAPTYPE type);
  static float* sphere2Cube(int panoW, int panoH, int cubeW, int cubeH, const float* rotation,
                            MAPTYPE type);
  // Panorama point -> cube position.
  static void cube2Sphere(float* map, int cubeW, int cubeH, int panoW, int panoH,
                          const float* rotation, MAPTYPE type);
  static float* cube2Sphere(int cubeW, int cubeH, int panoW, int panoH, const float* rotation,
                            MAPTYPE type);
  // Pyramid point (n x n, base in the central diamond, apex +x in the
  // corners) -> panorama position; at most `rows` rows are written.
  static void sphere2Pyramid(float* map, int panoW, int panoH, int n, int rows,
                             const float* rotation, MAPTYPE type);
  static float* sphere2Pyramid(int panoW, int panoH, int n, int rows, const float* rotation,
                               MAPTYPE type);
  // Panorama point -> pyramid position.
  static void pyramid2Sphere(float* map, int pyramidW, int pyramidH, int panoW, int panoH,
                             const float* rotation, MAPTYPE type);
  static float* pyramid2Sphere(int pyramidW, int pyramidH, int panoW, int panoH,
                               const float* rotation, MAPTYPE type);
};

// The samplers run once per output pixel in every blender: inline.
inline void Transform::slerpFloat(const float* src, float x, float y, float* out, int w, int h,
                                  int n) {
  bilinear::sample(src, x, y, out, w, h, n, n);
}

inline void Transform::slerpColor(const unsigned char* src, float x, float y, float* out, int w,
                                  int h, int n) {
  bilinear::sample(src, x, y, out, w, h, n, n);
}

inline void Transform::slerpColor(const unsigned char* src, float x, float y, float* out, int w,
                                  int h, int stride, int count) {
  bilinear::sample(src, x, y, out, w, h, stride, std::min(count, stride));
}

}  // namespace vlq
