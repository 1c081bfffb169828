#pragma once
// Lens calibration -> lookup maps from an equirectangular panorama into the
// fisheye images.
//
// Lookup map: width x height float pairs (x, y), row after row, each a
// position in a lens image; (0, 0) marks a point the lens does not see.
//
// Direction convention: output row i and column j stand for the polar angle
// theta = i*pi/Dh from the top (+z) and the longitude phi = 2*pi - j*2*pi/Dw
// (Dh, Dw: output height and width, each minus 1 for MAPTYPE_NORMALIZED);
// p = (sin(theta)cos(phi), sin(theta)sin(phi), cos(theta)). The middle column
// looks along -x, the left and right edges along +x.
//
// Lens rotation: R = I * Ry(pitch + 90) * Rz(yaw) * Rx(roll) [* Rz(yaw offset)];
// a panorama direction p is seen by the lens as R * p. Matrices are 3x3 floats,
// row-major. With pitch = roll = 0 a lens of yaw y looks at longitude 180 - y.
//
// Buffers handed out by member functions belong to the Dewarp object; static
// functions return buffers the caller frees with delete[].

#include <string>
#include <vector>

#include "Lens.h"

namespace vlq {

enum MAPTYPE : int {
  // Pairs are input pixel positions; columns j/W, rows i/H of the full turn
  // and half turn.
  MAPTYPE_PIXEL = 0,
  // Pairs divided by (input width - 1, input height - 1); the grid includes
  // both ends (j/(W - 1), i/(H - 1)), for sampling with texture coordinates.
  MAPTYPE_NORMALIZED = 1,
};

// Cube faces, laid out three across and two down in this order.
enum CUBETYPE : int {
  CUBE_POS_Y = 0,
  CUBE_NEG_Y = 1,
  CUBE_POS_Z = 2,  // top
  CUBE_NEG_Z = 3,  // bottom
  CUBE_NEG_X = 4,
  CUBE_POS_X = 5,
};

struct _LenParam {
  float fov;         // degrees, from the lens-type table
  float cx;          // circle centre, pixels of the calibration image
  float cy;
  float radius;
  int width;         // calibration image size
  int height;
  int lensType;      // Lens::LENSTYPE
  int panoWidth;     // 2048: panorama of the calibration's point conversions
  int panoHeight;    // 1024
  int circlesPerImage;  // 1; 2 when two circles share one image
};

struct _Euler {
  float roll;
  float pitch;
  float yaw;
};

class Dewarp {
 public:
  Dewarp() = default;
  ~Dewarp();
  Dewarp(const Dewarp&) = delete;
  Dewarp& operator=(const Dewarp&) = delete;

  // Frees every buffer handed out by the member getters.
  void clear();
  // Parses an offset string into one _LenParam and one _Euler per lens. A
  // string that lacks tokens for its count, or has a negative count, gives no
  // lenses. Owned buffers and sizes are not touched.
  void setOffset(const std::string& offset);
  // Frees owned buffers, then stores the sizes of the images to be sampled,
  // the output size and the layout mode (1: lens 0 of a two-lens rig is
  // turned by 180 degrees in the member maps).
  void init(std::vector<int> inWidths, std::vector<int> inHeights, int outWidth, int outHeight,
            int mode);
  // Same records from per-lens lists; the count is the length of cx.
  void initParams(const std::vector<float>& cx, const std::vector<float>& cy,
                  const std::vector<float>& radius, const std::vector<float>& roll,
                  const std::vector<float>& pitch, const std::vector<float>& yaw,
                  const std::vector<int>& width, const std::vector<int>& height,
                  const std::vector<int>& lensType, Lens::LENSVER version);

  // Map of lens k over the whole output (owned). Yaw offset: yaw + 180 for
  // lens 0 of a two-lens rig in layout mode 1; yaw - 360*k/N when perLens is
  // 1; else yaw.
  float* getMap(int lens, MAPTYPE type, int perLens, float yaw);

