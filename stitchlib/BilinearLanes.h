#pragma once
// Four floats worked on lane by lane in the samplers' hot loops: the channels
// of a pixel, a map pair (x, y) or a weight pair. Every lane's multiplies,
// adds and divides are the scalar ones in the scalar order, so a loop written
// with these gives the bits of its one-channel-at-a-time form. SSE2 on x86-64;
// a plain form elsewhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlq {
namespace lanes {

#if defined(__SSE2__)
struct Lanes {
  __m128 v;
  static Lanes zero() { return {_mm_setzero_ps()}; }
  float first() const { return _mm_cvtss_f32(v); }
  float second() const { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1)); }
};

// Floats 2p and 2p + 1 in lanes 0 and 1.
inline Lanes pairAt(const float* base, size_t p) {
  return {_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + 2 * p)))};
}

// The 3 or 4 bytes of a pixel in lanes 0-3; with readFour a 3-byte pixel is
// read as a word (the fourth byte lands in an unused lane), so pass it only
// where a byte follows the pixel.
inline Lanes texelAt(const unsigned char* pixel, int channels, bool readFour) {
  uint32_t v;
  if (channels == 4 || readFour) {
    std::memcpy(&v, pixel, 4);
  } else {
    v = pixel[0] | (uint32_t(pixel[1]) << 8) | (uint32_t(pixel[2]) << 16);
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_cvtsi32_si128(static_cast<int>(v));
  return {_mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero))};
}

// ((v00 w00 + v10 w10) + v01 w01) + v11 w11
inline Lanes mix(Lanes v00, Lanes v10, Lanes v01, Lanes v11, float w00, float w10, float w01,
                 float w11) {
  __m128 r = _mm_add_ps(_mm_mul_ps(v00.v, _mm_set1_ps(w00)), _mm_mul_ps(v10.v, _mm_set1_ps(w10)));
  r = _mm_add_ps(r, _mm_mul_ps(v01.v, _mm_set1_ps(w01)));
  return {_mm_add_ps(r, _mm_mul_ps(v11.v, _mm_set1_ps(w11)))};
}

// sum + a * v
inline Lanes addScaled(Lanes sum, float a, Lanes v) {
  return {_mm_add_ps(sum.v, _mm_mul_ps(_mm_set1_ps(a), v.v))};
}
inline Lanes divided(Lanes v, float d) { return {_mm_div_ps(v.v, _mm_set1_ps(d))}; }
inline Lanes plus(Lanes v, float c) { return {_mm_add_ps(v.v, _mm_set1_ps(c))}; }

// static_cast<int> of each lane.
inline void truncate(Lanes v, int* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvttps_epi32(v.v));
}
#else
struct Lanes {
  float v[4];
  static Lanes zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
  float first() const { return v[0]; }
  float second() const { return v[1]; }
};
inline Lanes pairAt(const float* base, size_t p) {
  return {{base[2 * p], base[2 * p + 1], 0.0f, 0.0f}};
}
inline Lanes texelAt(const unsigned char* pixel, int channels, bool) {
  return {{float(pixel[0]), float(pixel[1]), float(pixel[2]),
           channels == 4 ? float(pixel[3]) : 0.0f}};
}
inline Lanes mix(Lanes v00, Lanes v10, Lanes v01, Lanes v11, float w00, float w10, float w01,
                 float w11) {
  Lanes r;
  for (int i = 0; i < 4; ++i)
    r.v[i] = ((v00.v[i] * w00 + v10.v[i] * w10) + v01.v[i] * w01) + v11.v[i] * w11;
  return r;
}
inline Lanes addScaled(Lanes sum, float a, Lanes v) {
  for (int i = 0; i < 4; ++i) sum.v[i] += a * v.v[i];
  return sum;
}
inline Lanes divided(Lanes v, float d) {
  for (float& f : v.v) f = f / d;
  return v;
}
inline Lanes plus(Lanes v, float c) {
  for (float& f : v.v) f = f + c;
  return v;
}
inline void truncate(Lanes v, int* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<int>(v.v[i]);
}
#endif

}  // namespace lanes
}  // namespace vlq
