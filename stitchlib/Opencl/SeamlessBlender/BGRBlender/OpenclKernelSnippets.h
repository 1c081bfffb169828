#pragma once
// OpenCL C helpers that more than one program text of the blender starts with.

namespace vlq::opencl_kernel {

// rotation (row-major 3 x 3) times v, divided by its length.
inline constexpr char kRotateUnit[] = R"CLC(
inline float3 rotateUnit(__global const float* rotation, float x1, float y1, float z1) {
  float x2 = rotation[0] * x1 + rotation[1] * y1 + rotation[2] * z1;
  float y2 = rotation[3] * x1 + rotation[4] * y1 + rotation[5] * z1;
  float z2 = rotation[6] * x1 + rotation[7] * y1 + rotation[8] * z1;
  float len = sqrt(x2 * x2 + y2 * y2 + z2 * z2);
  return (float3)(x2 / len, y2 / len, z2 / len);
}
)CLC";

}  // namespace vlq::opencl_kernel
