// OpenCL C text of the template blend: the map-and-blend program's samplers
// (x wraps, y clamps) and the kernel that takes every output pixel as the
// weighted mean of the lens colours.

#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "Opencl/TemplateBlender/OpenclTemplateBlenderImpl.h"

namespace vlq::opencl_kernel {

namespace {
constexpr char kTemplateKernel[] = R"CLC(
__kernel void alphaBlend_template(__global const uchar* image0, __global const uchar* image1,
                                  __global const uchar* image2, __global const uchar* image3,
                                  __global const uchar* image4, __global const uchar* image5,
                                  __global uchar* outImage, __global const float* SphereMap,
                                  __global const float* SphereAlpha,
                                  __global const float* sphereMap,
                                  __global const float* rotation, int imgWidth, int imgHeight,
                                  int mapWidth, int mapHeight, int outWidth, int outHeight,
                                  int rotWidth, int rotHeight, int circleNum, int index_offset) {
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
  float3 color = (float3)(0.0f, 0.0f, 0.0f);
  float sum = 0.0f;
  int plane = mapWidth * mapHeight;
  for (int i = 0; i < circleNum; ++i) {
    __global const uchar* image = i == 0 ? image0 : i == 1 ? image1 : i == 2 ? image2
                                : i == 3 ? image3 : i == 4 ? image4 : image5;
    float a = slerpFloat(SphereAlpha + i * plane, xx, yy, mapWidth, mapHeight);
    if (a > 0.0f) {
      float2 m = slerpFloat2(SphereMap + 2 * i * plane, xx, yy, 2, mapWidth, mapHeight);
      // Lenses past the sixth have no image: their weight counts with black.
      color += (i < 6 ? slerpUchar3(image, m.x, m.y, imgWidth, imgHeight) : (float3)(0.0f)) * a;
      sum += a;
    }
  }
  if (sum > 0.0f) writeMean(outImage + 3 * (y * outWidth + x + index_offset), color, sum);
}
)CLC";
}  // namespace

// Built on first use: the sampler text lives in another file, whose strings
// may not be initialised yet while this one is.
const std::string& templateBlendProgram() {
  static const std::string text = strKernel_mapBlend + kTemplateKernel;
  return text;
}

}  // namespace vlq::opencl_kernel
