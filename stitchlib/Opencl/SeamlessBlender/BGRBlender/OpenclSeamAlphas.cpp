// Seam weights: the lens's own zone and the two seam bands are found on the
// device; the ramp across a band needs each row's run and is made on the host.

#include <thread>
#include <vector>

#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclSeamGeometry.h"
#include "RowBands.h"
#include "SeamlessBlender/SphereWeights.h"
#include "llog.h"

namespace vlq {

namespace opencl_kernel {

// Angles are in degrees, and t is measured from the negative x axis of the rotated frame. The
// kernels receive half the host's blend angle: for 20 they get 10, so the zone ends at t = 80 and
// the bands fill the open range from 80 to 100, meeting it without overlap. A band also spans one
// lens sector: with four lenses the left one covers longitudes 225 to 315 and the right one 45 to
// 135. getSphereAlpha0 writes only the ones, while the band kernels write each pixel as 1 or 0.
const std::string strKernel_alphaZone = R"CLC(
#define RAD2DEG (180.0f / M_PI_F)

// fmod(v, 360) without the library call, which costs as much as the atan2
// before it. Below 1080 whole turns come off exactly: v, 360 and 720 are all
// multiples of v's ulp there and the rest is below 360, so each subtraction
// gives fmod's bits. Anything else (negative, NaN, far off) takes fmod.
inline float wrap360(float v) {
  if (!(v >= 0.0f && v < 1080.0f)) return fmod(v, 360.0f);
  if (v >= 720.0f) return v - 720.0f;
  return v >= 360.0f ? v - 360.0f : v;
}

inline float3 sphereAt(__global const float* sphereMap, int index) {
  return (float3)(sphereMap[3 * index], sphereMap[3 * index + 1], sphereMap[3 * index + 2]);
}

inline float rowDot(__global const float* rot, int row, float3 m) {
  return rot[3 * row] * m.x + rot[3 * row + 1] * m.y + rot[3 * row + 2] * m.z;
}

__kernel void getSphereAlpha0(__global float* alpha, __global const float* sphereMap,
                              __global const float* rot0, __global const float* rot1, int width,
                              int height, float blendAngle, float indexAngle) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int index = y * width + x;
  float3 m = sphereAt(sphereMap, index);
  float f = wrap360(atan2(m.y, m.x) * RAD2DEG + 360.0f + indexAngle);
  float t0 = acos(clamp(-rowDot(rot0, 0, m), -1.0f, 1.0f)) * RAD2DEG;
  float t1 = acos(clamp(-rowDot(rot1, 0, m), -1.0f, 1.0f)) * RAD2DEG;
  if (f >= 180.0f && f <= 360.0f && t0 >= 0.0f && t0 <= 90.0f - blendAngle) {
    alpha[index] = 1.0f;
  } else if (f >= 0.0f && f < 180.0f && t1 >= 0.0f && t1 <= 90.0f - blendAngle) {
    alpha[index] = 1.0f;
  }
}

// 1 inside the seam band around the meridian at `centre` degrees of the
// rotated frame, 0 elsewhere.
inline void bandMask(__global float* alpha, __global const float* sphereMap,
                     __global const float* rot, int width, int height, float blendAngle,
                     int circleNum, float centre) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  int index = y * width + x;
  float3 m = sphereAt(sphereMap, index);
  float xr = rowDot(rot, 0, m);
  float yr = rowDot(rot, 1, m);
  float t = acos(clamp(-xr, -1.0f, 1.0f)) * RAD2DEG;
  float f = wrap360(atan2(yr, xr) * RAD2DEG + 360.0f);
  float halfSector = 180.0f / circleNum;
  alpha[index] = (f + 0.00001f >= centre - halfSector && f < centre + halfSector &&
                  t > 90.0f - blendAngle && t < 90.0f + blendAngle) ? 1.0f : 0.0f;
}

__kernel void getLeftSphereAlpha0(__global float* alpha, __global const float* sphereMap,
                                  __global const float* rot, int width, int height,
                                  float blendAngle, int circleNum) {
  bandMask(alpha, sphereMap, rot, width, height, blendAngle, circleNum, 270.0f);
}

__kernel void getRightSphereAlpha0(__global float* alpha, __global const float* sphereMap,
                                   __global const float* rot, int width, int height,
                                   float blendAngle, int circleNum) {
  bandMask(alpha, sphereMap, rot, width, height, blendAngle, circleNum, 90.0f);
}
)CLC";

}  // namespace opencl_kernel

