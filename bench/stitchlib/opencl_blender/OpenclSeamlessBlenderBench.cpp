// The OpenCL seamless blender beside the CPU one, in the same run: init, and
// one blendImage of six 3000 x 3000 fisheyes into a 7680 x 3840 panorama at
// speed "fast" (the OpenCL blend after a warm-up blend). Without a GPU, run
// with OPENCV_OPENCL_DEVICE=:CPU: (PoCL).

#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core/ocl.hpp>
#include <vector>

#include "FisheyeRenderer.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "SyntheticScene.h"
#include "llog.h"

namespace {

constexpr int kFish = 3000;
constexpr float kRadius = 1470.0f;
constexpr int kOutW = 7680, kOutH = 3840;
constexpr int kLensType = 10;

struct Inputs {
  std::string offset;
  std::vector<cv::Mat> fisheyes;
  std::vector<cv::UMat> device;
  std::vector<int> sizes;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_WARNING;
    Inputs i;
    i.offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
    i.fisheyes = halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(kOutW, kOutH), i.offset);
    for (const cv::Mat& m : i.fisheyes) {
      i.device.emplace_back();
      m.copyTo(i.device.back());
    }
    i.sizes.assign(6, kFish);
    return i;
  }();
  return in;
}

vlq::BLENDERTYPE typeOf(const benchmark::State& state) {
  return state.range(0) == 0 ? vlq::BLENDER_CPU : vlq::BLENDER_OPENCL;
}

bool usable(benchmark::State& state) {
  if (typeOf(state) == vlq::BLENDER_OPENCL && !cv::ocl::useOpenCL()) {
    state.SkipWithError("no OpenCL device (set OPENCV_OPENCL_DEVICE=:CPU:)");
    return false;
  }
  return true;
}

std::unique_ptr<vlq::SeamlessBlender> ready(vlq::BLENDERTYPE type) {
  auto b = std::make_unique<vlq::SeamlessBlender>(type, vlq::PANO_MONO);
  b->setSpeed(vlq::SPEED_FAST);
  if (!b->init(inputs().offset, inputs().sizes, inputs().sizes, kOutW, kOutH)) return nullptr;
  return b;
}

// Arg 0: CPU, 1: OpenCL.
void BM_Init(benchmark::State& state) {
  if (!usable(state)) return;
  inputs();
  for (auto _ : state) benchmark::DoNotOptimize(ready(typeOf(state)));
}
BENCHMARK(BM_Init)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlendImage(benchmark::State& state) {
  if (!usable(state)) return;
  auto blender = ready(typeOf(state));
  if (!blender) {
    state.SkipWithError("init failed");
    return;
  }
  const bool device = typeOf(state) == vlq::BLENDER_OPENCL;
  cv::Mat host;
  cv::UMat out;
  auto blend = [&] {
    return device ? blender->blendImage(inputs().device, out)
                  : blender->blendImage(inputs().fisheyes, host);
  };
  // Warm-up: program builds and first-touch of the output.
  if (!blend()) {
    state.SkipWithError("blend failed");
    return;
  }
  for (auto _ : state) {
    if (!blend()) state.SkipWithError("blend failed");
    // The panorama is complete on the host side only once downloaded.
    if (device) benchmark::DoNotOptimize(out.getMat(cv::ACCESS_READ).data);
  }
}
BENCHMARK(BM_BlendImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
