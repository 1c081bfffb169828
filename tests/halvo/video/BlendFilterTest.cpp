// The blend filter in process, with a blender that records what it is given:
// the output format and size it fixes, the gyro clock it keeps, and what it
// refuses.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "GyroFiles.h"
#include "av_toolbox/frame_util.h"
#include "media/blend_filter.h"
#include "stitcher/MultifisheyeBlender.h"
#include "support/TestSupport.h"

namespace {

struct Recording {
  int inits = 0;
  int rotations = 0;
  cv::Mat lastRotation;
  int blends = 0;
  bool initResult = true;
  bool blendResult = true;
};

// Stands in for a back-end: answers as told and counts the calls.
class RecordingBlender : public MultifisheyeBlender {
 public:
  RecordingBlender(StitchParam& param, bool) : MultifisheyeBlender(param) {}
  bool init() override {
    ++log().inits;
    return log().initResult;
  }
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>>) override {}
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>>) override {}
  void blend(cv::Mat& pano) override {
    ++log().blends;
    if (log().blendResult) pano = cv::Mat(param.output.height, param.output.width, CV_8UC3, cv::Scalar(1, 2, 3));
  }
  void setRotation(cv::Mat& rotation) override {
    ++log().rotations;
    log().lastRotation = rotation.clone();
  }

  static Recording& log() {
    static Recording recording;
    return recording;
  }
};

// The last stage: keeps what reaches it.
class Keep : public vlq::MediaSink<std::shared_ptr<BlendedFrame<cv::Mat>>> {
 public:
  bool Init(vlq::MediaContext*) override { return true; }
  bool Filter(vlq::MediaContext*, const std::shared_ptr<BlendedFrame<cv::Mat>>& item) override {
    items.push_back(item);
    return true;
  }
  void Close(vlq::MediaContext*) override {}
  std::vector<std::shared_ptr<BlendedFrame<cv::Mat>>> items;
};

// A stream in a 1/90000 time base, owned by a format context.
struct Stream {
  Stream() {
    avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
    stream = avformat_new_stream(format, nullptr);
    stream->time_base = AVRational{1, 90000};
  }
  ~Stream() { avformat_free_context(format); }
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
};

std::shared_ptr<BlendFrame<cv::Mat>> frameSetAt(int64_t pts) {
  auto item = std::make_shared<BlendFrame<cv::Mat>>();
  item->decoded = std::make_shared<DecodedFrameSet>(6);
  item->converted = std::make_shared<FisheyeOrigin<cv::Mat>>(6);
  for (int i = 0; i < 6; ++i) {
    auto frame = vlq::NewAVFrame(16, 16, AV_PIX_FMT_YUV420P, 32);
    frame->pts = i == 0 ? pts : pts + 1000 * i;  // only lens 0's time counts
    item->decoded->addFrameAt(i, frame);
    item->converted->addFrameAt(i, cv::Mat(16, 16, CV_8UC3));
  }
  return item;
}

class BlendFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    RecordingBlender::log() = Recording();
    param.output.width = 64;
    param.output.height = 32;
    lens0.src_index = 0;
    lens0.input_stream = stream.stream;
    lens0.output_stream.codecpar.reset(avcodec_parameters_alloc(),
                                       [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    lens3.src_index = 3;
    lens3.input_stream = stream.stream;
  }

  std::shared_ptr<BlendFilter<cv::Mat, RecordingBlender>> makeFilter() {
    auto filter = std::make_shared<BlendFilter<cv::Mat, RecordingBlender>>(param);
    filter->next_filter_ = keep;
    return filter;
  }

  StitchParam param;
  Stream stream;
  vlq::MediaContext lens0, lens3;
  std::shared_ptr<Keep> keep = std::make_shared<Keep>();
};

TEST_F(BlendFilterTest, InitFixesTheEncodersFormatAndSize) {
  for (const bool hardware : {false, true}) {
    param.preference.encodeUseHardware = hardware;
    auto filter = makeFilter();
    ASSERT_TRUE(filter->Init(&lens0));
    EXPECT_EQ(lens0.output_stream.codecpar->format, hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P);
    EXPECT_EQ(lens0.output_stream.codecpar->width, 64);
    EXPECT_EQ(lens0.output_stream.codecpar->height, 32);
  }
}

TEST_F(BlendFilterTest, GyroClockStartsAtLensZerosFirstPacket) {
  // Samples every millisecond from 1.4 s to 1.7 s on the gyro clock.
  halvo_test::ScratchDir dir("blend-filter-gyro");
  gyro_test::GyroFileBuilder file;
  for (int i = 0; i <= 300; ++i) file.record2(1.4 + i * 0.001, 0, 0, 0.1, 0, 0, 1);
  const std::string path = dir.file("gyro.bin");
  halvo_test::writeFile(path, file.bytes());
  param.gyro.files = {path};
  param.gyro.version = 2;
  param.gyro.enable = true;
  param.gyro.timeOffset = 0.5;

  auto filter = makeFilter();
  ASSERT_TRUE(filter->Init(&lens0));
  // Lens 0 starts at 1 s; a later lens's notice must not move the clock.
  filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kFirstVideoTimestamp, 90000LL});
  filter->Notify(&lens3, vlq::MediaNotify{vlq::MediaNotify::kFirstVideoTimestamp, 450000LL});
  ASSERT_TRUE(filter->Filter(&lens0, frameSetAt(3003)));

  EXPECT_DOUBLE_EQ(filter->stabilizer->baseTime, 1.5);
  // pts 3003 is 33 ms: every sample up to 1.533 s has been fed.
  const auto next = filter->stabilizer->gyroManager->peekNext();
  ASSERT_TRUE(next);
  EXPECT_NEAR(next->timestamp, 1.534, 1e-9);
  EXPECT_EQ(RecordingBlender::log().rotations, 1);

  ASSERT_EQ(keep->items.size(), 1u);
  EXPECT_EQ(keep->items[0]->frame->pts, 3003);  // lens 0's, whatever the others hold
  EXPECT_EQ(keep->items[0]->frame->width, 64);
  EXPECT_EQ(keep->items[0]->frame->format, AV_PIX_FMT_YUV420P);
}

