// One lens's equirectangular lookup map: 3840 x 1920 panorama from a
// 3000 x 3000 fisheye. The per-lens form runs 8 row-band threads; the
// explicit double-precision form runs on the calling thread.

#include <benchmark/benchmark.h>

#include <memory>

#include "Dewarp.h"

namespace {

constexpr int kPanoW = 3840;
constexpr int kPanoH = 1920;
constexpr int kFisheye = 3000;

// Value-initialised, so the fields not set here are zero. The image circle is centred in the
// 3000-pixel square, and radius 1450 leaves 50 pixels on each side.
vlq::_LenParam lens() {
  vlq::_LenParam p{};
  p.cx = 1500;
  p.cy = 1500;
  p.radius = 1450;
  p.width = kFisheye;
  p.height = kFisheye;
  p.lensType = 12;
  p.circlesPerImage = 1;
  return p;
}

void BM_PerLensMap8Threads(benchmark::State& state) {
  // Two floats per panorama pixel, 14,745,600 in all. The trailing () zero-fills the buffer, so
  // its memory is already touched before the timed loop.
  std::unique_ptr<float[]> map(new float[size_t(kPanoW) * kPanoH * 2]());
  const vlq::_LenParam p = lens();
  const vlq::_Euler euler{0.5f, -1.0f, 60.0f};
  for (auto _ : state) {
    vlq::Dewarp::getMap(map.get(), p, euler, kFisheye, kFisheye, kPanoW, kPanoH, 0, 0, 0, 0, 0, 0,
                        vlq::MAPTYPE_PIXEL);
    benchmark::DoNotOptimize(map.get());
  }
  // Counts panorama pixels, 7,372,800 per iteration, so both benchmarks report a comparable rate.
  state.SetItemsProcessed(state.iterations() * int64_t(kPanoW) * kPanoH);
}
BENCHMARK(BM_PerLensMap8Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExplicitMapOneThread(benchmark::State& state) {
  std::unique_ptr<float[]> map(new float[size_t(kPanoW) * kPanoH * 2]());
  float r[9];
  // Same angles as the per-lens benchmark, turned into a matrix once outside the loop, so only the
  // map computation is timed. The literals in the call repeat the values of lens() and must change
  // with them.
  vlq::Dewarp::lensRotation({0.5f, -1.0f, 60.0f}, r);
  for (auto _ : state) {
    vlq::Dewarp::getMap(map.get(), 1500, 1500, 1450, kFisheye, kFisheye, kFisheye, kFisheye, kPanoW,
                        kPanoH, 12, r, 0, 0, 0, 0, 0, 0, vlq::MAPTYPE_PIXEL);
    benchmark::DoNotOptimize(map.get());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPanoW) * kPanoH);
}
BENCHMARK(BM_ExplicitMapOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