namespace opencl_vlq {

namespace {

using cv::ocl::KernelArg;

using seam_geometry::indexAngle;
using seam_geometry::offsetAngle;
using seam_geometry::yawMatrix;

// Shared precondition of the zone and band functions. It has to run before any angle is computed,
// as the sector width is 180 divided by the lens count. The alpha map must already be allocated at
// the sphere map's size, because the kernels use one index for both.
bool checkAlphaArgs(const cv::UMat& alpha, const cv::UMat& sphereMap, int circleNum,
                    const char* who) {
  if (circleNum < 1) {
    LLOG(ERROR) << who << ": lens count " << circleNum;
    return false;
  }
  if (!isPackedImage(sphereMap, CV_32FC3) || !isPackedImage(alpha, CV_32FC1) ||
      alpha.size() != sphereMap.size()) {
    LLOG(ERROR) << who
                << ": the alpha map must be a continuous CV_32FC1 image of the sphere map's "
                   "size (a continuous CV_32FC3 image)";
    return false;
  }
  return true;
}

// Writes the 0 or 1 mask of one seam band over the whole of alpha, so its previous content does
// not matter. `left` chooses the kernel, and with it the centre at 270 or 90 degrees, together
// with the sign of the yaw offset; the two have to change together.
bool bandMask(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
              float blendAngle, int circleNum, bool left) {
  const char* name = left ? "getLeftSphereAlpha0" : "getRightSphereAlpha0";
  if (!checkAlphaArgs(alpha, sphereMap, circleNum, name)) return false;
  const float d = indexAngle(index, circleNum, type), h = offsetAngle(circleNum);
  // These are the same two yaws that ocl_getSphereAlpha0 uses for its halves: d + h on the left
  // and d - h on the right. Because they agree, each band starts exactly where the lens's own zone
  // stops.
  const cv::UMat rot = yawMatrix(left ? d + h : d - h);
  cv::ocl::Kernel k;
  if (!buildKernel(k, name, opencl_kernel::strKernel_alphaZone)) return false;
  // The caller gives the full band width and the kernel wants the distance to either side of 90
  // degrees, hence the half. Scalars are bound by their C++ type, so this must stay a float: a
  // factor of 0.5 without the suffix would bind a double that does not fit the kernel's parameter.
  k.args(KernelArg::PtrWriteOnly(alpha), KernelArg::PtrReadOnly(sphereMap),
         KernelArg::PtrReadOnly(rot), alpha.cols, alpha.rows, blendAngle * 0.5f, circleNum);
  return runKernel(k, alpha.cols, alpha.rows,
                   left ? "Opencl Kernel Error :getLeftSphereAlpha0 run error"
                        : "Opencl Kernel Error :getRightSphereAlpha0 run error");
}

// Adds one seam ramp to the weights already in alpha: mask on the device, ramp on the host, then
// the sum back into alpha. It accumulates, so a second call for the same side adds the ramp twice.
// Called after ocl_getSphereAlpha0 for the same lens and angles, it adds to pixels that call did
// not set, since zone and band do not overlap. Until the final copy alpha is only read, so a
// failure leaves it unchanged.
bool addRamp(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type, float blendAngle,
             int circleNum, int threads, bool left) {
  const char* who = left ? "ocl_getLeftSphereAlpha" : "ocl_getRightSphereAlpha";
  if (threads < 1) {
    LLOG(ERROR) << who << ": thread count " << threads;
    return false;
  }
  if (!checkAlphaArgs(alpha, sphereMap, circleNum, who)) return false;
  cv::UMat band;
  // The copy serves to give the band alpha's size and type, which bandMask requires. Its values
  // are all overwritten by the mask, and alpha itself stays intact for the sum.
  alpha.copyTo(band);
  if (!bandMask(band, index, sphereMap, type, blendAngle, circleNum, left)) return false;
  // getMat only maps the buffer for reading. The clone gives the host its own pixels to write the
  // ramp into, and the mapping ends with this statement.
  cv::Mat ramp = band.getMat(cv::ACCESS_READ).clone();
  if (!rampBandRows(ramp, left, threads)) return false;
  // The sum goes to a separate matrix so that the mapping of alpha is released at the end of this
  // line. Copying into alpha while it is still mapped would conflict with that access.
  cv::Mat sum = alpha.getMat(cv::ACCESS_READ) + ramp;
  sum.copyTo(alpha);
  return true;
}

}  // namespace

// Replaces, in place, the band pixels of each row by a ramp. A pixel counts as in the band when
// its value is above 0, so the mask need not hold exact ones. `rising` gives the direction:
// addRamp passes true for the left seam and false for the right one.
bool rampBandRows(cv::Mat& mask, bool rising, int threads) {
  if (threads < 1 || mask.type() != CV_32FC1) {
    LLOG(ERROR) << "rampBandRows: needs a CV_32FC1 mask and at least one thread (" << threads
                << ")";
    return false;
  }
  const int w = mask.cols;
  // Each call handles the rows from begin up to but not including end. A row's ramp depends on
  // that row alone, so the bands need no exchange or locking between them.
  runRowBands(mask.rows, threads, [&](int begin, int end) {
    // Made inside the call so that no two bands share it. Its w entries are all set again for each
    // row, so nothing carries over from the row before.
    std::vector<char> inBand(w);
    for (int i = begin; i < end; ++i) {
      float* row = mask.ptr<float>(i);
      // The membership is recorded before rampRow is handed the same row to write, so the run can
      // still be found once values change.
      for (int j = 0; j < w; ++j) inBand[j] = row[j] > 0.0f;
      sphere_weights::rampRow(row, inBand, rising);
    }
  });
  return true;
}

// Sets alpha to 1 in the lens's own zone, the part that needs no blending. All other pixels keep
// their value, so the caller has to clear the map first. Run it before the ramps are added,
// because it would overwrite with 1 rather than add.
bool ocl_getSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                         float blendAngle, int circleNum) {
  if (!checkAlphaArgs(alpha, sphereMap, circleNum, "getSphereAlpha0")) return false;
  const float d = indexAngle(index, circleNum, type), h = offsetAngle(circleNum);
  // The zone is tested in two halves: longitudes from 180 to 360 against rot0, which faces the
  // left seam, and those below 180 against rot1, which faces the right one.
  const cv::UMat rot0 = yawMatrix(d + h), rot1 = yawMatrix(d - h);
  cv::ocl::Kernel k;
  if (!buildKernel(k, "getSphereAlpha0", opencl_kernel::strKernel_alphaZone)) return false;
  // d is passed as well as the matrices because the kernel adds it to the unrotated longitude to
  // decide which half a pixel belongs to. It is therefore in degrees, like the blend angle.
  k.args(KernelArg::PtrWriteOnly(alpha), KernelArg::PtrReadOnly(sphereMap),
         KernelArg::PtrReadOnly(rot0), KernelArg::PtrReadOnly(rot1), alpha.cols, alpha.rows,
         blendAngle * 0.5f, d);
  return runKernel(k, alpha.cols, alpha.rows, "Opencl Kernel Error :getSphereAlpha0 run error");
}

