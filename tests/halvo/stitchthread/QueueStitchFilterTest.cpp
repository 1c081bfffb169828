// The threaded stitch filter behind six real lens chains, and on its own with
// the frame sets those chains made: every set comes out as one frame, in order,
// as the video stitcher's blend path would make it, and neither a slow or
// refusing stage behind it nor a blender that cannot start makes it hang.

#include "media/queuestitchfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/frame_util.h"
#include "editor/file_media_src.h"
#include "editor/filter/decode_filter.h"
#include "editor/media_pipe.h"
#include "gyro/GyroFiles.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "media/framesyncfilter.h"
#include "stitcher/CpuSeamlessBlender.h"
#include "media/frame_converters.h"
#include "SanitizerBuild.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

using namespace std::chrono_literals;
using SetPtr = std::shared_ptr<DecodedFrameSet>;
using FramePtr = std::shared_ptr<AVFrame>;

// Lenses 0, 2 and 4 of the clips' ring: the queue, its bounds and the hand-over
// do not depend on the rig, and three lenses halve each run's blend set-up and
// seam flow (the heaviest part of these tests under the sanitizers).
constexpr int kLenses = static_cast<int>(std::size(video_test::kThreeLenses));
constexpr int kFisheye = 512;
// The queue's order and bounds (1 to 3 sets) show on six frames as on twelve:
// the sanitizer builds read the six-frame clips.
constexpr int kFrames = halvo_test::smallerUnderSanitizers(12, 6);
// The gyro test stitches the set at a third of a second.
constexpr int kGyroFrames = 12;
// The queue, the order and the hand-over race the same at any panorama size;
// under ThreadSanitizer a smaller one keeps the blends affordable.
constexpr int kPanoWidth = halvo_test::smallerUnderThreadSanitizer(512, 256);
// Frames compared with the reference blend (all of them outside
// ThreadSanitizer, where recomputing the reference dominates the test).
constexpr int kComparedFrames = halvo_test::smallerUnderThreadSanitizer(kFrames, 3);

// The video suites' clips of a turning scene (made once per build), by slot.
std::string lensClip(int slot, int frames = kFrames) {
  return video_test::threeLensFiles(video_test::clipFolder(frames))[slot];
}

// The OpenCL runtime is loaded by whichever thread asks first; loaded on the
// stitch thread, it leaves that thread a signal stack that AddressSanitizer
// cannot unmap when the thread ends. The program asks on its main thread
// before any pipe runs.
class OpenclProbedOnMainThread : public testing::Environment {
 public:
  void SetUp() override { vlq::SeamlessBlender::isOpenclAvailable(); }
};
const auto* const kOpenclProbed = testing::AddGlobalTestEnvironment(new OpenclProbedOnMainThread);

StitchParam stitchParam() {
  StitchParam param;
  param.input.type = InputParam::kVideo;
  param.input.lensCount = kLenses;
  auto group = std::make_shared<VideoFileGroup>();
  group->width = kFisheye;
  group->height = kFisheye;
  group->fps = 30;
  for (int i = 0; i < kLenses; ++i) group->files.push_back(lensClip(i));
  param.input.groups.push_back(group);
  param.preference.blenderType = StitchingPreference::kCpu;
  param.blend.useOpticalFlow = true;
  param.blend.offset.pano = video_test::threeLensJobOn(video_test::clipFolder(kFrames), "").offset;
  param.blend.samplingLevel = 0;
  param.output.width = kPanoWidth;
  param.output.height = kPanoWidth / 2;
  return param;
}

// Passes sets on and keeps them.
class SetTee : public vlq::MediaFilter<SetPtr, SetPtr> {
 public:
  bool Init(vlq::MediaContext* ctx) override { return next_filter_ ? next_filter_->Init(ctx) : true; }
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override {
    if (next_filter_) next_filter_->Notify(ctx, notify);
  }
  bool Filter(vlq::MediaContext* ctx, const SetPtr& set) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sets_.push_back(set);
    }
    return next_filter_ ? next_filter_->Filter(ctx, set) : true;
  }
  void Close(vlq::MediaContext* ctx) override {
    if (next_filter_) next_filter_->Close(ctx);
  }
  std::vector<SetPtr> sets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;
  std::vector<SetPtr> sets_;
};

