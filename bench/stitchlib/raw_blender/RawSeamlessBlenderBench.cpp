// Raw (Bayer) seamless blender beside the colour one on the large still size:
// six 3000 x 3000 fisheyes (12-bit RGGB mosaics of the same renders for the
// raw blender) into 7680 x 3840, "fast" strips:
//   - blendImage, whole (seam stage and final blend);
//   - the final blend alone.

#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "../ProcessCpuCounter.h"
#include "FisheyeRenderer.h"
#include "SeamlessBlender/RawBlender/RawSeamlessBlenderImpl.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SyntheticScene.h"
#include "llog.h"

namespace {

constexpr int kFish = 3000;
constexpr float kRadius = 1470.0f;
constexpr int kOutW = 7680, kOutH = 3840;

struct Inputs {
  std::string offset;
  std::vector<cv::Mat> colour, mosaics;
  std::vector<int> sizes;
};

// Built on the first call and kept for the whole run, so all four benchmarks blend the same
// renders. ready() calls it before any timed loop starts, which keeps the rendering out of the
// measurements.
const Inputs& inputs() {
  static std::unique_ptr<Inputs> made;
  if (!made) {
    vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_WARNING;
    made = std::make_unique<Inputs>();
    made->offset = halvo_test::ringOffset(6, kFish, kFish, kRadius, 10);
    made->colour =
        halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(kOutW, kOutH), made->offset);
    for (const cv::Mat& bgr : made->colour) {
      cv::Mat m(bgr.rows, bgr.cols, CV_16UC1);
      for (int r = 0; r < bgr.rows; ++r) {
        const cv::Vec3b* in = bgr.ptr<cv::Vec3b>(r);
        unsigned short* o = m.ptr<unsigned short>(r);
        for (int c = 0; c < bgr.cols; ++c) {
          // Picks the one BGR channel an RGGB site sees: equal parity of row and column gives red
          // (index 2) on even rows and blue (index 0) on odd ones, any other site green (index 1).
          // So (0,0) is red, (0,1) green and (1,1) blue. Times 16 widens 8 bits to 12: 255 becomes
          // 4080.
          o[c] = static_cast<unsigned short>(in[c][(r & 1) == (c & 1) ? ((r & 1) ? 0 : 2) : 1] * 16);
        }
      }
      made->mosaics.push_back(m);
    }
    made->sizes.assign(6, kFish);
  }
  return *made;
}

// Deriving from the blender lets a benchmark run alphaBlend by itself, without the seam stage that
// blendImage runs as well.
template <typename Blender>
class Staged : public Blender {
 public:
  void blendStage(const std::vector<cv::Mat>& images, cv::Mat& out) {
    Blender::alphaBlend(images, out, 6);
  }
};

template <typename Blender>
std::unique_ptr<Staged<Blender>> ready() {
  const Inputs& in = inputs();
  auto b = std::make_unique<Staged<Blender>>();
  b->setSpeed(vlq::SPEED_FAST);
  if (!b->init(in.offset, in.sizes, in.sizes, kOutW, kOutH)) return nullptr;
  return b;
}

// The raw blender prints its stage times; keep them out of the report.
struct QuietStdout {
  std::ostringstream sink;
  // One call installs the sink and returns the old buffer. `sink` must stay declared above
  // `saved`, because members are initialised in that order; the destructor body puts the old
  // buffer back before `sink` is destroyed.
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  ~QuietStdout() { std::cout.rdbuf(saved); }
};

void BM_ColourBlendImage(benchmark::State& state) {
  auto blender = ready<vlq::SeamlessBlenderImpl>();
  cv::Mat out;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    if (!blender->blendImage(inputs().colour, out)) state.SkipWithError("blend failed");
  }
}
BENCHMARK(BM_ColourBlendImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawBlendImage(benchmark::State& state) {
  auto blender = ready<vlq::raw::SeamlessBlenderImpl>();
  cv::Mat out;
  QuietStdout quiet;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    if (!blender->blendImage(inputs().mosaics, out)) state.SkipWithError("blend failed");
  }
}
BENCHMARK(BM_RawBlendImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColourFinalBlend(benchmark::State& state) {
  auto blender = ready<vlq::SeamlessBlenderImpl>();
  cv::Mat out;
  // One whole blend before timing runs the seam stage, so the loop repeats only the final blend on
  // the blender and output that this call leaves behind.
  blender->blendImage(inputs().colour, out);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->blendStage(inputs().colour, out);
}
BENCHMARK(BM_ColourFinalBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawFinalBlend(benchmark::State& state) {
  auto blender = ready<vlq::raw::SeamlessBlenderImpl>();
  cv::Mat out;
  QuietStdout quiet;
  // As in the colour case, but after `quiet` is in place, so what this untimed call prints is kept
  // out of the report too.
  blender->blendImage(inputs().mosaics, out);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->blendStage(inputs().mosaics, out);
}
BENCHMARK(BM_RawFinalBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
