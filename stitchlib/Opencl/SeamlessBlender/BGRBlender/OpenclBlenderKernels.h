#pragma once
// The OpenCL steps of the seamless blender: the sphere direction map and the
// lens lookup maps, the seam weights (alphas), the maps between the map grid
// and the seam strips, and the map-and-blend program.
//
// Map grid: pixel (x, y) of a Wm x Hm map looks at the polar angle
// y * pi / Hm from +z and the azimuth 2 pi - x * 2 pi / Wm. Per-lens maps and
// weights are stacked vertically, lens i in rows i * Hm .. i * Hm + Hm - 1.
// Every image is a continuous UMat without an ROI; the kernels address it only
// through the sizes they are given, so every wrapper checks that each buffer
// holds what its kernel reads and writes, and refuses (ERROR, false or -1)
// otherwise. A refused or failed step leaves its outputs as they were.

#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {

namespace opencl_kernel {
extern const std::string strKernel_sphereMap;    // getSphereMap
extern const std::string strKernel_lensMap;      // cl_getCoeff, cl_fov2Radius, getMap
extern const std::string strKernel_alphaZone;    // getSphereAlpha0, getLeft/RightSphereAlpha0
extern const std::string strKernel_sphere2Line;  // getLeft/RightSphere2LineMap
extern const std::string strKernel_line2Sphere;  // getLeft/RightLine2SphereMap
extern const std::string strKernel_mapBlend;     // samplers, mapMerge ... alphaBlend2
}  // namespace opencl_kernel

namespace opencl_vlq {

// --- Lens maps ---

// Fills a CV_32FC3 map with the unit direction of every pixel.
bool ocl_getSphereMap(cv::UMat& sphereMap);
// Fills a zero-filled CV_32FC2 map with the fisheye pixel (u, v) of every
// direction the lens sees ((0, 0) past the input's last column or row;
// directions beyond fov / 2 are not written). The circle is measured in an
// offsetWidth x offsetHeight image and scaled to the input size; rotation is
// a 3 x 3 CV_32F matrix turning panorama directions into the lens frame;
// fov 0 takes the lens type's. A non-zero ROI is refused. A sphere map of the
// map's size (ocl_getSphereMap) saves computing the directions again; the
// map comes out the same.
bool ocl_getMap(cv::UMat& map, float cx, float cy, float radius, int offsetWidth, int offsetHeight,
                int inWidth, int inHeight, int unusedWidth, int unusedHeight, int lensType,
                const cv::UMat& rotation, int roiX, int roiY, int roiWidth, int roiHeight,
                float unused, float fov, const cv::UMat& sphereMap = cv::UMat());

// --- Seam weights (CV_32FC1, the sphere map's size) ---

// Sets the lens's own zone to 1; other pixels keep their value.
bool ocl_getSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                         float blendAngle, int circleNum);
// Overwrites the map with the 1/0 mask of the left (right) seam band.
bool ocl_getLeftSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                             float blendAngle, int circleNum);
bool ocl_getRightSphereAlpha0(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                              float blendAngle, int circleNum);
// Adds the left (right) seam ramp, computed on the host over `threads` row
// bands. A failed band mask adds nothing.
bool ocl_getLeftSphereAlpha(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                            float blendAngle, int circleNum, int threads);
bool ocl_getRightSphereAlpha(cv::UMat& alpha, int index, const cv::UMat& sphereMap, PANOTYPE type,
                             float blendAngle, int circleNum, int threads);
// The host ramp: every row of a 1/0 band mask (CV_32FC1) becomes its ramp,
// rising (left seam) or falling (right seam), also across the row ends; the
// rows are split into `threads` bands of rows / threads rows, the last band
// taking the rest.
bool rampBandRows(cv::Mat& mask, bool rising, int threads);

// --- Seam strips ---

// Strip (Hs x Ws, CV_32FC2) -> map-grid position of every strip pixel.
bool ocl_getLeftSphere2LineMap(cv::UMat& lineMap, int mapWidth, int mapHeight, int lineWidth,
                               int lineHeight, float sTheta, float eTheta, int index, int circleNum,
                               PANOTYPE type);
bool ocl_getRightSphere2LineMap(cv::UMat& lineMap, int mapWidth, int mapHeight, int lineWidth,
                                int lineHeight, float sTheta, float eTheta, int index,
                                int circleNum, PANOTYPE type);
// Map grid (CV_32FC2) -> strip position of every band pixel (0 < alpha < 1);
// other pixels are not written.
bool ocl_getLeftLine2SphereMap(cv::UMat& map, const cv::UMat& alpha, const cv::UMat& sphereMap,
                               int lineWidth, int lineHeight, int mapWidth, int mapHeight,
                               float sTheta, float eTheta, int index, int circleNum, PANOTYPE type);
bool ocl_getRightLine2SphereMap(cv::UMat& map, const cv::UMat& alpha, const cv::UMat& sphereMap,
                                int lineWidth, int lineHeight, int mapWidth, int mapHeight,
                                float sTheta, float eTheta, int index, int circleNum,
                                PANOTYPE type);

// --- Map-and-blend program ---

// mapOut(x, y) = map1 sampled at map0(x, y) for the width0 x height0 grid.
bool ocl_mapMerge(const cv::UMat& map0, const cv::UMat& map1, cv::UMat& mapOut, int width0,
                  int height0, int width1, int height1);
// dst (CV_8UC3, made by the caller) = src sampled through the map, fraction
// dropped.
bool ocl_mapImage(const cv::UMat& src, cv::UMat& dst, const cv::UMat& map);
// Plane `index` of the line-sphere stack inside the band: the strip lookup
// map sampled at the band pixel's strip position moved by (1 - alpha) times
// the flow there.
bool ocl_getLineSphereMap(const cv::UMat& fisheye2LineMap, const cv::UMat& flow,
                          const cv::UMat& sphereAlpha, const cv::UMat& line2SphereMap,
                          cv::UMat& lineSphereMap, int lineWidth, int lineHeight, int outWidth,
                          int outHeight, int index);
// Weighted blend of the lenses (six images bound, image 0 gives their size)
// into Wo x Ho pixels of the output starting at pixel `offset` (0, or Wo * Ho
// for the lower eye of a stacked stereo output), with an optional 3 x 3
// rotation; then copies the eye's pole rows. An empty output becomes a
// zero-filled Ho x Wo image. 0, or -1 when refused or failed.
int ocl_alphaBlend(const std::vector<cv::UMat>& images, cv::UMat& output,
                   const cv::UMat& leftSphereMap, const cv::UMat& rightSphereMap,
                   const cv::UMat& leftSphereAlpha, const cv::UMat& rightSphereAlpha,
                   const cv::UMat& sphereMap, const cv::UMat& rotation, int mapWidth, int mapHeight,
                   int outWidth, int outHeight, int circleNum, int offset);
// Marks every output pixel with index + alpha where this lens's alpha beats
// the fraction already there.
bool ocl_getSphereAlpha(const cv::UMat& leftIn, const cv::UMat& rightIn, cv::UMat& leftOut,
                        cv::UMat& rightOut, int index);
// Shrinks in bilinear steps of 0.8 while a step stays above the target, then
// resizes to the target.
bool opencl_resize(const cv::UMat& src, cv::UMat& dst, int srcWidth, int srcHeight, int targetWidth,
                   int targetHeight);
// The sizes opencl_resize passes through, the target last.
std::vector<std::pair<int, int>> resizeSteps(int srcWidth, int srcHeight, int targetWidth,
                                             int targetHeight);

}  // namespace opencl_vlq
}  // namespace vlq
