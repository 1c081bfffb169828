// Compiled with -ffp-contract=off: a fused multiply-add would round once
// where the four-lane form rounds twice. Only the functions marked for AVX2
// use it; the rest of the file runs on any x86-64.

#include "SeamlessBlender/WideBlend.h"

#include <atomic>
#include <climits>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HALVO_WIDE_BLEND 1
#endif

namespace vlq {
namespace wide_blend {

namespace {
std::atomic<bool> allowed{true};

bool hasAvx2() {
#ifdef HALVO_WIDE_BLEND
  // Asked once, on the first call; the static's initialisation is thread-safe and later calls read
  // the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}
}  // namespace

// Relaxed order is enough because the flag guards no other data. Only this function consults it:
// blendEight and blendBandEight test the processor alone, so a caller that honours allow() asks
// here first.
bool available() { return allowed.load(std::memory_order_relaxed) && hasAvx2(); }

void allow(bool on) { allowed.store(on, std::memory_order_relaxed); }

#ifdef HALVO_WIDE_BLEND

namespace {

// ((v00 w00 + v10 w10) + v01 w01) + v11 w11, as lanes::mix.
__attribute__((target("avx2"))) inline __m256 mix(__m256 v00, __m256 v10, __m256 v01,
                                                  __m256 v11, __m256 w00, __m256 w10,
                                                  __m256 w01, __m256 w11) {
  // The grouping is part of the result: float addition is not associative, so adding the products
  // in another order could change a last bit and, after rounding, a byte.
  __m256 r = _mm256_add_ps(_mm256_mul_ps(v00, w00), _mm256_mul_ps(v10, w10));
  r = _mm256_add_ps(r, _mm256_mul_ps(v01, w01));
  return _mm256_add_ps(r, _mm256_mul_ps(v11, w11));
}

// Byte `shift / 8` of each texel as a float.
__attribute__((target("avx2"))) inline __m256 channel(__m256i texels, int shift) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  // Shifts 0, 8 and 16 give a pixel's first, second and third byte, since x86 keeps the lowest
  // address in the low bits. The mask drops the bytes above the chosen one.
  return _mm256_cvtepi32_ps(
      _mm256_and_si256(_mm256_srlv_epi32(texels, _mm256_set1_epi32(shift)), byte));
}

// The word at pixel p of a 3-byte image.
__attribute__((target("avx2"))) inline __m256i texels(const int* pixels, __m256i p) {
  // The sum is the byte offset 3p and the gather scale is 1, so pixel 5 reads bytes 15 to 18.
  return _mm256_i32gather_epi32(pixels, _mm256_add_epi32(p, _mm256_add_epi32(p, p)), 1);
}

// (int)(sum / weight + 0.5), held at 255.
__attribute__((target("avx2"))) inline __m256i mean(__m256 sum, __m256 weight) {
  // A lane of zero weight divides zero by zero; what it converts to does not matter, because store
  // skips lanes without weight. Elsewhere a mean of 127.4 gives 127 and 127.5 gives 128.
  const __m256i v =
      _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(sum, weight), _mm256_set1_ps(0.5f)));
  return _mm256_min_epi32(v, _mm256_set1_epi32(255));
}

// The colour of eight points (x, y) of one image, as the four-lane
// sampleColour gives it, into colour[0..2]; false for a point the four-lane
// form must take (off the image's columns, or touching its last pixel).
__attribute__((target("avx2"))) bool colourAt(const Image& image, __m256 x, __m256 y,
                                              __m256* colour) {
  // Keeps the byte offset 3p within the gather's signed 32-bit indices.
  if (image.last > static_cast<size_t>(INT_MAX / 3 - 1)) return false;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  // Columns: a point off [0, width) wraps in the four-lane form.
  const __m256 width = _mm256_set1_ps(static_cast<float>(image.width));
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GE_OQ),
                                      _mm256_cmp_ps(x, width, _CMP_LT_OQ));
  // The comparisons are ordered, so a NaN column fails as well. One failing lane refuses all eight
  // points.
  if (_mm256_movemask_ps(inside) != 0xff) return false;
  const __m256i x0 = _mm256_cvttps_epi32(x);
  __m256i x1 = _mm256_add_epi32(x0, _mm256_set1_epi32(1));
  // The right neighbour of the last column is column 0: at width 100, x = 99.25 gives x0 = 99, and
  // x1 = 100 is masked to 0. The weight a is then 99 + (1 - 99.25) = 0.75.
  x1 = _mm256_andnot_si256(_mm256_cmpgt_epi32(x1, _mm256_set1_epi32(image.width - 1)), x1);
  const __m256 a = _mm256_add_ps(_mm256_cvtepi32_ps(x0), _mm256_sub_ps(one, x));

  // Rows: held to [0, height - 1], NaN to 0 (max takes its second operand
  // for a NaN).
  y = _mm256_max_ps(y, zero);
  y = _mm256_min_ps(y, _mm256_set1_ps(static_cast<float>(image.height - 1)));
  const __m256i y0 = _mm256_cvttps_epi32(y);
  // Rows do not wrap: on the last row y1 equals y0 and both taps read that row.
  const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, _mm256_set1_epi32(1)),
                                      _mm256_set1_epi32(image.height - 1));
  const __m256 b = _mm256_add_ps(_mm256_cvtepi32_ps(y0), _mm256_sub_ps(one, y));

  // The tap, as bilinear::combine.
  const __m256 w00 = _mm256_mul_ps(a, b);
  // a weighs column x0 and b row y0. For a = 0.75 and b = 0.5 the weights w00, w01, w10, w11 are
  // 0.375, 0.375, 0.125 and 0.125, which sum to one.
  const __m256 w01 = _mm256_sub_ps(a, w00);
  const __m256 w10 = _mm256_sub_ps(b, w00);
  const __m256 w11 = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(one, a), b), w00);
  const __m256i w = _mm256_set1_epi32(image.width);
  const __m256i row0 = _mm256_mullo_epi32(y0, w), row1 = _mm256_mullo_epi32(y1, w);
  const __m256i p00 = _mm256_add_epi32(row0, x0), p10 = _mm256_add_epi32(row0, x1);
  const __m256i p01 = _mm256_add_epi32(row1, x0), p11 = _mm256_add_epi32(row1, x1);
  // A texel is read as a word; the last pixel has no byte after it.
  const __m256i last = _mm256_set1_epi32(static_cast<int>(image.last));
  const __m256i atLast = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi32(p00, last), _mm256_cmpeq_epi32(p10, last)),
      _mm256_or_si256(_mm256_cmpeq_epi32(p01, last), _mm256_cmpeq_epi32(p11, last)));
  // testz answers 1 when all bits are clear, so a single such tap in one lane refuses the group
  // before the gathers below could read past the image.
  if (!_mm256_testz_si256(atLast, atLast)) return false;

  const int* pixels = reinterpret_cast<const int*>(image.pixels);
  const __m256i t00 = texels(pixels, p00), t10 = texels(pixels, p10);
  const __m256i t01 = texels(pixels, p01), t11 = texels(pixels, p11);
  for (int ch = 0; ch < 3; ++ch) {
    const int shift = 8 * ch;
    colour[ch] = mix(channel(t00, shift), channel(t10, shift), channel(t01, shift),
                     channel(t11, shift), w00, w10, w01, w11);
  }
  return true;
}