// The last stage: keeps the frames; can be slow, or refuse from a count on.
class FrameSink : public vlq::MediaSink<FramePtr> {
 public:
  bool Init(vlq::MediaContext* ctx) override { return true; }
  bool Filter(vlq::MediaContext* ctx, const FramePtr& frame) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int>(frames_.size()) >= acceptCount) return false;
    frames_.push_back(frame);
    return true;
  }
  void Close(vlq::MediaContext* ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }
  std::vector<FramePtr> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  std::chrono::milliseconds delay{0};
  int acceptCount = 1 << 30;

 private:
  std::mutex mutex_;
  std::vector<FramePtr> frames_;
  int closes_ = 0;
};

enum class Ending { kNone, kEnd, kCancel, kError };

// The lens chains into the frame synchroniser, then `tail`.
Ending runChains(const std::shared_ptr<vlq::MediaSource<SetPtr>>& tail, int frames = kFrames) {
  auto sync = std::make_shared<FrameSyncFilter>(kLenses);
  sync->setTimeBaseLens(0);
  sync->next_filter_ = tail;
  auto pipe = std::make_shared<vlq::MediaPipe>();
  for (int i = 0; i < kLenses; ++i) {
    auto src = std::make_shared<vlq::FileMediaSrc>(lensClip(i, frames));
    auto decode = std::make_shared<vlq::DecodeFilter>(false, true, -1);
    decode->next_filter_ = sync;
    src->video_sink_ = decode;
    pipe->AddMediaSrc(src);
  }
  testing::internal::CaptureStdout();
  Ending ending = Ending::kNone;
  if (pipe->Prepare()) {
    std::promise<Ending> finished;
    pipe->on_end_ = [&] { finished.set_value(Ending::kEnd); };
    pipe->on_cancel_ = [&] { finished.set_value(Ending::kCancel); };
    pipe->on_error_ = [&](int) { finished.set_value(Ending::kError); };
    pipe->Run();
    auto done = finished.get_future();
    const bool inTime = done.wait_for(600s) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the pipe never finished";
    if (!inTime) pipe->Cancel();
    ending = done.get();
  }
  pipe->Release();
  testing::internal::GetCapturedStdout();
  return ending;
}

// The frame sets the lens chains make of the clips, made once per length.
const std::vector<SetPtr>& recordedSets(int frames = kFrames) {
  static std::mutex mutex;
  static std::map<int, std::vector<SetPtr>> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = made.find(frames);
  if (found == made.end()) {
    auto tee = std::make_shared<SetTee>();
    EXPECT_EQ(runChains(tee, frames), Ending::kEnd);
    found = made.emplace(frames, tee->sets()).first;
  }
  return found->second;
}

// A context as lens 0's source makes it, on a stream of the clips' time base.
class LensContext {
 public:
  LensContext() : format_(avformat_alloc_context(), [](AVFormatContext* f) { avformat_free_context(f); }) {
    AVStream* stream = avformat_new_stream(format_.get(), nullptr);
    stream->time_base = {1, 15360};
    stream->avg_frame_rate = {30, 1};
    ctx.src_index = 0;
    ctx.input_stream = stream;
    ctx.output_stream.codecpar = vlq::NewAVCodecParameters();
  }
  vlq::MediaContext ctx;

 private:
  std::shared_ptr<AVFormatContext> format_;
};