// Gives the bare left mask without a ramp. With four lenses it is 1 for rotated longitudes from
// 225 up to 315, within half the blend angle of the seam, and 0 elsewhere. Unlike the ramp version
// it replaces alpha's content.
bool ocl_getLeftSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                             float blendAngle, int circleNum) {
  return bandMask(alpha, index, sphereMap, type, blendAngle, circleNum, true);
}

// Mirror of the left mask, centred on 90 degrees in a frame turned by the opposite offset. It also
// overwrites the whole map, so masks of both sides need separate buffers.
bool ocl_getRightSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                              float blendAngle, int circleNum) {
  return bandMask(alpha, index, sphereMap, type, blendAngle, circleNum, false);
}

// Adds the rising ramp to the existing weights. `threads` affects only the host part, the mask
// being made on the device, and must be at least 1.
bool ocl_getLeftSphereAlpha(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                            float blendAngle, int circleNum, int threads) {
  return addRamp(alpha, index, sphereMap, type, blendAngle, circleNum, threads, true);
}

// Adds the falling ramp of the right seam. Both sides may go into the same map, in either order,
// since each is a plain addition.
bool ocl_getRightSphereAlpha(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                             float blendAngle, int circleNum, int threads) {
  return addRamp(alpha, index, sphereMap, type, blendAngle, circleNum, threads, false);
}

}  // namespace opencl_vlq
}  // namespace vlq
