// OpenCL C text of the map-and-blend program: five bilinear samplers and the
// kernels that compose maps, warp images into strips, pull the band maps along
// the seam flow and blend the lenses.
//
// Every sampler brings x into [0, W) by the remainder (a NaN or a wrap that
// lands on W reads column 0) and never reads outside the buffer.

#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"

namespace vlq::opencl_kernel {

// The maps store pixel positions as (x, y) float pairs, so one kernel's output can serve as the
// next one's lookup. makeTap joins the last column to the first: x = 9.25 at width 10 mixes
// columns 9 and 0 with weights 0.75 and 0.25. Conversion to uchar cuts the fraction, so mapImage2
// turns 99.9 into 99, while writeMean adds 0.5 first and gives 100. Work items beyond the output
// size return at once, so a larger global range does no harm. Parameter lists must stay in step
// with the argument lists on the host.
const std::string strKernel_mapBlend = R"CLC(
// Brings v into [0, n) by the remainder; a NaN, or a wrap that lands on n,
// gives 0.
inline float wrapInto(float v, int n) {
  if (v < 0.0f) {
    v = fmod(v, (float)n) + n;
  } else if (v >= n) {
    v = fmod(v, (float)n);
  }
  if (!(v >= 0.0f && v < n)) v = 0.0f;
  return v;
}

inline float clampInto(float v, int n) {
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > n - 1) v = n - 1;
  return v;
}

// The four pixels of a bilinear sample and their weights. Rows past the last
// one clamp, or wrap for the image sampler.
typedef struct {
  int p00, p10, p01, p11;
  float w00, w10, w01, w11;
} Tap;

inline Tap makeTap(float x, float y, int w, int h, int wrapRows) {
  x = wrapInto(x, w);
  y = wrapRows ? wrapInto(y, h) : clampInto(y, h);
  int ix = (int)x, iy = (int)y;
  int nx = ix + 1, ny = iy + 1;
  if (nx >= w) nx -= w;
  if (ny >= h) ny = wrapRows ? ny - h : h - 1;
  float fx = x - ix, fy = y - iy;
  Tap t;
  t.p00 = iy * w + ix;
  t.p10 = iy * w + nx;
  t.p01 = ny * w + ix;
  t.p11 = ny * w + nx;
  t.w00 = (1.0f - fx) * (1.0f - fy);
  t.w10 = fx * (1.0f - fy);
  t.w01 = (1.0f - fx) * fy;
  t.w11 = fx * fy;
  return t;
}

#define MIX(src, t, cn, k)                                                          \
  ((src)[(t).p00 * (cn) + (k)] * (t).w00 + (src)[(t).p10 * (cn) + (k)] * (t).w10 + \
   (src)[(t).p01 * (cn) + (k)] * (t).w01 + (src)[(t).p11 * (cn) + (k)] * (t).w11)

inline float slerpFloat(__global const float* src, float x, float y, int w, int h) {
  Tap t = makeTap(x, y, w, h, 0);
  return MIX(src, t, 1, 0);
}

inline float2 slerpFloat2(__global const float* src, float x, float y, int cn, int w, int h) {
  Tap t = makeTap(x, y, w, h, 0);
  return (float2)(MIX(src, t, cn, 0), MIX(src, t, cn, 1));
}

inline float2 slerpColor2(__global const uchar* src, float x, float y, int cn, int w, int h) {
  Tap t = makeTap(x, y, w, h, 0);
  return (float2)(MIX(src, t, cn, 0), MIX(src, t, cn, 1));
}

__kernel void getSphereAlpha(__global const float* leftSphereIn,
                             __global const float* rightSphereIn, __global float* leftSphereOut,
                             __global float* rightSphereOut, int inWidth, int inHeight,
                             int outWidth, int outHeight, int index) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  float xx = x * (float)(inWidth - 1) / (float)(outWidth - 1);
  float yy = y * (float)(inHeight - 1) / (float)(outHeight - 1);
  int o = y * outWidth + x;
  float l = slerpFloat(leftSphereIn, xx, yy, inWidth, inHeight);
  float r = slerpFloat(rightSphereIn, xx, yy, inWidth, inHeight);
  if (l > fmod(leftSphereOut[o], 1.0f)) leftSphereOut[o] = index + l;
  if (r > fmod(rightSphereOut[o], 1.0f)) rightSphereOut[o] = index + r;
}

__kernel void mapMerge(__global const float* map0, __global const float* map1,
                       __global float* mapOut, int width0, int height0, int width1,
                       int height1) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width0 || y >= height0) return;
  int i = 2 * (y * width0 + x);
  float2 v = slerpFloat2(map1, map0[i], map0[i + 1], 2, width1, height1);
  mapOut[i] = v.x;
  mapOut[i + 1] = v.y;
}

__kernel void mapImage2(__global const uchar* srcPtr, __global uchar* dstPtr,
                        __global const float* mapPtr, int inWidth, int inHeight, int outWidth,
                        int outHeight, int mapWidth, int mapHeight) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  int m = 2 * (y * mapWidth + x);
  float mx = mapPtr[m], my = mapPtr[m + 1];
  // Lookup maps stay inside the image; anything else reads the nearest edge.
  Tap t = makeTap(clampInto(mx, inWidth), clampInto(my, inHeight), inWidth, inHeight, 1);
  int d = 3 * (y * outWidth + x);
  for (int c = 0; c < 3; ++c) dstPtr[d + c] = convert_uchar_sat(MIX(srcPtr, t, 3, c));
}

