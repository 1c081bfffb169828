#pragma once
// An eight-pixel AVX2 form of the fixed and band pixels' blend, for processors that
// have AVX2 (chosen at run time). Each lane does the four-lane form's
// multiplies, adds and divide in the same order, without fused multiply-adds,
// so the bytes are the same.

#include <cstddef>

#include "BilinearSampler.h"
#include "SeamlessBlender/FixedPixels.h"

namespace vlq {
namespace wide_blend {

// A lens image as the blend samples it: 3 bytes per pixel, `last` its last
// pixel's index.
struct Image {
  const unsigned char* pixels;
  int width, height;
  size_t last;
};

// Whether the processor has AVX2 and the form is not switched off.
bool available();
// Switches the form off (false) or back on; tests use it to run both forms.
void allow(bool on);

// Eight pixels of one row, each with one entry of the same lens: pixel i's
// entry is e[at[i]] and its bytes go to row + 3 * column[i]. Returns false,
// writing nothing, when a point needs the four-lane form (off the image's
// columns, or touching its last pixel); also false without AVX2.
bool blendEight(const FixedPixels::Entry* e, const int* at, const Image& image,
                unsigned char* row, const int* column, bool unset);

// Eight band pixels of one row whose entries name the same lenses in the
// same order, `count` each: pixel i's tap on the maps is taps[i], its entries
// e[at[i]] ... e[at[i] + count - 1] and its bytes go to row + 3 * column[i].
// Lens k's image is images[k], its final maps leftMaps[k] and rightMaps[k]
// (mapPixels pairs each). Returns false, writing nothing, as blendEight.
bool blendBandEight(const FixedPixels::BandEntry* e, const int* at, int count,
                    const bilinear::Tap* taps, const Image* images,
                    const float* const* leftMaps, const float* const* rightMaps,
                    size_t mapPixels, unsigned char* row, const int* column, bool unset);

}  // namespace wide_blend
}  // namespace vlq
