// Seamless blender timings on full-size input, at the video size (six
// 1440 x 1440 fisheyes into 3840 x 1920, config 0) and the large still size
// (six 3000 x 3000 into 7680 x 3840, config 1):
//   - blendFrame per frame (frames per second) at each speed, with the size
//     of what a video keeps for its fixed pixels, with the eight-pixel AVX2
//     form of the fixed pixels (last arg 1) and with four lanes only (0);
//   - a frame's weighted blend alone, each of its passes (fixed pixels, band
//     pixels, and both found pixel by pixel as a still does), and its flow
//     alone (with the previous frame's as the prior);
//   - init, and the seam stage (strips, flow, band maps) at each speed, and
//     the flow alone;
//   - the weighted blend alone, beside a fused six-lens reference: each lens
//     remapped by cv::remap over its sector plus feathers, the tiles mixed
//     by per-column weights in one parallel pass.

#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "../ProcessCpuCounter.h"
#include "Dewarp.h"
#include "FisheyeRenderer.h"
#include "SeamlessBlender/FixedPixels.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SeamlessBlender/WideBlend.h"
#include "SyntheticScene.h"
#include "Transform.h"
#include "llog.h"

namespace {

struct Config {
  int fish;
  float radius;
  int outW, outH;
};
constexpr Config kConfigs[] = {{1440, 705.0f, 3840, 1920}, {3000, 1470.0f, 7680, 3840}};
constexpr int kLensType = 10;

struct Inputs {
  std::string offset;
  std::vector<cv::Mat> fisheyes;
  std::vector<int> sizes;
};

const Inputs& inputs(int config) {
  static std::unique_ptr<Inputs> made[2];
  if (!made[config]) {
    vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_WARNING;
    const Config& c = kConfigs[config];
    made[config] = std::make_unique<Inputs>();
    Inputs& i = *made[config];
    i.offset = halvo_test::ringOffset(6, c.fish, c.fish, c.radius, kLensType);
    i.fisheyes =
        halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(c.outW, c.outH), i.offset);
    i.sizes.assign(6, c.fish);
  }
  return *made[config];
}

// Runs the blender's stages one at a time.
class StagedBlender : public vlq::SeamlessBlenderImpl {
 public:
  void seamStage(const std::vector<cv::Mat>& images) {
    vlq::runPerIndex(circleNum, [&](int s) {
      makeLineImages(s, images);
      cv::Mat l = leftLineImage(lineRects[s]), r = rightLineImage(lineRects[s]);
      cv::Mat lr = flowLtoR(lineRects[s]), rl = flowRtoL(lineRects[s]);
      getOpticalFlow(s, l, r, lr, rl);
      rebuildBandMaps(s);
    });
  }
  void flowStage() {
    vlq::runPerIndex(circleNum, [&](int s) {
      cv::Mat l = leftLineImage(lineRects[s]), r = rightLineImage(lineRects[s]);
      cv::Mat lr = flowLtoR(lineRects[s]), rl = flowRtoL(lineRects[s]);
      getOpticalFlow(s, l, r, lr, rl);
    });
  }
  // A video frame's flow, last frame's strips and flows as the prior.
  void frameFlowStage() {
    vlq::runPerIndex(circleNum, [&](int s) {
      cv::Mat l = leftLineImage(lineRects[s]), r = rightLineImage(lineRects[s]);
      cv::Mat lr = flowLtoR(lineRects[s]), rl = flowRtoL(lineRects[s]);
      cv::Mat pl = prevLeftLineImage(lineRects[s]), pr = prevRightLineImage(lineRects[s]);
      cv::Mat plr = prevFlowLtoR(lineRects[s]), prl = prevFlowRtoL(lineRects[s]);
      getOpticalFlow(s, l, r, lr, rl, pl, pr, plr, prl);
    });
  }
  // A video frame's weighted blend, once blendFrame kept its fixed pixels.
  bool frameBlendStage(const std::vector<cv::Mat>& images, cv::Mat& out) {
    if (!fixedPixels) return false;
    blendFixedPixels(images, out, false);
    blendBandSpans(images, out, false);
    return true;
  }
  void framePass(const std::vector<cv::Mat>& images, cv::Mat& out, int which) {
    switch (which) {
      case 0: blendFixedPixels(images, out, false); break;
      case 1: blendBandSpans(images, out, false); break;
      case 2: blendPixels(images, out, kFixedPixels, false); break;
      default: blendPixels(images, out, kBandPixels, false); break;
    }
  }
  double keptMegabytes() const { return fixedPixels ? fixedPixels->bytes() / 1e6 : 0.0; }
  void bandMapStage() {
    for (int s = 0; s < circleNum; ++s) rebuildBandMaps(s);
  }
  void blendStage(const std::vector<cv::Mat>& images, cv::Mat& out) {
    alphaBlend(images, out, 6);
  }
};

