#pragma once
// What the seamless back-ends (CPU and OpenCL) read from the job's parameters
// before they initialise their engine: sizes, panorama type and offsets.

#include <string>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"
#include "model/StitchParam.h"

struct BlendSetup {
  std::vector<int> widths, heights;  // lensCount copies of the first group's size
  int outWidth = 0, outHeight = 0;   // one eye's panorama
  vlq::PANOTYPE panoType = vlq::PANO_MONO;
  // The pano offset serves both eyes (second empty). A stereo file may give
  // only the two eye strings; each eye then gets its own, top eye first.
  std::string first, second;
};

vlq::PANOTYPE panoTypeFor(const BlendParam& blend);

// Fills `setup` from the parameters; false after an ERROR ("no source", a bad
// lens count, or an offset that cannot make the job's panorama).
bool makeBlendSetup(const StitchParam& param, BlendSetup& setup);
