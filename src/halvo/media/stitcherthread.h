#pragma once
// A blending thread for decoded frame sets: sets go into an input queue, the
// worker blends each one straight from its decoded frames into an output frame
// (NV12, the output size, lens 0's properties) and appends it to an output
// queue. The blender is made, initialised and used on the worker only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "media/decoded_frame_set.h"
#include "model/StitchParam.h"

struct AVFrame;
class HalvoStabilizer;
class MultifisheyeBlender;
namespace vlq {
struct MediaContext;
}

class StitcherThread {
 public:
  // The worker blends only while fewer than `bound` frames wait in the output
  // queue, until the input has ended; then it drains what is left.
  StitcherThread(StitchParam& param, int bound);
  // Stops the worker (dropping sets not yet blended) and joins it.
  ~StitcherThread();
  StitcherThread(const StitcherThread&) = delete;
  StitcherThread& operator=(const StitcherThread&) = delete;

  // Launches the worker once.
  void start();
  bool started();

  void push(std::shared_ptr<DecodedFrameSet> set);
  std::shared_ptr<AVFrame> peekFrontOutFrame();
  std::shared_ptr<AVFrame> popFrontOutFrame();
  size_t inputSize();

  // Set before the first set is blended.
  void setContext(vlq::MediaContext* ctx) { context = ctx; }
  void setFirstVideoTimestamp(int64_t dts) { firstVideoDts = dts; }

  // No more input will come; with `drop`, the sets still waiting are dropped.
  void end(bool drop);
  // The worker has finished (or never will be started).
  bool isDone() const { return done; }
  // The blender could not be set up or a set could not be blended: the
  // output is incomplete.
  bool failed() const { return failedFlag; }
  int bound() const { return boundCount; }
  const StitchParam& parameters() const { return param; }

 private:
  void run();
  bool initInThisThread();
  std::shared_ptr<AVFrame> stitchFrame(const std::shared_ptr<DecodedFrameSet>& set);

  bool firstFrame = true;
  vlq::MediaContext* context = nullptr;
  std::unique_ptr<MultifisheyeBlender> blender;
  StitchParam param;
  std::deque<std::shared_ptr<DecodedFrameSet>> inQueue;
  std::deque<std::shared_ptr<AVFrame>> outQueue;
  const int boundCount;
  std::mutex queueMutex;
  std::atomic<bool> ended{false};
  std::atomic<bool> done{false};
  std::atomic<bool> failedFlag{false};
  std::atomic<int64_t> firstVideoDts{0};
  std::shared_ptr<HalvoStabilizer> stabilizer;
  std::thread worker;
  std::mutex startMutex;
  bool startedFlag = false;
};
