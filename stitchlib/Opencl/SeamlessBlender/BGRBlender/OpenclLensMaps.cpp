// Sphere direction map and fisheye lookup maps on the OpenCL device.

#include <vector>

#include "Lens.h"
#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclKernelSnippets.h"
#include "llog.h"

namespace vlq {

namespace opencl_kernel {

// In an 8 x 4 map pixel (2, 1) has theta = pi / 4 and phi = 2 pi - pi / 2, which gives (0, -0.707,
// 0.707). Row 0 points to +z in every column, while the last row stops one step short of -z. The
// early return drops the items that runKernel adds when it rounds up to 16 x 16 groups. The step
// and offset parameters are there because KernelArg::WriteOnly passes them; the index assumes
// packed rows.
const std::string strKernel_sphereMap = R"CLC(
__kernel void getSphereMap(__global float* map, int step, int offset, int height, int width) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int index = y * width + x;
  float theta = y * M_PI_F / height;
  float phi = 2.0f * M_PI_F - x * 2.0f * M_PI_F / width;
  map[3 * index] = sin(theta) * cos(phi);
  map[3 * index + 1] = sin(theta) * sin(phi);
  map[3 * index + 2] = cos(theta);
}
)CLC";

// Both kernels end in lensLookup, which rotates the direction into the lens frame, takes its angle
// from the axis in degrees, and turns that into a radius by a fourth-degree polynomial. For lens
// type 10 at 90 degrees the polynomial gives about 1.367, which ratioRDE scales to pixels. Only
// the low byte of lensType selects the coefficients. Angles beyond showFov / 2 write nothing, so
// the caller's earlier content shows there. The bounds inWidth - 1 and inHeight - 1 keep the next
// column and row inside the input too.
const std::string strKernel_lensMap = std::string(kRotateUnit) + R"CLC(
inline void cl_getCoeff(int lensType, float* c) {
  switch (lensType & 0xFF) {
    case 1:
    case 2:
      c[0] = -0.0004f; c[1] = 0.0192f; c[2] = -7.897e-6f; c[3] = -1.045e-7f; c[4] = -2.494e-9f;
      break;
    case 6:
      c[0] = -0.0008f; c[1] = 0.018f; c[2] = -1.252e-5f; c[3] = -6.696e-8f; c[4] = -1.437e-9f;
      break;
    case 8:
      c[0] = -0.0025f; c[1] = 0.0169f; c[2] = -3.679e-5f; c[3] = 6.7575e-7f; c[4] = -4.1093e-9f;
      break;
    case 9:
      c[0] = 0.0026f; c[1] = 0.0171f; c[2] = 1.2190e-5f; c[3] = -2.7019e-7f; c[4] = -9.5596e-10f;
      break;
    case 10:
      c[0] = 0.0f; c[1] = 0.0166f; c[2] = -1.1297e-5f; c[3] = 1.3325e-7f; c[4] = -2.015e-9f;
      break;
    case 11:
      c[0] = 0.0f; c[1] = 0.0169f; c[2] = -1.8189e-5f; c[3] = 2.4828e-7f; c[4] = -2.6403e-9f;
      break;
    case 12:
      c[0] = -1.0317e-3f; c[1] = 3.3102e-2f; c[2] = -1.6306e-5f; c[3] = 1.3047e-7f;
      c[4] = -3.2436e-9f;
      break;
    case 13:
      c[0] = -2.8074e-3f; c[1] = 2.4317e-2f; c[2] = -5.0450e-5f; c[3] = 1.1095e-6f;
      c[4] = -8.8568e-9f;
      break;
    default:
      c[0] = 0.0007f; c[1] = 0.0183f; c[2] = 8.474e-6f; c[3] = -5.955e-7f; c[4] = 1.014e-9f;
      break;
  }
}

inline float cl_fov2Radius(float theta, int lensType) {
  float c[5];
  cl_getCoeff(lensType, c);
  float t2 = theta * theta;
  float t3 = t2 * theta;
  float t4 = t3 * theta;
  return c[0] + c[1] * theta + c[2] * t2 + c[3] * t3 + c[4] * t4;
}