  // Explicit form, double precision, on the caller's thread. The circle is
  // measured in an offsetWidth x offsetHeight image and scaled to the input
  // size; rotation is the whole lens rotation. The region (x0, y0, regionWidth,
  // regionHeight; width or height 0 = whole output) is stored at
  // (row - y0) * regionWidth + (column - x0). Uncovered points get (0, 0).
  // fov 0 = the lens type's field of view. The float before fov is unused.
  static void getMap(float* map, float cx, float cy, float radius, int offsetWidth,
                     int offsetHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                     int lensType, const float* rotation, int x0, int y0, int regionWidth,
                     int regionHeight, float unused, float fov, MAPTYPE type);
  // The same into a new zeroed buffer of outWidth x outHeight pairs.
  static float* getMap(float cx, float cy, float radius, int offsetWidth, int offsetHeight,
                       int inWidth, int inHeight, int outWidth, int outHeight, int lensType,
                       const float* rotation, int x0, int y0, int regionWidth, int regionHeight,
                       float unused, float fov, MAPTYPE type);

  // Per-lens form, single precision, rows split over 8 threads. The rotation
  // is built from euler plus a yaw offset.
  static void getMap(float* map, const _LenParam& lens, const _Euler& euler, int inWidth,
                     int inHeight, int outWidth, int outHeight, int x0, int y0, int regionWidth,
                     int regionHeight, float yawOffset, float fov, MAPTYPE type);
  static float* getMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                       int outWidth, int outHeight, int x0, int y0, int regionWidth,
                       int regionHeight, float yawOffset, float fov, MAPTYPE type);

  // Blend weight of lens k per output pixel (owned; every row alike): the
  // column's longitude + yaw + 60 k, modulo 360, is e. Mode 0: the lens owns
  // 60 degrees around e = 180 with linear feathers `width` wide centred on 150
  // and 210; mode 1: even lenses own 120 degrees around 180 (feathers at
  // 118.5..121.5 and 238.5..241.5, slope 1/width), odd lenses nothing; other
  // modes: all zero.
  float* getAlpha(int lens, int mode, MAPTYPE type, float yaw, float width);
  // The same with the sector 120..180 (left eye) or 180..240 (right eye).
  float* getAlphaLeft(int lens, MAPTYPE type, float yaw, float width);
  float* getAlphaRight(int lens, MAPTYPE type, float yaw, float width);
  // Bit i set where alphas[i] > 0 (entries 0..7; later entries set nothing).
  unsigned char* getAlphaIndex(const std::vector<float*>& alphas, int width, int height);

  // 1 where both values of a map pair are >= 0, else 0; 8 row-band threads.
  // The two ints after the map are unused.
  static void getMask(unsigned char* mask, const float* map, int, int, int width, int height);
  static unsigned char* getMask(const float* map, int, int, int width, int height);

  // Bilinear remap of an 8-bit image through a map on 8 row-band threads:
  // clears dst, skips points with a negative coordinate, rounds half up.
  // MAPTYPE_NORMALIZED pairs are scaled by the source width and height.
  // Positions past the last column or row read the edge pixel.
  static void getImage(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                       int srcH, int outW, int outH, int channels, MAPTYPE type);
  static unsigned char* getImage(const unsigned char* src, const float* map, int srcW, int srcH,
                                 int outW, int outH, int channels);
  // Region remap for the blenders' threads (6 row bands, pixel map): dst is
  // not cleared, points with a negative coordinate keep their bytes, and only
  // the first min(srcChannels, outChannels) channels are written. srcH bounds
  // the reads; with srcW or srcH below 1 nothing is written.
  static void getImage(const unsigned char* src, unsigned char* dst, const float* map, int srcW,
                       int srcH, int outW, int outH, int srcChannels, int outChannels);
  static unsigned char* getImage(const unsigned char* src, const float* map, int srcW, int srcH,
                                 int outW, int outH, int srcChannels, int outChannels);

