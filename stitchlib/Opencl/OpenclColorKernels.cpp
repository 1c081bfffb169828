// OpenCL C texts of the colour conversions. Coefficients: BT.601 limited
// range as single-precision literals.

#include "Opencl/OpenclColorTransform.h"

namespace vlq::opencl_kernel {

const std::string strKernel_YUV420sp = R"CLC(
__kernel void BGR2YUV420sp(__global const uchar* srcptr1, __global uchar* dstptr1,
                           __global uchar* dstptr2, int width, int height, int widthStep) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int s = 3 * (y * width + x);
  int B = srcptr1[s];
  int G = srcptr1[s + 1];
  int R = srcptr1[s + 2];
  float Y = 0.256999969f * R + 0.50399971f * G + 0.09799957f * B + 0.5f + 16.0f;
  dstptr1[y * widthStep + x] = (uchar)Y;
  if ((x % 2) == 0 && (y % 2) == 0) {
    float U = -0.1479988098f * R - 0.2909994125f * G + 0.438999176f * B + 0.5f + 128.0f;
    float V = 0.438999176f * R - 0.3679990768f * G - 0.0709991455f * B + 0.5f + 128.0f;
    int c = (y / 2) * widthStep + x;
    dstptr2[c] = (uchar)U;
    dstptr2[c + 1] = (uchar)V;
  }
}

__kernel void YUV420sp2BGR(__global uchar* dstptr, __global const uchar* srcptr1,
                           __global const uchar* srcptr2, int width, int height, int widthStep) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  float Y = srcptr1[y * widthStep + x];
  int c = (y / 2) * widthStep + x - (x % 2);
  float U = srcptr2[c];
  float V = srcptr2[c + 1];
  float Ys = max(0.0f, Y - 16.0f) * 1.163999557f;
  int R = (int)(Ys + 1.5959997177f * (V - 128.0f) + 0.5f);
  int G = (int)(Ys - 0.812999725f * (V - 128.0f) - 0.390999794f * (U - 128.0f) + 0.5f);
  int B = (int)(Ys + 2.017999649f * (U - 128.0f) + 0.5f);
  int d = 3 * (width * y + x);
  dstptr[d] = convert_uchar_sat(B);
  dstptr[d + 1] = convert_uchar_sat(G);
  dstptr[d + 2] = convert_uchar_sat(R);
}
)CLC";

const std::string strKernel_YUV420P = R"CLC(
__kernel void YUV420PToBGR(__global uchar* bgr, __global const uchar* y, __global const uchar* u,
                           __global const uchar* v, int outWidth, int outHeight, int yWidthStep,
                           int uWidthStep, int vWidthStep) {
  int px = get_global_id(0);
  int py = get_global_id(1);
  if (px >= outWidth || py >= outHeight) return;
  int Y = y[py * yWidthStep + px];
  int U = u[(py / 2) * uWidthStep + px / 2];
  int V = v[(py / 2) * vWidthStep + px / 2];
  int Ys = (int)(max(0, Y - 16) * 1.163999557f);
  int R = (int)(Ys + 1.5959997177f * (V - 128) + 0.5f);
  int G = (int)(Ys - 0.812999725f * (V - 128) - 0.390999794f * (U - 128) + 0.5f);
  int B = (int)(Ys + 2.017999649f * (U - 128) + 0.5f);
  int d = 3 * (py * outWidth + px);
  bgr[d] = convert_uchar_sat(B);
  bgr[d + 1] = convert_uchar_sat(G);
  bgr[d + 2] = convert_uchar_sat(R);
}

__kernel void BGRToYUV420P(__global const uchar* bgr, __global uchar* y, __global uchar* u,
                           __global uchar* v, int outWidth, int outHeight, int yWidthStep,
                           int uWidthStep, int vWidthStep) {
  int px = get_global_id(0);
  int py = get_global_id(1);
  if (px >= outWidth || py >= outHeight) return;
  int s = 3 * (py * outWidth + px);
  int B = bgr[s];
  int G = bgr[s + 1];
  int R = bgr[s + 2];
  float Y = 0.256999969f * R + 0.50399971f * G + 0.09799957f * B + 0.5f + 16.0f;
  y[py * yWidthStep + px] = (uchar)Y;
  if ((px % 2) == 0 && (py % 2) == 0) {
    float U = -0.1479988098f * R - 0.2909994125f * G + 0.438999176f * B + 0.5f + 128.0f;
    float V = 0.438999176f * R - 0.3679990768f * G - 0.0709991455f * B + 0.5f + 128.0f;
    u[(py / 2) * uWidthStep + px / 2] = (uchar)U;
    v[(py / 2) * vWidthStep + px / 2] = (uchar)V;
  }
}
)CLC";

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