// The panoramas the video stitcher's blend path makes of the sets, in order:
// BGR images per lens, the CPU blender's image slots, the encoder's NV12, and
// back to BGR for comparison.
std::vector<cv::Mat> referencePanoramas(const std::vector<SetPtr>& sets) {
  StitchParam param = stitchParam();
  CpuSeamlessBlender blender(param, true);
  EXPECT_TRUE(blender.init());
  AVFrameConverter<cv::Mat> toImage;
  AVFrameInConverter<cv::Mat> toFrame;
  std::vector<cv::Mat> panoramas;
  for (const auto& set : sets) {
    auto images = std::make_shared<FisheyeOrigin<cv::Mat>>(kLenses);
    for (int i = 0; i < kLenses; ++i) {
      FramePtr frame = set->frames[i];
      images->addFrameAt(i, toImage.convert(frame));
    }
    blender.setOrigin(images);
    cv::Mat pano;
    blender.blend(pano);
    FramePtr nv12 = toFrame.convert(pano, vlq::NewAVFrame(kPanoWidth, kPanoWidth / 2, AV_PIX_FMT_NV12, 32), nullptr);
    panoramas.push_back(nv12 ? toImage.convert(nv12) : cv::Mat());
  }
  return panoramas;
}

cv::Mat bgrOf(FramePtr frame) {
  AVFrameConverter<cv::Mat> toImage;
  return toImage.convert(frame);
}

// Runs `body` on its own thread; fails the test when it does not finish in time.
void withinTimeLimit(const std::function<void()>& body, std::chrono::seconds limit = 600s) {
  auto run = std::async(std::launch::async, body);
  ASSERT_EQ(run.wait_for(limit), std::future_status::ready) << "hung";
  run.get();
}

class QueueStitchFilterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(lensClip(kLenses - 1))) << "the fixture clips are missing"; }
};

