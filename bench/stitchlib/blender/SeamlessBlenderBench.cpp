// Seamless blender timings on full-size input: init for six 3000 x 3000
// fisheyes, and one blend into a 7680 x 3840 panorama at each speed, split
// into the seam stage (strips, flow, band maps), the flow alone and the
// weighted blend; beside it a plain remap-and-feather of the same lenses.

#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SyntheticScene.h"
#include "Transform.h"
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

// Runs the blender's stages one at a time.
class StagedBlender : public vlq::SeamlessBlenderImpl {
 public:
  void seamStage(const std::vector<cv::Mat>& images) {
    vlq::runPerIndex(circleNum, [&](int s) {
      makeLineImages(s, images);
      cv::Mat l = leftLineImage(lineRects[s]), r = rightLineImage(lineRects[s]);
      cv::Mat lr = flowLtoR(lineRects[s]), rl = flowRtoL(lineRects[s]);
      getOpticalFlow(l, r, lr, rl);
      rebuildBandMaps(s);
    });
  }
  void flowStage() {
    vlq::runPerIndex(circleNum, [&](int s) {
      cv::Mat l = leftLineImage(lineRects[s]), r = rightLineImage(lineRects[s]);
      cv::Mat lr = flowLtoR(lineRects[s]), rl = flowRtoL(lineRects[s]);
      getOpticalFlow(l, r, lr, rl);
    });
  }
  void blendStage(const std::vector<cv::Mat>& images, cv::Mat& out) {
    alphaBlend(images, out, 6);
  }
};

std::unique_ptr<StagedBlender> ready(int speed) {
  auto b = std::make_unique<StagedBlender>();
  b->setSpeed(static_cast<vlq::SPEED>(speed));
  if (!b->init(inputs().offset, inputs().sizes, inputs().sizes, kOutW, kOutH)) return nullptr;
  return b;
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

void BM_BlendImage(benchmark::State& state) {
  auto blender = ready(state.range(0));
  cv::Mat out;
  for (auto _ : state) {
    if (!blender->blendImage(inputs().fisheyes, out)) state.SkipWithError("blend failed");
  }
}
BENCHMARK(BM_BlendImage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeamStage(benchmark::State& state) {
  auto blender = ready(state.range(0));
  for (auto _ : state) blender->seamStage(inputs().fisheyes);
}
BENCHMARK(BM_SeamStage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlowOnly(benchmark::State& state) {
  auto blender = ready(state.range(0));
  blender->seamStage(inputs().fisheyes);
  for (auto _ : state) blender->flowStage();
}
BENCHMARK(BM_FlowOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlphaBlend(benchmark::State& state) {
  auto blender = ready(0);
  blender->seamStage(inputs().fisheyes);
  cv::Mat out(kOutH, kOutW, CV_8UC3, cv::Scalar::all(0));
  for (auto _ : state) blender->blendStage(inputs().fisheyes, out);
}
BENCHMARK(BM_AlphaBlend)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: each lens remapped with cv::remap over the columns of its sector
// and feathers, weighted by a linear 20-degree feather and summed.
void BM_RemapFeatherReference(benchmark::State& state) {
  const Inputs& in = inputs();
  struct Lens {
    cv::Range cols;
    cv::Mat map;     // CV_32FC2 over the columns
    cv::Mat weight;  // CV_32FC3 over the columns
  };
  std::vector<Lens> lenses;
  const double feather = 20.0, sector = 60.0;
  for (int i = 0; i < 6; ++i) {
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    vlq::Transform::rotPitch(90.0f, r);
    vlq::Transform::rotYaw(60.0f * i, r);
    vlq::Transform::rotRoll(0.0f, r);
    cv::Mat full(kOutH, kOutW, CV_32FC2, cv::Scalar::all(0));
    vlq::Dewarp::getMap(full.ptr<float>(), kFish * 0.5f, kFish * 0.5f, kRadius, kFish, kFish, kFish,
                        kFish, kOutW, kOutH, kLensType, r, 0, 0, 0, 0, 0.0f, 0.0f,
                        vlq::MAPTYPE(0));
    // Lens i is centred on longitude 180 - 60 i, i.e. column (180 + 60 i) / 360 W.
    const double centre = (180.0 + 60.0 * i) / 360.0 * kOutW;
    const int half = static_cast<int>((sector + feather) / 2 / 360.0 * kOutW) + 1;
    Lens lens;
    const int first = static_cast<int>(centre) - half;
    cv::Mat map(kOutH, 2 * half, CV_32FC2), weight(kOutH, 2 * half, CV_32FC3);
    for (int c = 0; c < 2 * half; ++c) {
      const int col = ((first + c) % kOutW + kOutW) % kOutW;
      full.col(col).copyTo(map.col(c));
      const double d = std::abs((first + c) - centre) / kOutW * 360.0;  // degrees from centre
      const double w = std::clamp((sector / 2 + feather / 2 - d) / feather, 0.0, 1.0);
      weight.col(c).setTo(cv::Scalar::all(w));
    }
    lens.cols = cv::Range(first, first + 2 * half);
    lens.map = map;
    lens.weight = weight;
    lenses.push_back(lens);
  }
  cv::Mat acc(kOutH, kOutW, CV_32FC3), warped, out;
  for (auto _ : state) {
    acc.setTo(cv::Scalar::all(0));
    for (int i = 0; i < 6; ++i) {
      cv::remap(in.fisheyes[i], warped, lenses[i].map, cv::noArray(), cv::INTER_LINEAR);
      cv::Mat product;
      warped.convertTo(product, CV_32FC3);
      cv::multiply(product, lenses[i].weight, product);
      // Columns that leave the panorama wrap to the other side.
      const int first = lenses[i].cols.start, width = lenses[i].cols.size();
      for (int c = 0; c < width;) {
        const int col = ((first + c) % kOutW + kOutW) % kOutW;
        const int run = std::min(width - c, kOutW - col);
        acc.colRange(col, col + run) += product.colRange(c, c + run);
        c += run;
      }
    }
    acc.convertTo(out, CV_8UC3);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_RemapFeatherReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
