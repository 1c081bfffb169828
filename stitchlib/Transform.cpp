/*
 * Resamples 8-bit and float images through 2-channel lookup maps, and builds up 3 x 3 rotations
 * from angles. Sampling through a map takes two bilinear steps: the map is read at the output
 * position, its pair is scaled to pixels if the map is normalised, and the image is read there.
 * The getImage forms hand this to one shared remap that spreads the rows over threads, while
 * getFloat and mapMerge loop on the calling thread. Nothing is kept between calls.
 */
#include "Transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "BilinearLanes.h"
#include "RowBands.h"

namespace vlq {

namespace {

// Maps 0..1 onto the first to the last pixel centre, hence the size minus 1: u = 0.5 in an image
// 101 pixels wide becomes 50. Pairs of other map types pass through and must already be pixel
// positions.
inline void scaleForType(float& u, float& v, int imageW, int imageH, MAPTYPE type) {
  if (type == MAPTYPE_NORMALIZED) {
    u = u * static_cast<float>(imageW - 1);
    v = v * static_cast<float>(imageH - 1);
  }
}

// fmod is exact and keeps the sign, so 725 becomes 5 and -450 becomes -90 before the radians are
// rounded to float. Reducing first keeps large angles as accurate as small ones.
void sinCosDegreesWide(float angle, float& s, float& c) {
  const float reduced = static_cast<float>(std::fmod(static_cast<double>(angle), 360.0));
  const float t = reduced * 0.017453292f;
  s = static_cast<float>(std::sin(static_cast<double>(t)));
  c = static_cast<float>(std::cos(static_cast<double>(t)));
}

// The remap shared by both getImage forms: `written` channels of a
// srcChannels-channel image into an outChannels-channel output.
void remap(const unsigned char* image, unsigned char* out, const float* map, int imageW,
           int imageH, int outW, int outH, int srcChannels, int outChannels, int written,
           MAPTYPE type) {
  if (outW < 1 || outH < 1) return;
  // Square tiles (the source rows a tile reads stay in cache) shared out over
  // the cores the size is worth.
  constexpr int kTile = 32;
  // The lane path handles pixels of 3 or 4 channels and needs at least one image pixel; other
  // layouts and empty images take the scalar loop further down.
  const bool vectorLanes = (srcChannels == 3 || srcChannels == 4) && written >= 1 &&
                           written <= 4 && imageW >= 1 && imageH >= 1;
  // For an empty image this wraps to the largest size_t, but only the lane path reads it, and that
  // path requires a non-empty image.
  const size_t lastPixel = static_cast<size_t>(std::max(imageW, 0)) * std::max(imageH, 0) - 1;
  runRowChunks(
      outH, kTile,
      [&](int begin, int end) {
        float scratch[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // what an empty image leaves
        std::unique_ptr<float[]> wide;
        float* values = scratch;
        // More than four channels outgrow scratch, so the chunk gets a zeroed buffer of its own;
        // one shared between threads would mix their pixels.
        if (written > 4) {
          wide.reset(new float[written]());
          values = wide.get();
        }
        for (int c0 = 0; c0 < outW; c0 += kTile) {
          const int c1 = std::min(outW, c0 + kTile);
          for (int j = begin; j < end; ++j) {
            if (vectorLanes) {
              // Map pairs and pixels four lanes at a time, each lane as above.
              for (int i = c0; i < c1; ++i) {
                const bilinear::Tap m =
                    bilinear::tap(static_cast<float>(i), static_cast<float>(j), outW, outH);
                const lanes::Lanes pair = lanes::mix(
                    lanes::pairAt(map, m.p00), lanes::pairAt(map, m.p10),
                    lanes::pairAt(map, m.p01), lanes::pairAt(map, m.p11), m.w00, m.w10, m.w01,
                    m.w11);
                float u = pair.first(), v = pair.second();
                scaleForType(u, v, imageW, imageH, type);
                const bilinear::Tap t = bilinear::tap(u, v, imageW, imageH);
                // p is a pixel index, not a byte offset. The flag is false for the image's last
                // pixel, which has no other pixel after it in memory.
                auto texel = [&](size_t p) {
                  return lanes::texelAt(image + p * srcChannels, srcChannels, p < lastPixel);
                };
                int q[4];
                // Adding 0.5 before truncating rounds half up: 99.5 becomes 100, 99.4 stays 99. q
                // receives four lanes whatever the channel count, but only `written` of them are
                // stored, so a 3-channel pixel does not spill into its neighbour.
                lanes::truncate(lanes::plus(lanes::mix(texel(t.p00), texel(t.p10), texel(t.p01),
                                                       texel(t.p11), t.w00, t.w10, t.w01, t.w11),
                                            0.5f),
                                q);
                unsigned char* px = out + (static_cast<size_t>(j) * outW + i) * outChannels;
                for (int k = 0; k < written; ++k) px[k] = static_cast<unsigned char>(q[k]);
              }
              continue;
            }
            for (int i = c0; i < c1; ++i) {
              float pair[2];
              Transform::slerpFloat(map, static_cast<float>(i), static_cast<float>(j), pair, outW,
                                    outH, 2);
              scaleForType(pair[0], pair[1], imageW, imageH, type);
              bilinear::sample(image, pair[0], pair[1], values, imageW, imageH, srcChannels,
                               written);
              unsigned char* px = out + (static_cast<size_t>(j) * outW + i) * outChannels;
              for (int k = 0; k < written; ++k) {
                px[k] = static_cast<unsigned char>(static_cast<int>(values[k] + 0.5f));
              }
            }
          }
        }
      },
      workersFor(static_cast<size_t>(outW) * outH));
}

}  // namespace

// Matrices are row-major. The product is finished in a local array before a is overwritten,
// because later entries of a row still need the old values of a.
void Transform::mul(float* a, const float* b) {
  float product[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      product[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  std::memcpy(a, product, sizeof(product));
}

// Since R is multiplied on the right, a column vector is turned by this angle first and by the
// earlier content of m afterwards, so the order of roll, pitch and yaw calls matters. Starting
// from the identity, 90 degrees takes +y to +z.
void Transform::rotRoll(float angle, float* m) {
  float s, c;
  sinCosDegreesWide(angle, s, c);
  const float r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  mul(m, r);
}

// Starting from the identity, 90 degrees takes +z to +x and +x to -z.
void Transform::rotPitch(float angle, float* m) {
  float s, c;
  sinCosDegreesWide(angle, s, c);
  const float r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  mul(m, r);
}

// Starting from the identity, 90 degrees takes +x to +y and +y to -x.
void Transform::rotYaw(float angle, float* m) {
  float s, c;
  sinCosDegreesWide(angle, s, c);
  const float r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  mul(m, r);
}

void Transform::slerpColor(const unsigned char* src, float x, float y, unsigned char* out, int w,
                           int h, int stride, int count) {
  // With no channel to sample or an empty image, out keeps its old bytes. The cast below drops the
  // fraction, unlike remap, which rounds.
  const int n = std::min(count, stride);
  if (n < 1 || w < 1 || h < 1) return;
  const bilinear::Tap t = bilinear::tap(x, y, w, h);
  for (int k = 0; k < n; ++k) {
    out[k] = static_cast<unsigned char>(static_cast<int>(bilinear::weighted(src, t, stride, k)));
  }
}

void Transform::slerpColor(const unsigned char* image, const float* map, float x, float y,
                           float* out, int imageW, int imageH, int mapW, int mapH, int channels,
                           MAPTYPE type) {
  float pair[2];
  slerpFloat(map, x, y, pair, mapW, mapH, 2);
  scaleForType(pair[0], pair[1], imageW, imageH, type);
  slerpColor(image, pair[0], pair[1], out, imageW, imageH, channels);
}

void Transform::slerpColor(const unsigned char* image, const float* map, float x, float y,
                           float* out, int imageW, int imageH, int mapW, int mapH, int stride,
                           int count, MAPTYPE type) {
  float pair[2];
  slerpFloat(map, x, y, pair, mapW, mapH, 2);
  scaleForType(pair[0], pair[1], imageW, imageH, type);
  slerpColor(image, pair[0], pair[1], out, imageW, imageH, stride, count);
}

void Transform::slerpColor(const unsigned char* image, const float* map, float x, float y,
                           unsigned char* out, int imageW, int imageH, int mapW, int mapH,
                           int stride, int count, MAPTYPE type) {
  float pair[2];
  slerpFloat(map, x, y, pair, mapW, mapH, 2);
  scaleForType(pair[0], pair[1], imageW, imageH, type);
  slerpColor(image, pair[0], pair[1], out, imageW, imageH, stride, count);
}

void Transform::getImage(const unsigned char* image, unsigned char* out, const float* map,
                         int imageW, int imageH, int outW, int outH, int channels, MAPTYPE type) {
  // The sizes are tested before the clear because a negative one would turn into a huge byte count
  // as size_t.
  if (outW > 0 && outH > 0 && channels > 0) {
    std::memset(out, 0, static_cast<size_t>(outW) * outH * channels);
  }
  remap(image, out, map, imageW, imageH, outW, outH, channels, channels, channels, type);
}

unsigned char* Transform::getImage(const unsigned char* image, const float* map, int imageW,
                                   int imageH, int outW, int outH, int channels, MAPTYPE type) {
  // Held until the band threads are done: a thread that fails to start throws.
  std::unique_ptr<unsigned char[]> out(
      new unsigned char[static_cast<size_t>(std::max(outW, 0)) * std::max(outH, 0) *
                        std::max(channels, 0)]());
  remap(image, out.get(), map, imageW, imageH, outW, outH, channels, channels, channels, type);
  return out.release();
}

void Transform::getImage(const unsigned char* image, unsigned char* out, const float* map,
                         int imageW, int imageH, int outW, int outH, int srcChannels,
                         int outChannels, MAPTYPE type) {
  remap(image, out, map, imageW, imageH, outW, outH, srcChannels, outChannels,
        std::min(srcChannels, outChannels), type);
}

unsigned char* Transform::getImage(const unsigned char* image, const float* map, int imageW,
                                   int imageH, int outW, int outH, int srcChannels,
                                   int outChannels, MAPTYPE type) {
  // The zero fill shows in the result when outChannels exceeds srcChannels: remap skips the extra
  // channels, so going from 3 to 4 channels returns a fourth byte of 0.
  std::unique_ptr<unsigned char[]> out(
      new unsigned char[static_cast<size_t>(std::max(outW, 0)) * std::max(outH, 0) *
                        std::max(outChannels, 0)]());
  remap(image, out.get(), map, imageW, imageH, outW, outH, srcChannels, outChannels,
        std::min(srcChannels, outChannels), type);
  return out.release();
}

// Map pairs are used as source pixels without scaling, so a normalised map must be scaled
// beforehand. out must not overlap src, which later points still read.
void Transform::getFloat(const float* src, float* out, const float* map, int srcW, int srcH,
                         int mapW, int mapH) {
  if (mapW < 1 || mapH < 1) return;
  for (int j = 0; j < mapH; ++j) {
    for (int i = 0; i < mapW; ++i) {
      const size_t k = static_cast<size_t>(j) * mapW + i;
      slerpFloat(src, map[2 * k], map[2 * k + 1], out + k, srcW, srcH, 1);
    }
  }
}

float* Transform::getFloat(const float* src, const float* map, int srcW, int srcH, int mapW,
                           int mapH) {
  float* out = new float[static_cast<size_t>(std::max(mapW, 0)) * std::max(mapH, 0)]();
  getFloat(src, out, map, srcW, srcH, mapW, mapH);
  return out;
}

// first must hold pixel positions in the grid of second; the values of second come through in
// their own units. Where first holds (10, 20), out receives the pair that second stores at column
// 10, row 20.
void Transform::mapMerge(const float* first, const float* second, float* out, int w, int h,
                         int secondW, int secondH) {
  if (w < 1 || h < 1) return;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const size_t k = static_cast<size_t>(j) * w + i;
      slerpFloat(second, first[2 * k], first[2 * k + 1], out + 2 * k, secondW, secondH, 2);
    }
  }
}

float* Transform::mapMerge(const float* first, const float* second, int w, int h, int secondW,
                           int secondH) {
  float* out = new float[static_cast<size_t>(std::max(w, 0)) * std::max(h, 0) * 2]();
  mapMerge(first, second, out, w, h, secondW, secondH);
  return out;
}

}  // namespace vlq
