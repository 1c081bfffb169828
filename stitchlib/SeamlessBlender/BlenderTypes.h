#pragma once
// Small vocabulary shared by the blenders, their facades and their callers.
// Fixed int underlying types: callers pass values read from parameter files,
// and values without an enumerator must stay representable.

namespace vlq {

// Which panorama a blender makes.
enum PANOTYPE : int {
  PANO_MONO = 0,
  PANO_LEFT_EYE = 1,
  PANO_RIGHT_EYE = 2,
  PANO_STEREO_LEFT_TOP = 3,   // both eyes stacked, left eye on top
  PANO_STEREO_RIGHT_TOP = 4,  // both eyes stacked, right eye on top
};

// Which implementation a facade builds.
enum BLENDERTYPE : int {
  BLENDER_CPU = 0,         // 8-bit colour on the CPU
  BLENDER_OPENCL = 2,      // OpenCL
  BLENDER_RAW = 3,         // 16-bit Bayer on the CPU
  BLENDER_OPENCL_RAW = 5,  // raw input on the OpenCL path: nothing implements it
};

// Sampling level of the optical-flow strips ("fast", "medium", "slow").
enum SPEED : int {
  SPEED_FAST = 0,
  SPEED_MEDIUM = 1,
  SPEED_SLOW = 2,
};

}  // namespace vlq