  // a <- a * b (3x3).
  static void mul(float* a, const float* b);
  // m <- m * R about x (roll), y (pitch), z (yaw); angle in degrees.
  static void rotRoll(float angle, float* m);
  static void rotPitch(float angle, float* m);
  static void rotYaw(float angle, float* m);
  // m <- I * Ry(pitch + 90) * Rz(yaw) * Rx(roll).
  static void lensRotation(const _Euler& euler, float* m);

  // --- Cube faces and planar views (DewarpCube.cpp). Every form runs on the
  // caller's thread; a face or view size below 1 gives no buffer (nullptr).
  // A null T is the identity.

  // Panorama -> face: for each pixel of an n x n face, the panorama pixel
  // (x, y) of its direction turned by T. y is acos(z) * H / pi modulo H, so
  // straight down lands on row 0. A face outside 0..5 leaves the map zero.
  // The MAPTYPE is not used.
  static float* getMapCube(int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE type,
                           const float* T);
  static void getMapCube(float* map, int panoWidth, int panoHeight, int n, CUBETYPE face,
                         MAPTYPE type, const float* T);
  // Panorama -> the -x face seen through R; with MAPTYPE_NORMALIZED the face
  // grid includes both edges.
  static float* getMapCube(int panoWidth, int panoHeight, int n, const float* R, MAPTYPE type);
  static void getMapCube(float* map, int panoWidth, int panoHeight, int n, const float* R,
                         MAPTYPE type);
  // Lens -> face (n x n), lens rotation times Rz(yawOffset) or times T.
  // Unlike the panorama maps, two-circle records are split by half their
  // calibration width (and bounded by half the input width), any other circle
  // count reads as one, and MAPTYPE_NORMALIZED divides by the input size.
  static float* getCubeMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                           int n, CUBETYPE face, float yawOffset, MAPTYPE type);
  static float* getCubeMap(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                           int n, CUBETYPE face, const float* T, MAPTYPE type);
  // Lens -> the -x face, lens rotation * Rz(yawOffset) * T, with the lookup of
  // the panorama maps.
  static float* getMapCube(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                           int n, const float* T, float yawOffset, MAPTYPE type);
  // Lens -> plane at distance 1 along -x of T's frame, u to the right (+y), v
  // up (+z), `fov` degrees wide with square pixels.
  static float* getMapRect(const _LenParam& lens, const _Euler& euler, int inWidth, int inHeight,
                           int width, int height, float fov, const float* T, float yawOffset,
                           MAPTYPE type);
  // Member forms (owned): face size = the output width given to init; a lens
  // index outside the records is a failed check. Yaw offset: 180 for lens 0 of
  // a two-lens rig in layout mode 1, -360 k / N when perLens is 1, else 0.
  float* getCubeMap(int lens, CUBETYPE face, MAPTYPE type, int perLens);
  float* getCubeMap(int lens, CUBETYPE face, const float* T, MAPTYPE type);
  // Blend weight of lens k on a face by the azimuth of each face direction
  // (+60 k), with fixed 10 degree feathers: mode 0 the 60 degrees around 180,
  // mode 1 even lenses the 120 degrees around 180. The MAPTYPE is not used.
  float* getCubeAlpha(int lens, CUBETYPE face, int mode, MAPTYPE type);
  // Sectors 180..240 (Left) and 120..180 (Right): the reverse of the panorama
  // pair getAlphaLeft / getAlphaRight; the stereo alignment relies on Right.
  float* getCubeAlphaLeft(int lens, CUBETYPE face, MAPTYPE type);
  float* getCubeAlphaRight(int lens, CUBETYPE face, MAPTYPE type);

  const std::vector<_LenParam>& lensParams() const { return lenParams; }
  const std::vector<_Euler>& eulers() const { return eulerParams; }

 private:
  int mode = 0;
  std::vector<_LenParam> lenParams;
  std::vector<_Euler> eulerParams;
  std::vector<int> inWidths;
  std::vector<int> inHeights;
  int outWidth = 0;
  int outHeight = 0;
  std::vector<float*> floatBuffers;
  std::vector<unsigned char*> byteBuffers;
};

}  // namespace vlq
