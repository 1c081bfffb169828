// Remapping a 3000 x 3000 fisheye into a 3840 x 1920 panorama through one
// lens map: Transform::getImage (6 row-band threads, wrap-around sampler),
// Dewarp::getImage (8 row bands), and OpenCV's cv::remap with INTER_LINEAR on
// the same map as the reference (OpenCV's own thread pool).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../ProcessCpuCounter.h"
#include "Dewarp.h"
#include "Transform.h"

namespace {

constexpr int kPanoW = 3840;
constexpr int kPanoH = 1920;
constexpr int kFisheye = 3000;

struct Fixture {
  // Both images are allocated in one continuous block, which is what lets the benchmarks hand them
  // over as plain pointers. CV_32FC2 gives each panorama pixel an x and a y.
  Fixture() : fisheye(kFisheye, kFisheye, CV_8UC3), map(kPanoH, kPanoW, CV_32FC2) {
    // The upper bound is exclusive, so 256 yields byte values 0 to 255.
    cv::randu(fisheye, cv::Scalar::all(0), cv::Scalar::all(256));
    vlq::_LenParam p{};
    p.cx = 1500;
    p.cy = 1500;
    p.radius = 1450;
    p.width = kFisheye;
    p.height = kFisheye;
    p.lensType = 12;
    p.circlesPerImage = 1;
    // The map has to be in pixels because cv::remap reads absolute source coordinates; the other
    // two samplers are told the same through MAPTYPE_PIXEL.
    vlq::Dewarp::getMap(map.ptr<float>(), p, vlq::_Euler{0, 0, 60}, kFisheye, kFisheye, kPanoW,
                        kPanoH, 0, 0, 0, 0, 0, 0, vlq::MAPTYPE_PIXEL);
  }
  cv::Mat fisheye;
  cv::Mat map;
};

// Built on the first call and then shared read-only, so every benchmark here samples the same
// fisheye through the same map and none of them times the setup.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_TransformGetImage(benchmark::State& state) {
  const Fixture& f = fixture();
  // Allocated up front because getImage receives only a bare pointer and cannot size the output
  // itself.
  cv::Mat out(kPanoH, kPanoW, CV_8UC3);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    vlq::Transform::getImage(f.fisheye.data, out.data, f.map.ptr<float>(), kFisheye, kFisheye,
                             kPanoW, kPanoH, 3, vlq::MAPTYPE_PIXEL);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPanoW) * kPanoH);
}
BENCHMARK(BM_TransformGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DewarpGetImage(benchmark::State& state) {
  const Fixture& f = fixture();
  cv::Mat out(kPanoH, kPanoW, CV_8UC3);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    vlq::Dewarp::getImage(f.fisheye.data, out.data, f.map.ptr<float>(), kFisheye, kFisheye,
                          kPanoW, kPanoH, 3, vlq::MAPTYPE_PIXEL);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPanoW) * kPanoH);
}
BENCHMARK(BM_DewarpGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCvRemapLinear(benchmark::State& state) {
  const Fixture& f = fixture();
  // Left empty: cv::remap allocates it in the first iteration and reuses it afterwards, since size
  // and type stay the same.
  cv::Mat out;
  state.counters["threads"] = cv::getNumThreads();
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    // The second map argument is empty because the two-channel map already holds both coordinates.
    cv::remap(f.fisheye, out, f.map, cv::noArray(), cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kPanoW) * kPanoH);
}
BENCHMARK(BM_OpenCvRemapLinear)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