// sum + a * v on the lanes of `has`, as lanes::addScaled.
__attribute__((target("avx2"))) inline __m256 addScaled(__m256 sum, __m256 a, __m256 v,
                                                        __m256 has) {
  // blendv looks at each lane's sign bit, so `has` must be a comparison mask. Where it is clear
  // the old sum passes through unchanged, whatever colour that lane holds.
  return _mm256_blendv_ps(sum, _mm256_add_ps(sum, _mm256_mul_ps(a, v)), has);
}

// The bytes of eight pixels from their sums, as the four-lane storeMean.
__attribute__((target("avx2"))) void store(const __m256* sum, __m256 weight,
                                           unsigned char* row, const int* column, bool unset) {
  alignas(32) int out[3][8];
  for (int ch = 0; ch < 3; ++ch) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out[ch]), mean(sum[ch], weight));
  }
  // Decided by the weight and not by the colour, so a weighted black pixel is still written.
  const int weighted =
      _mm256_movemask_ps(_mm256_cmp_ps(weight, _mm256_setzero_ps(), _CMP_GT_OQ));
  for (int i = 0; i < 8; ++i) {
    unsigned char* px = row + 3 * column[i];
    if (weighted & (1 << i)) {
      for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<unsigned char>(out[ch][i]);
    } else if (unset) {
      px[0] = px[1] = px[2] = 0;
    }
  }
}