// The lookup of direction (x1, y1, z1), the panorama pixel (x, y).
inline void lensLookup(__global float* mapImage, __global const float* rotation, int x, int y,
                       float x1, float y1, float z1, int width, float ratioRDE,
                       float ratioWidth, float ratioHeight, float cx, float cy, int roiX,
                       int roiY, int lensType, int inWidth, int inHeight, float showFov) {
  float3 d2 = rotateUnit(rotation, x1, y1, z1);
  float x2 = d2.x, y2 = d2.y, z2 = d2.z;
  // A rounded unit vector can reach past 1; acos would give NaN there.
  float theta2 = acos(clamp(z2, -1.0f, 1.0f)) * 180.0f / M_PI_F;
  float phi2 = atan2(y2, x2);
  if (theta2 >= 0.0f && theta2 <= showFov / 2.0f) {
    float r2 = ratioRDE * cl_fov2Radius(theta2, lensType);
    float u = (r2 * cos(phi2) + cx) * ratioWidth;
    float v = (r2 * sin(phi2) + cy) * ratioHeight;
    int target = 2 * ((y - roiY) * width + (x - roiX));
    if (u >= 0.0f && u < inWidth - 1 && v >= 0.0f && v < inHeight - 1) {
      mapImage[target] = u;
      mapImage[target + 1] = v;
    } else {
      mapImage[target] = 0.0f;
      mapImage[target + 1] = 0.0f;
    }
  }
}

__kernel void getMap(__global float* mapImage, __global const float* rotation, int width,
                     int height, float ratioRDE, float ratioWidth, float ratioHeight, float cx,
                     float cy, int roiX, int roiY, int lensType, int inWidth, int inHeight,
                     float showFov) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  float theta1 = y * M_PI_F / height;
  float phi1 = 2.0f * M_PI_F - x * 2.0f * M_PI_F / width;
  float x1 = sin(theta1) * cos(phi1);
  float y1 = sin(theta1) * sin(phi1);
  float z1 = cos(theta1);
  lensLookup(mapImage, rotation, x, y, x1, y1, z1, width, ratioRDE, ratioWidth, ratioHeight, cx,
             cy, roiX, roiY, lensType, inWidth, inHeight, showFov);
}

// getMap with the directions read from a sphere map of the same size, which
// holds getMap's (x1, y1, z1) to the bit: its sines and cosines are half the
// work of getMap on devices without fast ones.
__kernel void getMapFromSphere(__global float* mapImage, __global const float* sphereMap,
                               __global const float* rotation, int width, int height,
                               float ratioRDE, float ratioWidth, float ratioHeight, float cx,
                               float cy, int roiX, int roiY, int lensType, int inWidth,
                               int inHeight, float showFov) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int index = 3 * (y * width + x);
  lensLookup(mapImage, rotation, x, y, sphereMap[index], sphereMap[index + 1],
             sphereMap[index + 2], width, ratioRDE, ratioWidth, ratioHeight, cx, cy, roiX, roiY,
             lensType, inWidth, inHeight, showFov);
}
)CLC";

}  // namespace opencl_kernel

