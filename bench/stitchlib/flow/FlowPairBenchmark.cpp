// One seam's flow pair, as every seamless blend computes it for each seam:
// two BGRA strips through SynthViewGeneratorAsymmetricFlow("pixel_search_20").
// Strip sizes: "slow" 216 x 1710 and "fast" 72 x 570 (a third of it).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

#include "opticalFlow/optical_flow/OpticalFlowInterface.h"
#include "opticalFlow/optical_flow/SynthViewGeneratorAsymmetricFlow.h"

namespace {

using vlq::optical_flow::OpticalFlowInterface;
using vlq::optical_flow::SynthViewGeneratorAsymmetricFlow;

struct Strips {
  cv::Mat left, right;
};

// A smooth texture and its copy moved right by 4 pixels.
Strips makeStrips(int width, int height) {
  cv::Mat noise(height, width + 4, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat bgra;
  cv::cvtColor(noise, bgra, cv::COLOR_BGR2BGRA);
  return {bgra(cv::Rect(4, 0, width, height)).clone(), bgra(cv::Rect(0, 0, width, height)).clone()};
}

// Still image: both directions on two threads.
void BM_SeamFlowPair(benchmark::State& state) {
  const Strips strips = makeStrips(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    SynthViewGeneratorAsymmetricFlow generator("pixel_search_20");
    generator.prepare(strips.left, strips.right);
    benchmark::DoNotOptimize(generator.getFlowLtoR().data);
  }
}

// Video frame: the same with last frame's flows and strips as the prior.
void BM_SeamFlowPairWithPrior(benchmark::State& state) {
  const Strips strips = makeStrips(int(state.range(0)), int(state.range(1)));
  SynthViewGeneratorAsymmetricFlow first("pixel_search_20");
  first.prepare(strips.left, strips.right);
  const cv::Mat previousLtoR = first.getFlowLtoR();
  const cv::Mat previousRtoL = first.getFlowRtoL();
  for (auto _ : state) {
    SynthViewGeneratorAsymmetricFlow generator("pixel_search_20");
    generator.prepare(strips.left, strips.right, previousLtoR, previousRtoL, strips.left,
                      strips.right);
    benchmark::DoNotOptimize(generator.getFlowLtoR().data);
  }
}

// One direction alone on the calling thread (the unit the pair runs twice).
void BM_SingleFlow(benchmark::State& state) {
  const Strips strips = makeStrips(int(state.range(0)), int(state.range(1)));
  std::unique_ptr<OpticalFlowInterface> algorithm(
      vlq::optical_flow::makeOpticalFlowByName("pixel_search_20"));
  cv::Mat flow;
  for (auto _ : state) {
    algorithm->computeOpticalFlow(strips.left, strips.right, cv::Mat(), cv::Mat(), cv::Mat(), flow,
                                  OpticalFlowInterface::LEFT);
    benchmark::DoNotOptimize(flow.data);
  }
}

}  // namespace

BENCHMARK(BM_SeamFlowPair)->Args({216, 1710})->Args({72, 570})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeamFlowPairWithPrior)->Args({216, 1710})->Args({72, 570})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleFlow)->Args({216, 1710})->Args({72, 570})->Unit(benchmark::kMillisecond);