__kernel void getLineSphereMap(__global const float* fisheye2LineMap, __global const float* flow,
                               __global const float* sphereAlpha,
                               __global const float* line2SphereMap,
                               __global float* lineSphereMap, int lineWidth, int lineHeight,
                               int outWidth, int outHeight, int index) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  int plane = index * outWidth * outHeight;
  int p = y * outWidth + x;
  float a = sphereAlpha[plane + p];
  if (!(a > 0.0f && a < 1.0f)) return;
  float lx = line2SphereMap[2 * p], ly = line2SphereMap[2 * p + 1];
  float2 f = slerpFloat2(flow, lx, ly, 2, lineWidth, lineHeight);
  float px = lx + f.x * (1.0f - a);
  float py = ly + f.y * (1.0f - a);
  float2 m = slerpFloat2(fisheye2LineMap, clampInto(px, lineWidth), clampInto(py, lineHeight), 2,
                         lineWidth, lineHeight);
  lineSphereMap[2 * (plane + p)] = m.x;
  lineSphereMap[2 * (plane + p) + 1] = m.y;
}

inline float3 slerpUchar3(__global const uchar* src, float x, float y, int w, int h) {
  Tap t = makeTap(x, y, w, h, 1);
  return (float3)(MIX(src, t, 3, 0), MIX(src, t, 3, 1), MIX(src, t, 3, 2));
}

inline float3 slerpFloat3(__global const float* src, float x, float y, int w, int h) {
  Tap t = makeTap(x, y, w, h, 0);
  return (float3)(MIX(src, t, 3, 0), MIX(src, t, 3, 1), MIX(src, t, 3, 2));
}

// The map position that the direction of map position (xx, yy), turned by the
// row-major 3 x 3 rotation, has.
inline float2 turnedMapPosition(__global const float* sphereMap, __global const float* rotation,
                                float xx, float yy, int mapWidth, int mapHeight) {
  float3 s = slerpFloat3(sphereMap, xx, yy, mapWidth, mapHeight);
  s = s / length(s);
  float3 r = (float3)(rotation[0] * s.x + rotation[1] * s.y + rotation[2] * s.z,
                      rotation[3] * s.x + rotation[4] * s.y + rotation[5] * s.z,
                      rotation[6] * s.x + rotation[7] * s.y + rotation[8] * s.z);
  // A float rotation can push |r.z| a rounding step past 1 at the poles.
  float theta = acos(clamp(r.z, -1.0f, 1.0f));
  float phi = fmod(atan2(r.y, r.x) + 2.0f * M_PI_F, 2.0f * M_PI_F);
  return (float2)((2.0f * M_PI_F - phi) * mapWidth / (2.0f * M_PI_F), theta * mapHeight / M_PI_F);
}

// The weighted mean colour, rounded to nearest and saturated.
inline void writeMean(__global uchar* pixel, float3 sum, float weight) {
  pixel[0] = convert_uchar_sat(sum.x / weight + 0.5f);
  pixel[1] = convert_uchar_sat(sum.y / weight + 0.5f);
  pixel[2] = convert_uchar_sat(sum.z / weight + 0.5f);
}

__kernel void alphaBlend2(__global const uchar* image0, __global const uchar* image1,
                          __global const uchar* image2, __global const uchar* image3,
                          __global const uchar* image4, __global const uchar* image5,
                          __global uchar* outImage, __global const float* leftSphereMap,
                          __global const float* rightSphereMap,
                          __global const float* leftSphereAlpha,
                          __global const float* rightSphereAlpha,
                          __global const float* sphereMap, __global const float* rotation,
                          int imgWidth, int imgHeight, int mapWidth, int mapHeight, int outWidth,
                          int outHeight, int rotWidth, int rotHeight, int circleNum,
                          int index_offset) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  float xx = x * ((float)mapWidth / (float)outWidth);
  float yy = y * ((float)mapHeight / (float)outHeight);
  if (rotWidth == 3 && rotHeight == 3) {
    float2 p = turnedMapPosition(sphereMap, rotation, xx, yy, mapWidth, mapHeight);
    xx = p.x;
    yy = p.y;
  }
  float3 sum = (float3)(0.0f, 0.0f, 0.0f);
  float weight = 0.0f;
  int plane = mapWidth * mapHeight;
  for (int i = 0; i < circleNum; ++i) {
    __global const uchar* image = i == 0 ? image0 : i == 1 ? image1 : i == 2 ? image2
                                : i == 3 ? image3 : i == 4 ? image4 : image5;
    float l = slerpFloat(leftSphereAlpha + i * plane, xx, yy, mapWidth, mapHeight);
    float r = slerpFloat(rightSphereAlpha + i * plane, xx, yy, mapWidth, mapHeight);
    // Lenses past the sixth have no image: their weight counts with black.
    if (l > 0.0f) {
      float2 m = slerpFloat2(leftSphereMap + 2 * i * plane, xx, yy, 2, mapWidth, mapHeight);
      sum += (i < 6 ? slerpUchar3(image, m.x, m.y, imgWidth, imgHeight) : (float3)(0.0f)) * l;
      weight += l;
    }
    if (r > 0.0f) {
      float2 m = slerpFloat2(rightSphereMap + 2 * i * plane, xx, yy, 2, mapWidth, mapHeight);
      sum += (i < 6 ? slerpUchar3(image, m.x, m.y, imgWidth, imgHeight) : (float3)(0.0f)) * r;
      weight += r;
    }
  }
  if (weight > 0.0f) writeMean(outImage + 3 * (y * outWidth + x + index_offset), sum, weight);
}
)CLC";

}  // namespace vlq::opencl_kernel