TEST_F(QueueStitchFilterTest, BlendsEveryLensSetInOrderLikeTheVideoStitcher) {
  StitchParam param = stitchParam();
  auto tee = std::make_shared<SetTee>();
  auto filter = std::make_shared<QueueStitchFilter>(std::make_shared<StitcherThread>(param, 3));
  auto sink = std::make_shared<FrameSink>();
  tee->next_filter_ = filter;
  filter->next_filter_ = sink;
  withinTimeLimit([&] { EXPECT_EQ(runChains(tee), Ending::kEnd); });

  const auto sets = tee->sets();
  const auto frames = sink->frames();
  ASSERT_EQ(sets.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(frames.size(), sets.size());
  EXPECT_EQ(sink->closes(), 1);
  const auto reference = referencePanoramas({sets.begin(), sets.begin() + kComparedFrames});
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    EXPECT_EQ(frames[i]->pts, sets[i]->frames[0]->pts);
    EXPECT_EQ(frames[i]->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(frames[i]->width, kPanoWidth);
    EXPECT_EQ(frames[i]->height, kPanoWidth / 2);
    if (i >= reference.size()) continue;
    const cv::Mat image = bgrOf(frames[i]);
    ASSERT_EQ(image.size(), reference[i].size());
    EXPECT_GE(cv::PSNR(image, reference[i]), 35.0);
  }
}

// Fed straight from the test thread with the sets the chains made.
struct DirectRun {
  std::vector<FramePtr> frames;
  std::vector<bool> accepted;
  int closes = 0;
};

DirectRun feed(StitchParam param, int bound, const std::vector<SetPtr>& sets,
               const std::function<void(FrameSink&)>& tune, bool cancelBeforeClose = false) {
  DirectRun run;
  LensContext lens;
  auto sink = std::make_shared<FrameSink>();
  if (tune) tune(*sink);
  auto filter = std::make_shared<QueueStitchFilter>(std::make_shared<StitcherThread>(param, bound));
  filter->next_filter_ = sink;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(filter->Init(&lens.ctx));
  vlq::MediaNotify first;
  first.type = vlq::MediaNotify::kFirstVideoTimestamp;
  first.data = 0LL;
  filter->Notify(&lens.ctx, first);
  for (const auto& set : sets) run.accepted.push_back(filter->Filter(&lens.ctx, set));
  if (cancelBeforeClose) lens.ctx.cancel = true;
  filter->Close(&lens.ctx);
  testing::internal::GetCapturedStdout();
  run.frames = sink->frames();
  run.closes = sink->closes();
  EXPECT_EQ(lens.ctx.output_stream.codecpar->format, AV_PIX_FMT_NV12);
  EXPECT_EQ(lens.ctx.output_stream.codecpar->width, kPanoWidth);
  return run;
}

std::vector<SetPtr> firstSets(size_t count) {
  const auto& sets = recordedSets();
  EXPECT_GE(sets.size(), count);
  return std::vector<SetPtr>(sets.begin(), sets.begin() + std::min(count, sets.size()));
}

TEST_F(QueueStitchFilterTest, SlowStageBehindABoundOfOneStillGetsEveryFrame) {
  withinTimeLimit([] {
    // Four sets already wait behind the bound twice over.
    const size_t count = halvo_test::smallerUnderThreadSanitizer<size_t>(6, 4);
    const auto run = feed(stitchParam(), 1, firstSets(count), [](FrameSink& sink) { sink.delay = 30ms; });
    EXPECT_EQ(run.accepted, std::vector<bool>(count, true));
    ASSERT_EQ(run.frames.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(run.frames[i]->pts, recordedSets()[i]->frames[0]->pts);
    EXPECT_EQ(run.closes, 1);
  });
}

TEST_F(QueueStitchFilterTest, RefusalsReachTheCaller) {
  struct Case {
    const char* name;
    bool badOffset;  // the blender cannot initialise
    int acceptCount;
  } cases[] = {{"blender without an offset", true, 1 << 30}, {"stage behind refuses the second frame", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withinTimeLimit([&] {
      StitchParam param = stitchParam();
      if (c.badOffset) param.blend.offset.pano.clear();
      // The refusal of the second frame is seen by the fifth set at the latest
      // (one set blending and two queued behind a bound of two).
      const size_t count = std::min<size_t>(8, kFrames);
      const auto run = feed(param, 2, firstSets(count), [&](FrameSink& sink) { sink.acceptCount = c.acceptCount; });
      ASSERT_EQ(run.accepted.size(), count);
      EXPECT_FALSE(run.accepted.back()) << "the filter kept accepting sets";
      EXPECT_EQ(run.frames.size(), c.badOffset ? 0u : 1u);
      EXPECT_EQ(run.closes, 1);
    });
  }
}

TEST_F(QueueStitchFilterTest, CancelledCloseDropsWhatIsLeft) {
  withinTimeLimit([] {
    const size_t count = 6;
    const auto run = feed(stitchParam(), 3, firstSets(count), [](FrameSink& sink) { sink.delay = 20ms; }, true);
    EXPECT_LT(run.frames.size(), count);
    EXPECT_EQ(run.closes, 1);
  });
}

// A recording that turns the rig at 2 rad/s about its z axis from t = 0; the
// first set starts the stabilisation, and the set a third of a second later
// is turned.
TEST_F(QueueStitchFilterTest, GyroTurnsThePanoramaOnlyWhenEnabled) {
  // Left out of the thread build (values only), whose clips end before then.
  if (halvo_test::kThreadSanitizer) GTEST_SKIP() << "the ThreadSanitizer build has only " << kFrames << "-frame clips";
  halvo_test::ScratchDir dir("stitchthread-gyro");
  gyro_test::GyroFileBuilder file;
  for (int i = 0; i <= 100; ++i) file.record2(i * 0.01, 0, 0, 2.0, 0, 0, 1);
  const std::string gyroPath = dir.file("turn.bin");
  halvo_test::writeFile(gyroPath, file.bytes());
  withinTimeLimit([&] {
    ASSERT_GT(recordedSets(kGyroFrames).size(), 10u);
    const SetPtr first = recordedSets(kGyroFrames)[0];
    const SetPtr set = recordedSets(kGyroFrames)[10];
    const auto reference = referencePanoramas({set});
    for (bool enabled : {false, true}) {
      SCOPED_TRACE(enabled ? "gyro enabled" : "gyro disabled");
      StitchParam param = stitchParam();
      param.gyro.enable = enabled;
      param.gyro.version = 2;
      param.gyro.files = {gyroPath};
      const auto run = feed(param, 1, {first, set}, nullptr);
      ASSERT_EQ(run.frames.size(), 2u);
      const double psnr = cv::PSNR(bgrOf(run.frames[1]), reference[0]);
      if (enabled) {
        EXPECT_LT(psnr, 25.0);
      } else {
        EXPECT_GE(psnr, 35.0);
      }
    }
  });
}

}  // namespace