__attribute__((target("avx2"))) bool blendEightAvx2(const FixedPixels::Entry* e,
                                                    const int* at, const Image& image,
                                                    unsigned char* row, const int* column,
                                                    bool unset) {
  // The gathers count in floats, so entry 3 starts at index 12. This depends on an entry being
  // exactly four floats in the order x, y, left, right; a field added or moved breaks the gathers
  // below.
  const __m256i index = _mm256_slli_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), 2);  // four floats an entry
  const float* base = &e->x;
  const __m256 x = _mm256_i32gather_ps(base, index, 4);
  const __m256 y = _mm256_i32gather_ps(base + 1, index, 4);
  const __m256 left = _mm256_i32gather_ps(base + 2, index, 4);
  const __m256 right = _mm256_i32gather_ps(base + 3, index, 4);
  __m256 colour[3];
  if (!colourAt(image, x, y, colour)) return false;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 hasLeft = _mm256_cmp_ps(left, zero, _CMP_GT_OQ);
  const __m256 hasRight = _mm256_cmp_ps(right, zero, _CMP_GT_OQ);
  // Left and right scale the same colour yet are added one after the other, because left * c +
  // right * c can round differently from (left + right) * c.
  const __m256 weight = addScaled(addScaled(zero, left, _mm256_set1_ps(1.0f), hasLeft), right,
                                  _mm256_set1_ps(1.0f), hasRight);
  __m256 sum[3];
  for (int ch = 0; ch < 3; ++ch) {
    sum[ch] = addScaled(addScaled(zero, left, colour[ch], hasLeft), right, colour[ch], hasRight);
  }
  store(sum, weight, row, column, unset);
  return true;
}

// A map pair at eight taps, as the four-lane samplePair: x and y.
__attribute__((target("avx2"))) void pairAt(const float* map, const __m256i* p,
                                            const __m256* w, __m256 only, __m256& x,
                                            __m256& y) {
  __m256 xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    // Maps interleave x and y, so pixel p has its x at float 2p and its y at 2p + 1.
    const __m256i at = _mm256_add_epi32(p[i], p[i]);
    xs[i] = _mm256_i32gather_ps(map, at, 4);
    ys[i] = _mm256_i32gather_ps(map + 1, at, 4);
  }
  // Lanes that take no sample get the point (0, 0), inside every image.
  x = _mm256_and_ps(mix(xs[0], xs[1], xs[2], xs[3], w[0], w[1], w[2], w[3]), only);
  y = _mm256_and_ps(mix(ys[0], ys[1], ys[2], ys[3], w[0], w[1], w[2], w[3]), only);
}

