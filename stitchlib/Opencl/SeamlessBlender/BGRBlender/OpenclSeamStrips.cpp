// Maps between the seam strips and the map grid. A strip's centre column
// follows the seam meridian from sTheta to eTheta degrees of polar angle; its
// columns step sideways by the tangent of the angle off the seam plane.

#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclKernelSnippets.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclSeamGeometry.h"
#include "llog.h"

namespace vlq {

namespace opencl_kernel {

// Builds one strip's lookup: each strip pixel gets the column and row of the map grid that it
// looks at. The pixel becomes a direction in the seam's own frame, with a sideways tangent of side
// * (c - x) / cylinderRadius and the row's polar angle, and rotation then turns it into the
// sphere's frame. A longitude phi2 of pi/2 gives 5.5 pi before wrapTurn and 1.5 pi after it, so on
// a grid 2000 wide the column is 1500. The 4 pi added first keeps the argument positive for the
// whole atan2 range.
const std::string strKernel_sphere2Line = std::string(kRotateUnit) + R"CLC(
// fmod(v, 2 pi) without the library call (as slow as an atan2 on some
// devices) for v in [2 pi, 8 pi), where the longitudes below land: v - 4 pi
// is exact (both are multiples of 2^-20 and the rest is below 16) and the last
// 2 pi comes off exactly by Sterbenz, so the bits are fmod's.
inline float wrapTurn(float v) {
  const float turn = 2.0f * M_PI_F;
  if (!(v >= turn && v < 4.0f * turn)) return fmod(v, turn);
  if (v >= 2.0f * turn) v = v - 2.0f * turn;
  return v >= turn ? v - turn : v;
}

// side 1: left strip, -1: right strip.
inline void sphere2Line(__global float* map, __global const float* rotation, int outWidth,
                        int outHeight, float sTheta, float addAngle, float cylinderRadius,
                        int inWidth, int inHeight, float side) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  float phi1 = (y * addAngle + sTheta) * M_PI_F / 180.0f;
  float c = (float)(outWidth - 1) / 2.0f;
  float3 d = rotateUnit(rotation, side * (c - x) / cylinderRadius, -side * sin(phi1), cos(phi1));
  float phi2 = atan2(d.y, d.x);
  float theta2 = acos(clamp(d.z, -1.0f, 1.0f));
  int index = 2 * (y * outWidth + x);
  map[index] = wrapTurn((2.0f * M_PI_F - phi2) + 4.0f * M_PI_F) * inWidth / (2.0f * M_PI_F);
  map[index + 1] = theta2 * inHeight / M_PI_F;
}

__kernel void getLeftSphere2LineMap(__global float* map, __global const float* rotation,
                                    int outWidth, int outHeight, float sTheta, float eTheta,
                                    float addAngle, float cylinderRadius, float indexAngle,
                                    float offsetAngle, int inWidth, int inHeight) {
  sphere2Line(map, rotation, outWidth, outHeight, sTheta, addAngle, cylinderRadius, inWidth,
              inHeight, 1.0f);
}

__kernel void getRightSphere2LineMap(__global float* map, __global const float* rotation,
                                     int outWidth, int outHeight, float sTheta, float eTheta,
                                     float addAngle, float cylinderRadius, float indexAngle,
                                     float offsetAngle, int inWidth, int inHeight) {
  sphere2Line(map, rotation, outWidth, outHeight, sTheta, addAngle, cylinderRadius, inWidth,
              inHeight, -1.0f);
}
)CLC";

// Inverse of the strip lookup: each map pixel in a blend band gets its fractional strip column and
// row. With the opposite yaw, k comes back as side * (c - x) / cylinderRadius, so c - side * k *
// cylinderRadius gives x again, and psi gives the row's polar angle. Adding 360 before fmod moves
// negative angles into range: -90 becomes 270. Pixels with a weight of exactly 0 or 1, or NaN,
// return before the write, so one map can gather the bands of several lenses.
const std::string strKernel_line2Sphere = R"CLC(
// side 1: left strip (columns run against the seam plane's normal); -1: right.
inline void line2Sphere(__global float* map, __global const float* alpha,
                        __global const float* sphereMap, __global const float* rotation,
                        int outWidth, int outHeight, int lineWidth, float sTheta, float addAngle,
                        float cylinderRadius, float side) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= outWidth || y >= outHeight) return;
  int index = y * outWidth + x;
  float a = alpha[index];
  if (!(a > 0.0f && a < 1.0f)) return;
  float mx = sphereMap[3 * index], my = sphereMap[3 * index + 1], mz = sphereMap[3 * index + 2];
  float x2 = rotation[0] * mx + rotation[1] * my + rotation[2] * mz;
  float y2 = rotation[3] * mx + rotation[4] * my + rotation[5] * mz;
  float z2 = rotation[6] * mx + rotation[7] * my + rotation[8] * mz;
  if (side < 0.0f) {
    float len = sqrt(x2 * x2 + y2 * y2 + z2 * z2);
    x2 /= len;
    y2 /= len;
    z2 /= len;
  }
  float k = x2 / sqrt(y2 * y2 + z2 * z2);
  float psi = fmod(atan2(-side * y2, z2) * 180.0f / M_PI_F + 360.0f, 360.0f);
  map[2 * index] = (float)(lineWidth - 1) / 2.0f - side * k * cylinderRadius;
  map[2 * index + 1] = (psi - sTheta) / addAngle;
}