TEST_F(BlendFilterTest, StabilisationStartsAtTheFirstStitchedFrame) {
  // A turn of 2 rad/s about z from 0.9 s on the gyro clock. The first frame
  // set is not turned, wherever it lies after the clock's start (a trim that
  // starts between frames); a set 0.3 s later is.
  halvo_test::ScratchDir dir("blend-filter-first-frame");
  gyro_test::GyroFileBuilder file;
  for (int i = 0; i <= 1000; ++i) file.record2(0.9 + i * 0.001, 0, 0, 2.0, 0, 0, 1);
  const std::string path = dir.file("gyro.bin");
  halvo_test::writeFile(path, file.bytes());
  auto turn = [](const cv::Mat& rotation) {
    cv::Mat r;
    rotation.convertTo(r, CV_64F);
    return cv::norm(r - cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF);
  };
  for (int64_t first : {0, 3003, 6006}) {  // 0, 33 and 67 ms after the clock's start (1/90000)
    SCOPED_TRACE("first set at pts " + std::to_string(first));
    RecordingBlender::log() = Recording();
    param.gyro.files = {path};
    param.gyro.version = 2;
    param.gyro.enable = true;
    param.gyro.timeOffset = 0.0;
    auto filter = makeFilter();
    ASSERT_TRUE(filter->Init(&lens0));
    filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kFirstVideoTimestamp, 90000LL});
    ASSERT_TRUE(filter->Filter(&lens0, frameSetAt(first)));
    ASSERT_FALSE(RecordingBlender::log().lastRotation.empty());
    EXPECT_LT(turn(RecordingBlender::log().lastRotation), 0.01);
    ASSERT_TRUE(filter->Filter(&lens0, frameSetAt(first + 27000)));
    EXPECT_GT(turn(RecordingBlender::log().lastRotation), 0.2);
  }
}

TEST_F(BlendFilterTest, GyroOffStillSeeksButNeverRotates) {
  param.gyro.enable = false;
  auto filter = makeFilter();
  ASSERT_TRUE(filter->Init(&lens0));
  filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kFirstVideoTimestamp, 90000LL});
  ASSERT_TRUE(filter->Filter(&lens0, frameSetAt(0)));
  ASSERT_TRUE(filter->Filter(&lens0, frameSetAt(3003)));
  EXPECT_DOUBLE_EQ(filter->stabilizer->baseTime, 1.0);
  EXPECT_EQ(RecordingBlender::log().rotations, 0);
  EXPECT_EQ(RecordingBlender::log().inits, 1);
  EXPECT_EQ(RecordingBlender::log().blends, 2);
}

TEST_F(BlendFilterTest, ABlenderThatCannotStartOrBlendRefusesTheSet) {
  {
    RecordingBlender::log().initResult = false;
    auto filter = makeFilter();
    ASSERT_TRUE(filter->Init(&lens0));
    EXPECT_FALSE(filter->Filter(&lens0, frameSetAt(0)));
  }
  {
    RecordingBlender::log() = Recording();
    RecordingBlender::log().blendResult = false;
    auto filter = makeFilter();
    ASSERT_TRUE(filter->Init(&lens0));
    EXPECT_FALSE(filter->Filter(&lens0, frameSetAt(0)));
  }
  EXPECT_TRUE(keep->items.empty());
}

// The job's CPU blender is set up on a thread of its own from Init on: once,
// and a set-up that fails still refuses the first set; a filter that goes
// before its first frame waits for the set-up instead of leaving it running.
TEST_F(BlendFilterTest, ABlenderSetUpAheadIsSetUpOnceAndItsAnswerStillCounts) {
  for (const bool initResult : {true, false}) {
    SCOPED_TRACE(initResult);
    RecordingBlender::log() = Recording();
    RecordingBlender::log().initResult = initResult;
    auto filter = makeFilter();
    filter->setUpEarly = true;
    ASSERT_TRUE(filter->Init(&lens0));
    EXPECT_EQ(filter->Filter(&lens0, frameSetAt(0)), initResult);
    if (initResult) EXPECT_TRUE(filter->Filter(&lens0, frameSetAt(3003)));
    EXPECT_EQ(RecordingBlender::log().inits, 1);
    EXPECT_EQ(RecordingBlender::log().blends, initResult ? 2 : 0);
  }
  EXPECT_EQ(keep->items.size(), 2u);
  RecordingBlender::log() = Recording();
  {
    auto filter = makeFilter();
    filter->setUpEarly = true;
    ASSERT_TRUE(filter->Init(&lens0));
  }
  EXPECT_EQ(RecordingBlender::log().inits, 1);
}

TEST_F(BlendFilterTest, NoticesPassThroughAndAWrongTypeThrows) {
  auto filter = makeFilter();
  ASSERT_TRUE(filter->Init(&lens0));
  filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kEndOfStream, vlq::any()});
  filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kFirstAudioTimestamp, 5LL});
  EXPECT_EQ(filter->firstVideoTimestamp, 0);
  EXPECT_THROW(filter->Notify(&lens0, vlq::MediaNotify{vlq::MediaNotify::kFirstVideoTimestamp, 7}), std::bad_cast);
}

}  // namespace