std::unique_ptr<StagedBlender> ready(int config, int speed) {
  const Config& c = kConfigs[config];
  const Inputs& in = inputs(config);
  auto b = std::make_unique<StagedBlender>();
  b->setSpeed(static_cast<vlq::SPEED>(speed));
  if (!b->init(in.offset, in.sizes, in.sizes, c.outW, c.outH)) return nullptr;
  return b;
}

// A blender past its first two frames (the second keeps the fixed pixels).
std::unique_ptr<StagedBlender> pastTwoFrames(int config, int speed, cv::Mat& out) {
  auto blender = ready(config, speed);
  const Inputs& in = inputs(config);
  blender->blendFrame(in.fisheyes, out);  // the first frame runs as an image
  blender->blendFrame(in.fisheyes, out);
  return blender;
}

// Args: config, speed.
void BM_Init(benchmark::State& state) {
  const Config& c = kConfigs[state.range(0)];
  const Inputs& in = inputs(state.range(0));
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    vlq::SeamlessBlenderImpl blender;
    blender.setSpeed(static_cast<vlq::SPEED>(state.range(1)));
    benchmark::DoNotOptimize(blender.init(in.offset, in.sizes, in.sizes, c.outW, c.outH));
  }
}
BENCHMARK(BM_Init)
    ->ArgsProduct({{0, 1}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The video stitcher's call: one blendFrame per frame into the same output.
// Args: config, speed, wide (the eight-pixel form when the processor has it).
void BM_BlendFrame(benchmark::State& state) {
  cv::Mat out;
  auto blender = pastTwoFrames(state.range(0), state.range(1), out);
  const Inputs& in = inputs(state.range(0));
  vlq::wide_blend::allow(state.range(2) != 0);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    if (!blender->blendFrame(in.fisheyes, out)) state.SkipWithError("blend failed");
  }
  vlq::wide_blend::allow(true);
  state.counters["fps"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["kept_MB"] = blender->keptMegabytes();
}
BENCHMARK(BM_BlendFrame)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BlendImage(benchmark::State& state) {
  auto blender = ready(state.range(0), state.range(1));
  cv::Mat out;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    if (!blender->blendImage(inputs(state.range(0)).fisheyes, out))
      state.SkipWithError("blend failed");
  }
}
BENCHMARK(BM_BlendImage)
    ->ArgsProduct({{0, 1}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SeamStage(benchmark::State& state) {
  auto blender = ready(state.range(0), state.range(1));
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->seamStage(inputs(state.range(0)).fisheyes);
}
BENCHMARK(BM_SeamStage)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FlowOnly(benchmark::State& state) {
  auto blender = ready(state.range(0), state.range(1));
  blender->seamStage(inputs(state.range(0)).fisheyes);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->flowStage();
}
BENCHMARK(BM_FlowOnly)
    ->ArgsProduct({{0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FrameFlowOnly(benchmark::State& state) {
  cv::Mat out;
  auto blender = pastTwoFrames(state.range(0), state.range(1), out);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->frameFlowStage();
}
BENCHMARK(BM_FrameFlowOnly)
    ->ArgsProduct({{0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: config, wide. The weighted blend of a video frame (fixed pixels
// kept).
void BM_FrameAlphaBlend(benchmark::State& state) {
  cv::Mat out;
  auto blender = pastTwoFrames(state.range(0), 0, out);
  const Inputs& in = inputs(state.range(0));
  vlq::wide_blend::allow(state.range(1) != 0);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    if (!blender->frameBlendStage(in.fisheyes, out)) state.SkipWithError("nothing kept");
  }
  vlq::wide_blend::allow(true);
}
BENCHMARK(BM_FrameAlphaBlend)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: config, pass, wide; pass: the fixed pixels kept (0), the band spans
// (1), the fixed (2) and band (3) pixels found pixel by pixel.
void BM_FramePass(benchmark::State& state) {
  cv::Mat out;
  auto blender = pastTwoFrames(state.range(0), 0, out);
  const Inputs& in = inputs(state.range(0));
  vlq::wide_blend::allow(state.range(2) != 0);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->framePass(in.fisheyes, out, state.range(1));
  vlq::wide_blend::allow(true);
}
BENCHMARK(BM_FramePass)
    ->ArgsProduct({{0}, {0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BandMaps(benchmark::State& state) {
  auto blender = ready(state.range(0), state.range(1));
  blender->seamStage(inputs(state.range(0)).fisheyes);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->bandMapStage();
}
BENCHMARK(BM_BandMaps)
    ->ArgsProduct({{0}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg: config.
void BM_AlphaBlend(benchmark::State& state) {
  const Config& c = kConfigs[state.range(0)];
  auto blender = ready(state.range(0), 0);
  blender->seamStage(inputs(state.range(0)).fisheyes);
  cv::Mat out(c.outH, c.outW, CV_8UC3, cv::Scalar::all(0));
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) blender->blendStage(inputs(state.range(0)).fisheyes, out);
}
BENCHMARK(BM_AlphaBlend)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: each lens remapped with cv::remap (OpenCV's fixed-point SIMD
// bilinear kernel on its own thread pool) over the columns of its 60-degree
// sector and 10-degree feathers each side, then one parallel pass mixing the
// tiles with linear per-column weights and rounding into the panorama.
void BM_FusedRemapReference(benchmark::State& state) {
  const Config& cfg = kConfigs[state.range(0)];
  const Inputs& in = inputs(state.range(0));
  const int W = cfg.outW, H = cfg.outH;
  struct Lens {
    int first = 0, width = 0;
    cv::Mat mapX, mapY;          // CV_16SC2 + CV_16UC1, cv::convertMaps of the lens map
    std::vector<float> weight;   // per tile column
    cv::Mat tile;
  };
  std::vector<Lens> lenses(6);
  const double feather = 20.0, sector = 60.0;
  for (int i = 0; i < 6; ++i) {
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    vlq::Transform::rotPitch(90.0f, r);
    vlq::Transform::rotYaw(60.0f * i, r);
    vlq::Transform::rotRoll(0.0f, r);
    cv::Mat full(H, W, CV_32FC2, cv::Scalar::all(0));
    vlq::Dewarp::getMap(full.ptr<float>(), cfg.fish * 0.5f, cfg.fish * 0.5f, cfg.radius, cfg.fish,
                        cfg.fish, cfg.fish, cfg.fish, W, H, kLensType, r, 0, 0, 0, 0, 0.0f, 0.0f,
                        vlq::MAPTYPE(0));
    const double centre = (180.0 + 60.0 * i) / 360.0 * W;
    const int half = static_cast<int>((sector + feather) / 2 / 360.0 * W) + 1;
    Lens& lens = lenses[i];
    lens.first = static_cast<int>(centre) - half;
    lens.width = 2 * half;
    cv::Mat map(H, lens.width, CV_32FC2);
    for (int c = 0; c < lens.width; ++c) {
      const int col = ((lens.first + c) % W + W) % W;
      full.col(col).copyTo(map.col(c));
      const double d = std::abs((lens.first + c) - centre) / W * 360.0;
      lens.weight.push_back(
          static_cast<float>(std::clamp((sector / 2 + feather / 2 - d) / feather, 0.0, 1.0)));
    }
    cv::convertMaps(map, cv::noArray(), lens.mapX, lens.mapY, CV_16SC2);
  }
  cv::Mat out(H, W, CV_8UC3);
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    for (Lens& lens : lenses) {
      cv::remap(in.fisheyes[&lens - lenses.data()], lens.tile, lens.mapX, lens.mapY,
                cv::INTER_LINEAR);
    }
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
      std::vector<float> acc(size_t(W) * 3), wsum(W);
      for (int y = rows.start; y < rows.end; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        std::fill(wsum.begin(), wsum.end(), 0.0f);
        for (const Lens& lens : lenses) {
          const uchar* t = lens.tile.ptr<uchar>(y);
          for (int c = 0; c < lens.width; ++c) {
            const float w = lens.weight[c];
            if (w <= 0.0f) continue;
            const int col = ((lens.first + c) % W + W) % W;
            acc[3 * col] += w * t[3 * c];
            acc[3 * col + 1] += w * t[3 * c + 1];
            acc[3 * col + 2] += w * t[3 * c + 2];
            wsum[col] += w;
          }
        }
        uchar* o = out.ptr<uchar>(y);
        for (int col = 0; col < W; ++col) {
          const float inv = wsum[col] > 0.0f ? 1.0f / wsum[col] : 0.0f;
          for (int ch = 0; ch < 3; ++ch) o[3 * col + ch] = cv::saturate_cast<uchar>(acc[3 * col + ch] * inv);
        }
      }
    });
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_FusedRemapReference)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: cv::remap of every lens into the whole panorama, one after
// another (six full-size remaps, no mixing).
void BM_SixFullRemaps(benchmark::State& state) {
  const Config& cfg = kConfigs[state.range(0)];
  const Inputs& in = inputs(state.range(0));
  std::vector<cv::Mat> maps(6);
  for (int i = 0; i < 6; ++i) {
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    vlq::Transform::rotPitch(90.0f, r);
    vlq::Transform::rotYaw(60.0f * i, r);
    cv::Mat full(cfg.outH, cfg.outW, CV_32FC2, cv::Scalar::all(0));
    vlq::Dewarp::getMap(full.ptr<float>(), cfg.fish * 0.5f, cfg.fish * 0.5f, cfg.radius, cfg.fish,
                        cfg.fish, cfg.fish, cfg.fish, cfg.outW, cfg.outH, kLensType, r, 0, 0, 0, 0,
                        0.0f, 0.0f, vlq::MAPTYPE(0));
    maps[i] = full;
  }
  cv::Mat out;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) cv::remap(in.fisheyes[i], out, maps[i], cv::noArray(), cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_SixFullRemaps)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