__kernel void getLeftLine2SphereMap(__global float* map, __global const float* alpha,
                                    __global const float* sphereMap,
                                    __global const float* rotation, int outWidth, int outHeight,
                                    int lineWidth, float sTheta, float addAngle,
                                    float cylinderRadius) {
  line2Sphere(map, alpha, sphereMap, rotation, outWidth, outHeight, lineWidth, sTheta, addAngle,
              cylinderRadius, 1.0f);
}

__kernel void getRightLine2SphereMap(__global float* map, __global const float* alpha,
                                     __global const float* sphereMap,
                                     __global const float* rotation, int outWidth,
                                     int outHeight, int lineWidth, float sTheta, float addAngle,
                                     float cylinderRadius) {
  line2Sphere(map, alpha, sphereMap, rotation, outWidth, outHeight, lineWidth, sTheta, addAngle,
              cylinderRadius, -1.0f);
}
)CLC";

}  // namespace opencl_kernel

namespace opencl_vlq {

namespace {

using cv::ocl::KernelArg;

// Turns the pixels of a full circle into a radius in pixels.
constexpr float kTwoPi = 6.2831855f;

// Geometry shared by the four strip maps.
struct Strip {
  // addAngle is the polar angle in degrees from one strip row to the next. cylinderRadius is the
  // number of columns per unit of tangent off the seam plane. The other two are degrees and are
  // combined into the yaw of each map.
  float addAngle, cylinderRadius, indexAngle, offsetAngle;
};

// Fills s for one lens and strip height. Both map directions must get the same strip height,
// sTheta, eTheta, index, lens count and type, or the two maps stop being inverses. On failure s is
// left untouched and who names the kernel in the log.
bool stripGeometry(int lineHeight, float sTheta, float eTheta, int index, int circleNum,
                   PANOTYPE type, const char* who, Strip& s) {
  // One row would make the angle step divide by zero, and a lens count of zero would do the same
  // in the ring angles.
  if (lineHeight < 2 || circleNum < 1) {
    LLOG(ERROR) << who << ": strip height " << lineHeight << " (at least 2), lens count "
                << circleNum;
    return false;
  }
  // The first row lies on sTheta and the last on eTheta, so there is one step fewer than rows: 0
  // to 180 degrees over 181 rows gives 1 degree a row.
  s.addAngle = (eTheta - sTheta) / static_cast<float>(lineHeight - 1);
  // 360 / addAngle is the number of rows in a full turn, and dividing by 2 pi gives the radius. At
  // 1 degree a row this is about 57.3 pixels, so a column 57.3 pixels off the centre lies 45
  // degrees off the seam plane, while near the centre a column covers about the same angle as a
  // row.
  s.cylinderRadius = 360.0f / s.addAngle / kTwoPi;
  s.indexAngle = seam_geometry::indexAngle(index, circleNum, type);
  s.offsetAngle = seam_geometry::offsetAngle(circleNum);
  return true;
}

// Checks the caller's strip map, then runs the left or right kernel over it. lineMap must be
// allocated beforehand; it is refused, not resized, when its shape is wrong.
bool sphere2Line(cv::UMat& lineMap, int mapWidth, int mapHeight, int lineWidth, int lineHeight,
                 float sTheta, float eTheta, int index, int circleNum, PANOTYPE type, bool left) {
  const char* name = left ? "getLeftSphere2LineMap" : "getRightSphere2LineMap";
  Strip s;
  if (!stripGeometry(lineHeight, sTheta, eTheta, index, circleNum, type, name, s)) return false;
  // The kernel addresses pixels as y * width + x, so row padding or another size would put the
  // writes in the wrong place.
  if (!isPackedImage(lineMap, CV_32FC2) || lineMap.cols != lineWidth ||
      lineMap.rows != lineHeight) {
    LLOG(ERROR) << name << ": the strip map is not a continuous " << lineWidth << "x" << lineHeight
                << " CV_32FC2 image";
    return false;
  }
  // Yaw from the seam's frame to the sphere; line2Sphere uses the same angle with the opposite
  // sign. Six lenses have an offset of 60 degrees, so lens 1 of a plain panorama (index angle 60)
  // gets -120 for its left strip and 0 for its right.
  const cv::UMat rot = seam_geometry::yawMatrix(left ? -(s.offsetAngle + s.indexAngle)
                                                     : s.offsetAngle - s.indexAngle);
  cv::ocl::Kernel k;
  if (!buildKernel(k, name, opencl_kernel::strKernel_sphere2Line)) return false;
  // Arguments bind by position and must follow the kernel's parameter list. The strip is the
  // output size here, and the map grid is the input size that scales the angles.
  k.args(KernelArg::PtrWriteOnly(lineMap), KernelArg::PtrReadOnly(rot), lineWidth, lineHeight,
         sTheta, eTheta, s.addAngle, s.cylinderRadius, s.indexAngle, s.offsetAngle, mapWidth,
         mapHeight);
  return runKernel(k, lineWidth, lineHeight,
                   left ? "Opencl Kernel Error :getLeftSphere2LineMap run error"
                        : "Opencl Kernel Error :getRightSphere2LineMap error");
}

// Runs the band-to-strip kernel over the whole map grid. alpha decides which pixels are written,
// so it must hold the finished weights of this lens and side.
bool line2Sphere(cv::UMat& map, const cv::UMat& alpha, const cv::UMat& sphereMap, int lineWidth,
                 int lineHeight, int mapWidth, int mapHeight, float sTheta, float eTheta, int index,
                 int circleNum, PANOTYPE type, bool left) {
  const char* name = left ? "getLeftLine2SphereMap" : "getRightLine2SphereMap";
  Strip s;
  if (!stripGeometry(lineHeight, sTheta, eTheta, index, circleNum, type, name, s)) return false;
  const cv::Size grid(mapWidth, mapHeight);
  // The kernel uses one pixel index for all three buffers, so each must be unpadded and exactly
  // the grid's size.
  if (!isPackedImage(map, CV_32FC2) || !isPackedImage(alpha, CV_32FC1) ||
      !isPackedImage(sphereMap, CV_32FC3) || map.size() != grid || alpha.size() != grid ||
      sphereMap.size() != grid) {
    LLOG(ERROR) << name << ": the map (CV_32FC2), alpha (CV_32FC1) and sphere map (CV_32FC3) "
                << "must be continuous " << mapWidth << "x" << mapHeight << " images";
    return false;
  }
  // Yaw from the sphere into the seam's frame, the negative of the angle in sphere2Line: +120 for
  // the left side of lens 1 of six.
  const cv::UMat rot =
      seam_geometry::yawMatrix(left ? s.offsetAngle + s.indexAngle : s.indexAngle - s.offsetAngle);
  cv::ocl::Kernel k;
  if (!buildKernel(k, name, opencl_kernel::strKernel_line2Sphere)) return false;
  // Here the map grid is the output size. Of the strip's size only the width is passed, to find
  // the centre column; its height is already contained in addAngle.
  k.args(KernelArg::PtrWriteOnly(map), KernelArg::PtrReadOnly(alpha),
         KernelArg::PtrReadOnly(sphereMap), KernelArg::PtrReadOnly(rot), mapWidth, mapHeight,
         lineWidth, sTheta, s.addAngle, s.cylinderRadius);
  return runKernel(k, mapWidth, mapHeight,
                   left ? "Opencl Kernel Error :getLeftLine2SphereMap error"
                        : "Opencl Kernel Error :getRightLine2SphereMap run  error");
}

}  // namespace

// mapWidth and mapHeight are the grid that the results point into, while lineWidth and lineHeight
// are the size of lineMap itself.
bool ocl_getLeftSphere2LineMap(cv::UMat& lineMap, int mapWidth, int mapHeight, int lineWidth,
                               int lineHeight, float sTheta, float eTheta, int index, int circleNum,
                               PANOTYPE type) {
  return sphere2Line(lineMap, mapWidth, mapHeight, lineWidth, lineHeight, sTheta, eTheta, index,
                     circleNum, type, true);
}

bool ocl_getRightSphere2LineMap(cv::UMat& lineMap, int mapWidth, int mapHeight, int lineWidth,
                                int lineHeight, float sTheta, float eTheta, int index,
                                int circleNum, PANOTYPE type) {
  return sphere2Line(lineMap, mapWidth, mapHeight, lineWidth, lineHeight, sTheta, eTheta, index,
                     circleNum, type, false);
}

// Call it once per lens with that lens's left weights. The same map may be passed for all lenses,
// since a call writes only where 0 < alpha < 1; where two bands overlap, the later call wins.
bool ocl_getLeftLine2SphereMap(cv::UMat& map, const cv::UMat& alpha, const cv::UMat& sphereMap,
                               int lineWidth, int lineHeight, int mapWidth, int mapHeight,
                               float sTheta, float eTheta, int index, int circleNum,
                               PANOTYPE type) {
  return line2Sphere(map, alpha, sphereMap, lineWidth, lineHeight, mapWidth, mapHeight, sTheta,
                     eTheta, index, circleNum, type, true);
}

bool ocl_getRightLine2SphereMap(cv::UMat& map, const cv::UMat& alpha, const cv::UMat& sphereMap,
                                int lineWidth, int lineHeight, int mapWidth, int mapHeight,
                                float sTheta, float eTheta, int index, int circleNum,
                                PANOTYPE type) {
  return line2Sphere(map, alpha, sphereMap, lineWidth, lineHeight, mapWidth, mapHeight, sTheta,
                     eTheta, index, circleNum, type, false);
}

}  // namespace opencl_vlq
}  // namespace vlq