namespace opencl_vlq {

using cv::ocl::KernelArg;

// The map must already be allocated, since its own size defines the angular grid.
bool ocl_getSphereMap(cv::UMat& sphereMap) {
  if (!isPackedImage(sphereMap, CV_32FC3)) {
    LLOG(ERROR) << "ocl_getSphereMap: the sphere map is not a continuous CV_32FC3 image";
    return false;
  }
  cv::ocl::Kernel k;
  if (!buildKernel(k, "getSphereMap", opencl_kernel::strKernel_sphereMap)) return false;
  // WriteOnly expands to five kernel arguments: buffer, step, offset, rows and columns. This is
  // why getSphereMap takes height before width, unlike the getMap kernels.
  k.args(KernelArg::WriteOnly(sphereMap));
  return runKernel(k, sphereMap.cols, sphereMap.rows,
                   "Opencl Kernel Error :getSpheremap run error");
}

// Checks the inputs, computes the scale factors on the host and then picks one of two kernels that
// differ only in where the directions come from. The unnamed parameters have no effect on the
// result. The map is not cleared here.
bool ocl_getMap(cv::UMat& map, float cx, float cy, float radius, int offsetWidth, int offsetHeight,
                int inWidth, int inHeight, int, int, int lensType, const cv::UMat& rotation,
                int roiX, int roiY, int roiWidth, int roiHeight, float, float fov,
                const cv::UMat& sphereMap) {
  if (!isPackedImage(map, CV_32FC2)) {
    LLOG(ERROR) << "ocl_getMap: the lookup map is not a continuous CV_32FC2 image";
    return false;
  }
  // The kernel reads nine consecutive floats in row order, so a matrix with gaps between its rows
  // would give wrong coefficients.
  if (!isPackedImage(rotation, CV_32FC1) || rotation.rows != 3 || rotation.cols != 3) {
    LLOG(ERROR) << "ocl_getMap: the rotation is not a continuous 3x3 CV_32F matrix";
    return false;
  }
  // A window counts only when both of its sizes are non-zero. Otherwise roiX and roiY are ignored,
  // as the kernels are given 0, 0.
  if (roiWidth != 0 && roiHeight != 0) {
    LLOG(ERROR) << "ocl_getMap: a window (" << roiX << ", " << roiY << ", " << roiWidth << "x"
                << roiHeight << ") is not supported; the whole map is filled";
    return false;
  }
  // The offset sizes are divisors below, so zero has to be refused here.
  if (offsetWidth < 1 || offsetHeight < 1 || inWidth < 1 || inHeight < 1) {
    LLOG(ERROR) << "ocl_getMap: image sizes " << offsetWidth << "x" << offsetHeight << " and "
                << inWidth << "x" << inHeight;
    return false;
  }
  // Must come before the half angle is taken: the same fov sets both the scale at the rim and the
  // cut-off angle in the kernel.
  if (fov == 0.0f) fov = static_cast<float>(Lens::getFov(lensType));
  std::vector<double> coeff;
  Lens::getCoeff(coeff, lensType);
  const float h = fov * 0.5f;
  const float c[5] = {static_cast<float>(coeff[0]), static_cast<float>(coeff[1]),
                      static_cast<float>(coeff[2]), static_cast<float>(coeff[3]),
                      static_cast<float>(coeff[4])};
  // Polynomial value at the half angle h, in degrees. The kernel evaluates its own coefficient
  // table, so that table has to agree with Lens::getCoeff for every lens type; otherwise the edge
  // of the view no longer lands on the circle of the given radius.
  const float rim = c[0] + c[1] * h + c[2] * h * h + c[3] * h * h * h + c[4] * h * h * h * h;
  // Centre and radius are measured in the offset image. With an offset width of 4000 and an input
  // width of 2000 the ratio is 0.5, and a centre at x = 2000 moves to 1000. Width and height scale
  // separately.
  const float ratioWidth = static_cast<float>(inWidth) / static_cast<float>(offsetWidth);
  const float ratioHeight = static_cast<float>(inHeight) / static_cast<float>(offsetHeight);
  // Pixels per unit of the polynomial: a radius of 1000 and a rim value of 1.25 give 800, so the
  // half angle maps back to 800 * 1.25 = 1000 pixels.
  const float ratioRDE = radius / rim;

  cv::ocl::Kernel k;
  // The default empty sphere map fails this test, and so does one of another size or type. That is
  // not an error: the directions are then computed in the kernel. Equal sizes matter because one
  // pixel index addresses both maps.
  if (isPackedImage(sphereMap, CV_32FC3) && sphereMap.size() == map.size()) {
    if (!buildKernel(k, "getMapFromSphere", opencl_kernel::strKernel_lensMap)) return false;
    // The arguments are bound by position and must follow the kernel's parameter list. The sphere
    // map comes second here and is absent in the getMap call. The two zeros are roiX and roiY, so
    // each pixel is written at its own place in the map.
    k.args(KernelArg::PtrWriteOnly(map), KernelArg::PtrReadOnly(sphereMap),
           KernelArg::PtrReadOnly(rotation), map.cols, map.rows, ratioRDE, ratioWidth,
           ratioHeight, cx, cy, 0, 0, lensType, inWidth, inHeight, fov);
  } else {
    if (!buildKernel(k, "getMap", opencl_kernel::strKernel_lensMap)) return false;
    k.args(KernelArg::PtrWriteOnly(map), KernelArg::PtrReadOnly(rotation), map.cols, map.rows,
           ratioRDE, ratioWidth, ratioHeight, cx, cy, 0, 0, lensType, inWidth, inHeight, fov);
  }
  // Both kernels share this message, so the log does not tell which of them failed to run.
  return runKernel(k, map.cols, map.rows, "Opencl Kernel Error : getMap  run error");
}

}  // namespace opencl_vlq
}  // namespace vlq
