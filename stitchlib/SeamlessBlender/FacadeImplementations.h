#pragma once
// How both blender facades build and initialise their implementations: one
// for a mono or single-eye panorama, two for a stereo one (the left eye first
// for PANO_STEREO_LEFT_TOP, the right eye first for PANO_STEREO_RIGHT_TOP).

#include <memory>
#include <string>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"

namespace vlq::facade {

// make() returns a new implementation, or null for a blender type nothing
// implements. Panorama types above 4 build nothing.
template <typename Base, typename Make>
void buildImplementations(std::unique_ptr<Base> (&impl)[2], PANOTYPE pano, Make make) {
  impl[0].reset();
  impl[1].reset();
  if (pano < PANO_MONO || pano > PANO_STEREO_RIGHT_TOP) return;
  impl[0] = make();
  if (!impl[0]) return;
  if (pano == PANO_STEREO_LEFT_TOP || pano == PANO_STEREO_RIGHT_TOP) {
    impl[1] = make();
    const bool leftOnTop = pano == PANO_STEREO_LEFT_TOP;
    impl[0]->setPanoType(leftOnTop ? PANO_LEFT_EYE : PANO_RIGHT_EYE);
    impl[1]->setPanoType(leftOnTop ? PANO_RIGHT_EYE : PANO_LEFT_EYE);
  } else {
    impl[0]->setPanoType(pano);
  }
}

// The second implementation takes the second offset string, or the first when
// it is empty. False when an implementation refuses.
template <typename Base>
bool initImplementations(std::unique_ptr<Base> (&impl)[2], const std::string& offsetString,
                         const std::vector<int>& inWidths, const std::vector<int>& inHeights,
                         int outWidth, int outHeight, const std::string& secondOffsetString) {
  bool ok = true;
  if (impl[0]) ok = impl[0]->init(offsetString, inWidths, inHeights, outWidth, outHeight) && ok;
  if (impl[1]) {
    const std::string& second = secondOffsetString.empty() ? offsetString : secondOffsetString;
    ok = impl[1]->init(second, inWidths, inHeights, outWidth, outHeight) && ok;
  }
  return ok;
}

}  // namespace vlq::facade
