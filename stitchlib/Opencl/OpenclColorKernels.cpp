// OpenCL C texts of the colour conversions. Coefficients: BT.601 limited
// range as single-precision literals.

#include "Opencl/OpenclColorTransform.h"

namespace vlq::opencl_kernel {

namespace {

// Shared by the NV12 and the I420 texts. Chroma comes from the top-left
// pixel of each 2 x 2 block, not an average.
constexpr char kBt601[] = R"CLC(
inline uchar bt601Y(int R, int G, int B) {
  return (uchar)(0.256999969f * R + 0.50399971f * G + 0.09799957f * B + 0.5f + 16.0f);
}

inline uchar bt601U(int R, int G, int B) {
  return (uchar)(-0.1479988098f * R - 0.2909994125f * G + 0.438999176f * B + 0.5f + 128.0f);
}

inline uchar bt601V(int R, int G, int B) {
  return (uchar)(0.438999176f * R - 0.3679990768f * G - 0.0709991455f * B + 0.5f + 128.0f);
}

// Ys: the scaled luma; U and V as read.
inline void storeBgr(__global uchar* bgr, int d, float Ys, float U, float V) {
  int R = (int)(Ys + 1.5959997177f * (V - 128.0f) + 0.5f);
  int G = (int)(Ys - 0.812999725f * (V - 128.0f) - 0.390999794f * (U - 128.0f) + 0.5f);
  int B = (int)(Ys + 2.017999649f * (U - 128.0f) + 0.5f);
  bgr[d] = convert_uchar_sat(B);
  bgr[d + 1] = convert_uchar_sat(G);
  bgr[d + 2] = convert_uchar_sat(R);
}
)CLC";

}  // namespace

// The helper text comes first, since OpenCL C needs functions declared before use. BGR rows have
// no padding, while both planes step by widthStep. U and V sit side by side: x = 5, y = 3 reads U
// at widthStep + 4 and V at widthStep + 5. With an odd width the last column writes V at x + 1, so
// widthStep must be at least width + 1. Work items beyond the image return at once, so the global
// size may be rounded up.
const std::string strKernel_YUV420sp = std::string(kBt601) + R"CLC(
__kernel void BGR2YUV420sp(__global const uchar* srcptr1, __global uchar* dstptr1,
                           __global uchar* dstptr2, int width, int height, int widthStep) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int s = 3 * (y * width + x);
  int B = srcptr1[s], G = srcptr1[s + 1], R = srcptr1[s + 2];
  dstptr1[y * widthStep + x] = bt601Y(R, G, B);
  if ((x % 2) == 0 && (y % 2) == 0) {
    int c = (y / 2) * widthStep + x;
    dstptr2[c] = bt601U(R, G, B);
    dstptr2[c + 1] = bt601V(R, G, B);
  }
}

__kernel void YUV420sp2BGR(__global uchar* dstptr, __global const uchar* srcptr1,
                           __global const uchar* srcptr2, int width, int height, int widthStep) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  float Y = srcptr1[y * widthStep + x];
  int c = (y / 2) * widthStep + x - (x % 2);
  // The scaled luma keeps its fraction here.
  storeBgr(dstptr, 3 * (width * y + x), max(0.0f, Y - 16.0f) * 1.163999557f, srcptr2[c],
           srcptr2[c + 1]);
}
)CLC";

// U and V have planes and steps of their own, both at half coordinates: px = 5, py = 3 reads u at
// uWidthStep + 2. Odd sizes need the chroma rounded up, 3 samples for 5 pixels. The truncated luma
// shows at Y = 100 with neutral chroma: 84 * 1.164 = 97.78 is cut to 97 and stays 97, where the
// NV12 kernel adds 0.5 to 97.78 and gives 98.
const std::string strKernel_YUV420P = std::string(kBt601) + R"CLC(
__kernel void YUV420PToBGR(__global uchar* bgr, __global const uchar* y, __global const uchar* u,
                           __global const uchar* v, int outWidth, int outHeight, int yWidthStep,
                           int uWidthStep, int vWidthStep) {
  int px = get_global_id(0);
  int py = get_global_id(1);
  if (px >= outWidth || py >= outHeight) return;
  int Y = y[py * yWidthStep + px];
  // The scaled luma is truncated first here: one level below NV12 at most.
  int Ys = (int)(max(0, Y - 16) * 1.163999557f);
  storeBgr(bgr, 3 * (py * outWidth + px), Ys, u[(py / 2) * uWidthStep + px / 2],
           v[(py / 2) * vWidthStep + px / 2]);
}

__kernel void BGRToYUV420P(__global const uchar* bgr, __global uchar* y, __global uchar* u,
                           __global uchar* v, int outWidth, int outHeight, int yWidthStep,
                           int uWidthStep, int vWidthStep) {
  int px = get_global_id(0);
  int py = get_global_id(1);
  if (px >= outWidth || py >= outHeight) return;
  int s = 3 * (py * outWidth + px);
  int B = bgr[s], G = bgr[s + 1], R = bgr[s + 2];
  y[py * yWidthStep + px] = bt601Y(R, G, B);
  if ((px % 2) == 0 && (py % 2) == 0) {
    u[(py / 2) * uWidthStep + px / 2] = bt601U(R, G, B);
    v[(py / 2) * vWidthStep + px / 2] = bt601V(R, G, B);
  }
}
)CLC";

// Works in place on a plane of one byte per pixel, scaling first and shifting after.
// convert_uchar_sat drops the fraction and clamps: with alpha 1.5 and beta 10, 101 gives 161.5 and
// is stored as 161, while 200 gives 310 and is stored as 255. A result below 0 becomes 0.
const std::string strKernel_adjust = R"CLC(
__kernel void adjustBrightness(__global uchar* gpuy, int width, int widthStep, int height,
                               float alpha, int beta) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int i = y * widthStep + x;
  gpuy[i] = convert_uchar_sat(gpuy[i] * alpha + beta);
}
)CLC";

}  // namespace vlq::opencl_kernel
