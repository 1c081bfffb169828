/*
 * Blends frame sets into NV12 panoramas on a worker thread. Sets enter through push, wait in the
 * input queue, go through stitchFrame in order and wait in the output queue until popped. One
 * mutex guards both queues and another orders start against end; waiting is done by short sleeps,
 * not by signals. After end the worker finishes what is queued, then reports itself done.
 */
#include "media/stitcherthread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "av_toolbox/frame_util.h"
#include "editor/filter/media_context.h"
#include "llog.h"
#include "model/HalvoStabilizer.h"
#include "stitcher/BlenderFactory.h"

namespace {

constexpr AVRational kMilliseconds = {1, 1000};
constexpr auto kThreadLookInterval = std::chrono::milliseconds(10);

}  // namespace

// The bound is at least 1: with 0 the output queue would never count as having room, and the
// worker would take nothing until the end.
StitcherThread::StitcherThread(StitchParam& param, int bound)
    : param(param),
      boundCount(bound < 1 ? 1 : bound),
      stabilizer(std::make_shared<HalvoStabilizer>(static_cast<vlq::Stabilizer::GYROTYPE>(param.gyro.type),
                                                   vlq::Stabilizer::FILTER_EKF)) {
  // A job with gyro use off may name a file that is not there.
  if (!param.gyro.enable) return;
  for (const auto& path : param.gyro.files) stabilizer->gyroManager->load(path, true, param.gyro.version);
}

StitcherThread::~StitcherThread() {
  // Dropping the queue leaves the worker at most the set it is already on. The join is needed
  // because destroying a joinable std::thread terminates the program.
  end(true);
  if (worker.joinable()) worker.join();
  LLOG(INFO) << "delete stitcher thread";
}

void StitcherThread::start() {
  std::lock_guard<std::mutex> lock(startMutex);
  // A second start does nothing, and neither does one after end, which has already declared an
  // unstarted thread done.
  if (startedFlag || ended) return;
  worker = std::thread(&StitcherThread::run, this);
  startedFlag = true;
}

bool StitcherThread::started() {
  std::lock_guard<std::mutex> lock(startMutex);
  return startedFlag;
}

// This neither waits nor checks the bound; the caller holds back by watching inputSize.
void StitcherThread::push(std::shared_ptr<DecodedFrameSet> set) {
  std::lock_guard<std::mutex> lock(queueMutex);
  inQueue.push_back(std::move(set));
}

std::shared_ptr<AVFrame> StitcherThread::peekFrontOutFrame() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return outQueue.empty() ? nullptr : outQueue.front();
}

std::shared_ptr<AVFrame> StitcherThread::popFrontOutFrame() {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (outQueue.empty()) return nullptr;
  auto frame = outQueue.front();
  outQueue.pop_front();
  return frame;
}

size_t StitcherThread::inputSize() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return inQueue.size();
}

void StitcherThread::end(bool drop) {
  if (drop) {
    // The two locks are taken one after the other, never nested, so they cannot deadlock against
    // each other.
    std::lock_guard<std::mutex> lock(queueMutex);
    inQueue.clear();
  }
  std::lock_guard<std::mutex> lock(startMutex);
  ended = true;
  // Nothing will ever run to say so.
  if (!startedFlag) done = true;
}

bool StitcherThread::initInThisThread() {
  // Called from run, so the blender is created, initialised and used on the worker thread.
  blender.reset(BlenderFactory::create(param, true));
  if (!blender || !blender->init()) {
    LLOG(ERROR) << "init blender failed";
    return false;
  }
  return true;
}

