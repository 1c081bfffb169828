// Seamless blender timings on full-size input: init for six 3000 x 3000
// fisheyes with a 7680 x 3840 panorama.

#include <benchmark/benchmark.h>

#include <vector>

#include "FisheyeRenderer.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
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
  std::vector<int> sizes;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_WARNING;
    Inputs i;
    i.offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, kLensType);
    i.fisheyes = halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(kOutW, kOutH), i.offset);
    i.sizes.assign(6, kFish);
    return i;
  }();
  return in;
}

void BM_Init(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    vlq::SeamlessBlenderImpl blender;
    blender.setSpeed(static_cast<vlq::SPEED>(state.range(0)));
    benchmark::DoNotOptimize(blender.init(in.offset, in.sizes, in.sizes, kOutW, kOutH));
  }
}
BENCHMARK(BM_Init)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