__attribute__((target("avx2"))) bool blendBandEightAvx2(
    const FixedPixels::BandEntry* e, const int* at, int count, const bilinear::Tap* taps,
    const Image* images, const float* const* leftMaps, const float* const* rightMaps,
    size_t mapPixels, unsigned char* row, const int* column, bool unset) {
  // Bounds the 2p + 1 that pairAt uses as a 32-bit index and, for taps inside the map, makes the
  // casts to int below lossless.
  if (mapPixels > static_cast<size_t>(INT_MAX / 2 - 1)) return false;
  alignas(32) int p[4][8];
  alignas(32) float w[4][8];
  for (int i = 0; i < 8; ++i) {
    const bilinear::Tap& t = taps[i];
    // Turns eight taps into arrays of eight lanes. The order p00, p10, p01, p11 is the argument
    // order of mix, and the weights must follow it too.
    p[0][i] = static_cast<int>(t.p00), p[1][i] = static_cast<int>(t.p10);
    p[2][i] = static_cast<int>(t.p01), p[3][i] = static_cast<int>(t.p11);
    w[0][i] = t.w00, w[1][i] = t.w10, w[2][i] = t.w01, w[3][i] = t.w11;
  }
  __m256i tp[4];
  __m256 tw[4];
  for (int i = 0; i < 4; ++i) {
    tp[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(p[i]));
    tw[i] = _mm256_load_ps(w[i]);
  }
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 sum[3] = {zero, zero, zero}, weight = zero;
  for (int j = 0; j < count; ++j) {
    alignas(32) float left[8], right[8];
    alignas(32) int agree[8];
    for (int i = 0; i < 8; ++i) {
      const FixedPixels::BandEntry& b = e[at[i] + j];
      // `agree` becomes an all-ones or all-zeros word so that it can be combined with comparison
      // masks.
      left[i] = b.left, right[i] = b.right, agree[i] = b.agree ? -1 : 0;
    }
    // Pixel 0's lens stands for all eight lanes, which holds only while the caller groups pixels
    // with identical lens lists.
    const int k = e[at[0] + j].lens;
    const __m256 aL = _mm256_load_ps(left), aR = _mm256_load_ps(right);
    const __m256 hasLeft = _mm256_cmp_ps(aL, zero, _CMP_GT_OQ);
    const __m256 hasRight = _mm256_cmp_ps(aR, zero, _CMP_GT_OQ);
    __m256 colour[3] = {zero, zero, zero}, x, y;
    // Skipping this when no lane has a left weight saves the gathers and avoids a refusal over
    // points that would not be used.
    if (_mm256_movemask_ps(hasLeft)) {
      pairAt(leftMaps[k], tp, tw, hasLeft, x, y);
      if (!colourAt(images[k], x, y, colour)) return false;
      for (int ch = 0; ch < 3; ++ch) sum[ch] = addScaled(sum[ch], aL, colour[ch], hasLeft);
      weight = addScaled(weight, aL, one, hasLeft);
    }
    // The right side takes the left side's colour where both maps agree.
    const __m256 same = _mm256_and_ps(
        hasLeft, _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(agree))));
    // A lane samples the right map if it has a right weight and no left colour to reuse. With
    // `agree` set but a left weight of 0 it still samples.
    const __m256 resample = _mm256_andnot_ps(same, hasRight);
    if (_mm256_movemask_ps(resample)) {
      __m256 other[3];
      pairAt(rightMaps[k], tp, tw, resample, x, y);
      if (!colourAt(images[k], x, y, other)) return false;
      // Lanes outside `resample` keep the left colour, which the right weight then scales.
      for (int ch = 0; ch < 3; ++ch) colour[ch] = _mm256_blendv_ps(colour[ch], other[ch], resample);
    }
    for (int ch = 0; ch < 3; ++ch) sum[ch] = addScaled(sum[ch], aR, colour[ch], hasRight);
    weight = addScaled(weight, aR, one, hasRight);
  }
  // The only write to the row, placed after the last lens so that a refusal in any round leaves
  // the pixels as they were.
  store(sum, weight, row, column, unset);
  return true;
}

}  // namespace

bool blendBandEight(const FixedPixels::BandEntry* e, const int* at, int count,
                    const bilinear::Tap* taps, const Image* images,
                    const float* const* leftMaps, const float* const* rightMaps,
                    size_t mapPixels, unsigned char* row, const int* column, bool unset) {
  // The test must come first: on a processor without AVX2 the call would run illegal instructions.
  return hasAvx2() && blendBandEightAvx2(e, at, count, taps, images, leftMaps, rightMaps,
                                         mapPixels, row, column, unset);
}

bool blendEight(const FixedPixels::Entry* e, const int* at, const Image& image,
                unsigned char* row, const int* column, bool unset) {
  return hasAvx2() && blendEightAvx2(e, at, image, row, column, unset);
}

#else

bool blendBandEight(const FixedPixels::BandEntry*, const int*, int, const bilinear::Tap*,
                    const Image*, const float* const*, const float* const*, size_t,
                    unsigned char*, const int*, bool) {
  return false;
}

bool blendEight(const FixedPixels::Entry*, const int*, const Image&, unsigned char*, const int*,
                bool) {
  return false;
}

#endif

}  // namespace wide_blend
}  // namespace vlq