void StitcherThread::run() {
  if (!initInThisThread()) {
    failedFlag = true;
    done = true;
    return;
  }
  for (;;) {
    std::shared_ptr<DecodedFrameSet> set;
    bool draining = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      const bool roomOut = static_cast<int>(outQueue.size()) < boundCount;
      // With a bound of 3, three unfetched frames pause the worker until one is popped. Once
      // ended, room no longer matters, because the closing caller fetches only after the worker is
      // done.
      if (!inQueue.empty() && (roomOut || ended)) {
        set = inQueue.front();
        inQueue.pop_front();
        draining = ended;
      } else if (ended && inQueue.empty()) {
        break;
      }
    }
    if (!set) {
      // The sleep is outside the lock, so that push and pop can get in meanwhile.
      std::this_thread::sleep_for(kThreadLookInterval);
      continue;
    }
    auto out = stitchFrame(set);
    // One failed set ends the thread for good. Frames finished earlier stay in the output queue
    // and can still be popped.
    if (!out) {
      LLOG(ERROR) << "stitch thread: a frame set could not be blended";
      failedFlag = true;
      break;
    }
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      outQueue.push_back(out);
      waiting = inQueue.size();
    }
    if (draining && waiting > 0) {
      // The share is measured against the bound, not the length of the job: with a bound of 10 and
      // 4 sets waiting it prints 0.6.
      std::printf("savingProgress %f\n", static_cast<float>(boundCount - static_cast<int>(waiting)) / boundCount);
      std::fflush(stdout);
    }
  }
  done = true;
}

std::shared_ptr<AVFrame> StitcherThread::stitchFrame(const std::shared_ptr<DecodedFrameSet>& set) {
  const std::shared_ptr<AVFrame> lens0 = set->frames.empty() ? nullptr : set->frames[0];
  if (!lens0) {
    LLOG(ERROR) << "stitch thread: frame set without a lens 0 frame";
    return nullptr;
  }
  const AVStream* stream = context ? context->input_stream : nullptr;
  const AVRational timeBase = stream ? stream->time_base : kMilliseconds;
  if (firstFrame) {
    // Gyro time is in seconds. With a 1/90000 time base, a first timestamp of 90000 and an offset
    // of 0.5 give a base of 1.5; a first frame at 180000 then seeks to 3.5. A missing or negative
    // frame time counts as 0.
    const double base = av_rescale_q(firstVideoDts, timeBase, kMilliseconds) / 1000.0 + param.gyro.timeOffset;
    stabilizer->baseTime = base;
    // From the first stitched frame, which follows a trim's start unless
    // the start falls on a frame.
    const int64_t first = lens0->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(lens0->pts, timeBase, kMilliseconds);
    stabilizer->seek(base + std::max<int64_t>(0, first) / 1000.0);
    firstFrame = false;
  }
  const AVPixelFormat format = AV_PIX_FMT_NV12;
  LLOG(INFO) << "format:" << static_cast<int>(format);
  std::shared_ptr<AVFrame> out = vlq::NewAVFrame(param.output.width, param.output.height, format, 32);
  // The output takes lens 0's properties, among them the pts that both the gyro lookup and the
  // rate change below work from.
  av_frame_copy_props(out.get(), lens0.get());

  // Without gyro the panorama keeps the rig's orientation.
  if (param.gyro.enable) {
    // This must read the pts before it is rescaled at the end, since the gyro data follows the
    // input's time.
    const int64_t ms = av_rescale_q(out->pts, timeBase, kMilliseconds);
    stabilizer->feedToTimestamp(ms / 1000.0 + stabilizer->baseTime);
    vlq::Matrix3x3d predicted(0, 0, 0, 0, 0, 0, 0, 0, 0);
    stabilizer->gyroStabilizer->getPredictedMatrix(&predicted, 0.0);
    cv::Mat rotation = HalvoStabilizer::predictedMatrx2RotationMat(predicted);
    blender->setRotation(rotation);
  }
  blender->setOrigin(set);
  blender->blend(out, context);
  if (!out) return nullptr;

  // 30 stands in when the input is no video group or its rate is not set.
  float rate = 30.f;
  if (param.input.type == InputParam::kVideo && !param.input.groups.empty()) {
    if (auto group = std::dynamic_pointer_cast<VideoFileGroup>(param.input.groups[0])) {
      if (group->fps > 0) rate = group->fps;
    }
  }
  // An output rate of 0 means the input's: nothing to rescale.
  const float outputRate = param.output.fps;
  if (outputRate > 0 && outputRate != rate) {
    // The same frames are respaced for the output rate: from 30 to 60, a pts of 3000 becomes 1500.
    out->pts = static_cast<int64_t>(static_cast<float>(out->pts) * rate / outputRate);
  }
  return out;
}
