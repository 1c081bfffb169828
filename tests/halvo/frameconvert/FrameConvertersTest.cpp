// Frames to BGR images and back on the CPU, checked against OpenCV's own
// colour conversion of the same pixels.

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "av_toolbox/frame_util.h"
#include "media/frame_converters.h"
#include "support/TestSupport.h"

namespace {

// Has to stay above 4, since the failure test leaves slot 3 empty and puts its odd frame in slot
// 4.
constexpr int kLenses = 6;

// Records what reaches the stage behind a filter.
template <typename T>
class Recorder : public vlq::MediaSource<T> {
 public:
  bool Init(vlq::MediaContext* ctx) override {
    calls.push_back("Init");
    return true;
  }
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override {
    // The type goes into the text as a number: kFirstVideoTimestamp is recorded as Notify1 and
    // kEndOfStream as Notify0.
    calls.push_back("Notify" + std::to_string(notify.type));
  }
  bool Filter(vlq::MediaContext* ctx, const T& item) override {
    // Items are kept apart from `calls`, so the order checks see control calls only. The stored
    // shared pointer keeps the item alive after the filter has returned.
    items.push_back(item);
    return true;
  }
  void Close(vlq::MediaContext* ctx) override { calls.push_back("Close"); }
  void Cancel(vlq::MediaContext* ctx) override { calls.push_back("Cancel"); }

  std::vector<std::string> calls;
  std::vector<T> items;
};

using OutFilter = AVFrameTransformOutFilter<cv::Mat>;
using InFilter = AVFrameTransformInFilter<cv::Mat>;
using OutRecorder = Recorder<std::shared_ptr<BlendFrame<cv::Mat>>>;
using InRecorder = Recorder<std::shared_ptr<AVFrame>>;

// A smooth BGR picture, different per `seed`: no edges, so the chroma
// resampling of swscale and OpenCV agree closely and any shear shows.
cv::Mat Gradient(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The product is formed before the division, as x / width alone would be 0 in integers. Blue
      // and green run from 40 to below 200; red starts at 30 + 20 * seed and spans 80, so seed 5
      // gives 130 to below 210 and still fits a byte.
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(40 + 160 * x / width),
                                            static_cast<uint8_t>(40 + 160 * y / height),
                                            static_cast<uint8_t>(30 + 20 * seed + 80 * (x + y) / (width + height)));
    }
  }
  return image;
}

// A YUV 4:2:0 frame (planar or NV12) holding OpenCV's I420 form of `bgr`, and
// the BGR picture OpenCV makes back from that I420.
std::shared_ptr<AVFrame> YuvFrame(const cv::Mat& bgr, AVPixelFormat format, cv::Mat* expected) {
  // Both have to be even, since 4:2:0 stores one chroma sample for every 2 x 2 pixels.
  const int w = bgr.cols, h = bgr.rows;
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  // Made from the I420 picture and not from `bgr`, so that the chroma detail lost in subsampling
  // is missing on both sides of a later comparison.
  cv::cvtColor(i420, *expected, cv::COLOR_YUV2BGR_I420);
  const uint8_t* y = i420.ptr();
  // The three planes lie back to back without padding. For 100 x 50 pixels, U starts at byte 5000
  // and V 50 * 25 = 1250 bytes later, at 6250.
  const uint8_t* u = y + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  auto frame = vlq::NewAVFrame(w, h, format, 32);
  // Copied row by row because the frame's linesize may be larger than w; one copy of the whole
  // plane would shear the picture.
  for (int r = 0; r < h; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], y + r * w, w);
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      if (format == AV_PIX_FMT_NV12) {
        // NV12 keeps both chroma planes in data[1] as byte pairs, U first and V second.
        frame->data[1][r * frame->linesize[1] + 2 * c] = u[r * (w / 2) + c];
        frame->data[1][r * frame->linesize[1] + 2 * c + 1] = v[r * (w / 2) + c];
      } else {
        frame->data[1][r * frame->linesize[1] + c] = u[r * (w / 2) + c];
        frame->data[2][r * frame->linesize[2] + c] = v[r * (w / 2) + c];
      }
    }
  }
  return frame;
}

std::shared_ptr<AVFrame> PackedFrame(const cv::Mat& bgr, AVPixelFormat format) {
  auto frame = vlq::NewAVFrame(bgr.cols, bgr.rows, format, 32);
  cv::Mat rows = bgr;
  if (format == AV_PIX_FMT_RGB24) {
    // Copying a cv::Mat shares its pixels. Without a new, empty one, cvtColor would find a buffer
    // of the right size and type and write the swapped channels into the caller's picture.
    rows = cv::Mat();
    cv::cvtColor(bgr, rows, cv::COLOR_BGR2RGB);
  }
  for (int r = 0; r < bgr.rows; ++r) std::memcpy(frame->data[0] + r * frame->linesize[0], rows.ptr(r), bgr.cols * 3);
  return frame;
}

double MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  // absdiff throws on images of different shape; a huge difference instead makes the caller's
  // check fail in the ordinary way.
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  double max = 0;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  // minMaxLoc takes one channel only, so the image is viewed as one channel with three times the
  // columns. The result is the worst difference in any channel.
  cv::minMaxLoc(diff.reshape(1), nullptr, &max);
  return max;
}

// One plane of a frame as an image of `cols` x `rows` bytes.
cv::Mat Plane(const AVFrame& frame, int plane, int cols, int rows) {
  // The inner cv::Mat only points into the frame and uses its linesize as row step; clone() gives
  // the result pixels of its own.
  return cv::Mat(rows, cols, CV_8UC1, frame.data[plane], frame.linesize[plane]).clone();
}

int CountInfo(const std::string& output, const std::string& prefix) {
  int count = 0;
  // rfind with position 0 can match only at the very start of the text, and the comparison adds 1
  // or 0.
  for (const auto& text : halvo_test::logTexts(output, "INFO")) count += text.rfind(prefix, 0) == 0;
  return count;
}

}  // namespace

TEST(FrameConversion, DecodedSetsBecomeBgrImagesThroughOneScaler) {
  for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    auto filter = std::make_shared<OutFilter>(std::make_shared<AVFrameConverter<cv::Mat>>());
    auto stage = std::make_shared<OutRecorder>();
    filter->next_filter_ = stage;
    // 100 columns: rows of the BGR frames are padded to 320 bytes.
    auto set = std::make_shared<DecodedFrameSet>(kLenses);
    // Sized up front, so each lens can write its expected picture straight into its slot through
    // the pointer given to YuvFrame.
    std::vector<cv::Mat> expected(kLenses);
    for (int i = 0; i < kLenses; ++i) set->addFrameAt(i, YuvFrame(Gradient(100, 50, i), format, &expected[i]));

    vlq::MediaContext ctx;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(filter->Filter(&ctx, set));
    const std::string output = testing::internal::GetCapturedStdout();
    // Six frames of one size and format must share a single scaler; a line per lens would mean it
    // is rebuilt for each frame.
    EXPECT_EQ(CountInfo(output, "create scaler:"), 1) << output;
    EXPECT_TRUE(halvo_test::logTexts(output, "ERROR").empty());

    ASSERT_EQ(stage->items.size(), 1u);
    const auto& item = stage->items[0];
    // The very same decoded set has to travel on beside the converted images, not a copy of it.
    EXPECT_EQ(item->decoded, set);
    ASSERT_EQ(item->converted->frames.size(), static_cast<size_t>(kLenses));
    for (int i = 0; i < kLenses; ++i) {
      const cv::Mat image = item->converted->getFrameAt(i);
      ASSERT_EQ(image.type(), CV_8UC3);
      ASSERT_EQ(image.size(), cv::Size(100, 50));
      // Four levels allow for the two libraries' rounding and chroma resampling. An image from a
      // neighbouring lens would still fail, as its red is about 20 levels off.
      EXPECT_LE(MaxDiff(image, expected[i]), 4) << "lens " << i;
    }
  }
}

TEST(FrameConversion, PackedFramesAreCopiedWithoutAScaler) {
  const cv::Mat picture = Gradient(1000, 500, 2);
  for (AVPixelFormat format : {AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    auto frame = PackedFrame(picture, format);
    ASSERT_GT(frame->linesize[0], 1000 * 3);  // padded rows: a shear would show
    AVFrameConverter<cv::Mat> converter;
    testing::internal::CaptureStdout();
    const cv::Mat image = converter.convert(frame);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountInfo(output, "get scaler"), 0);
    // Copying bytes or swapping red and blue loses nothing, so the match must be exact, unlike in
    // the YUV tests.
    EXPECT_EQ(MaxDiff(image, picture), 0);
  }
}

TEST(FrameConversion, AWideYuvFrameConvertsWithoutShear) {
  cv::Mat expected;
  // If padding were read as pixels, every row would begin further off than the one above, and the
  // error would grow down the picture far beyond the tolerance.
  auto frame = YuvFrame(Gradient(1000, 500, 1), AV_PIX_FMT_YUV420P, &expected);
  AVFrameConverter<cv::Mat> converter;
  testing::internal::CaptureStdout();
  const cv::Mat image = converter.convert(frame);
  testing::internal::GetCapturedStdout();
  EXPECT_LE(MaxDiff(image, expected), 4);
}

TEST(FrameConversion, PanoramaBecomesANewFrameShapedLikeTheTemplate) {
  struct Case {
    AVPixelFormat format;
    int width, height;
  };
  // One format with three separate planes and one with interleaved chroma, each at a different
  // size.
  for (const Case& c : {Case{AV_PIX_FMT_YUV420P, 1000, 500}, Case{AV_PIX_FMT_NV12, 100, 50}}) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.format));
    auto filter = std::make_shared<InFilter>(std::make_shared<AVFrameInConverter<cv::Mat>>());
    auto stage = std::make_shared<InRecorder>();
    filter->next_filter_ = stage;
    auto blended = std::make_shared<BlendedFrame<cv::Mat>>();
    // The template's pixels are not filled in here; what counts is its format, size and times.
    blended->frame = vlq::NewAVFrame(c.width, c.height, c.format, 32);
    // Two different values, so that mixing up the two times would show.
    blended->frame->pts = 123456;
    blended->frame->pkt_dts = 123000;
    blended->panorama = Gradient(c.width, c.height, 4);

    vlq::MediaContext ctx;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(filter->Filter(&ctx, blended));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(stage->items.size(), 1u);
    const auto& out = stage->items[0];
    // Stops the test here on a null frame, which the checks below would dereference.
    ASSERT_TRUE(out);
    EXPECT_NE(out, blended->frame);
    EXPECT_EQ(out->format, c.format);
    EXPECT_EQ(out->width, c.width);
    EXPECT_EQ(out->height, c.height);
    EXPECT_EQ(out->pts, 123456);
    EXPECT_EQ(out->pkt_dts, 123000);

    cv::Mat i420;
    cv::cvtColor(blended->panorama, i420, cv::COLOR_BGR2YUV_I420);
    const int w = c.width, h = c.height;
    const cv::Mat y = i420.rowRange(0, h);
    // ptr(h) is the first byte after the luma rows. At 1000 x 500, U is 250 rows of 500 bytes, and
    // V begins 125000 bytes after it. These headers own no pixels, so `i420` must outlive them.
    const cv::Mat u = cv::Mat(h / 2, w / 2, CV_8UC1, i420.ptr(h));
    const cv::Mat v = cv::Mat(h / 2, w / 2, CV_8UC1, i420.ptr(h) + (w / 2) * (h / 2));
    EXPECT_LE(MaxDiff(Plane(*out, 0, w, h), y), 2);
    if (c.format == AV_PIX_FMT_NV12) {
      std::vector<cv::Mat> uv;
      // Viewed as two-channel pixels with the frame's own row step, the chroma plane splits into U
      // at index 0 and V at index 1.
      cv::split(cv::Mat(h / 2, w / 2, CV_8UC2, out->data[1], out->linesize[1]), uv);
      EXPECT_LE(MaxDiff(uv[0], u), 2);
      EXPECT_LE(MaxDiff(uv[1], v), 2);
    } else {
      EXPECT_LE(MaxDiff(Plane(*out, 1, w / 2, h / 2), u), 2);
      EXPECT_LE(MaxDiff(Plane(*out, 2, w / 2, h / 2), v), 2);
    }
  }
}

TEST(FrameConversion, FailuresAreRefusedWithAnErrorAndGoNoFurther) {
  // A frame with a format but no picture: swscale cannot read or write it.
  auto hardwareFrame = [](AVPixelFormat format) {
    auto frame = vlq::NewAVFrame();
    frame->format = format;
    frame->width = 64;
    frame->height = 32;
    return frame;
  };
  cv::Mat unused;
  auto goodFrame = YuvFrame(Gradient(64, 32, 0), AV_PIX_FMT_YUV420P, &unused);

  struct OutCase {
    std::string name;
    int empty_slot;
    std::shared_ptr<AVFrame> odd_frame;
  };
  // An empty_slot of -1 matches no index, so those cases fill all six slots and differ only in the
  // odd frame.
  const OutCase out_cases[] = {
      {"a slot without a frame", 3, nullptr},
      {"a pixel buffer that cannot be copied", -1, hardwareFrame(AV_PIX_FMT_VIDEOTOOLBOX)},
      {"a format swscale cannot read", -1, hardwareFrame(AV_PIX_FMT_CUDA)},
  };
  for (const auto& c : out_cases) {
    SCOPED_TRACE(c.name);
    // A new filter and converter for each case, so no state is carried over from the one before.
    auto filter = std::make_shared<OutFilter>(std::make_shared<AVFrameConverter<cv::Mat>>());
    auto stage = std::make_shared<OutRecorder>();
    filter->next_filter_ = stage;
    auto set = std::make_shared<DecodedFrameSet>(kLenses);
    for (int i = 0; i < kLenses; ++i) {
      if (i == c.empty_slot) continue;
      // The odd frame comes after four good ones, so the conversion can fail with part of the set
      // done; even then nothing may reach the next stage. The good frame is shared by all the
      // other slots.
      set->addFrameAt(i, i == 4 && c.odd_frame ? c.odd_frame : goodFrame);
    }
    vlq::MediaContext ctx;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter->Filter(&ctx, set));
    EXPECT_FALSE(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR").empty());
    EXPECT_TRUE(stage->items.empty());
  }

  struct InCase {
    std::string name;
    std::shared_ptr<AVFrame> frame;
    cv::Mat panorama;
  };
  // Each case breaks one thing. cv::Mat takes rows first, so the single-channel panorama does have
  // the template's size of 64 x 32, and only its type is wrong.
  const InCase in_cases[] = {
      {"no template frame", nullptr, Gradient(64, 32, 0)},
      {"a panorama of another size", vlq::NewAVFrame(64, 32, AV_PIX_FMT_YUV420P, 32), Gradient(64, 30, 0)},
      {"a panorama that is not BGR", vlq::NewAVFrame(64, 32, AV_PIX_FMT_YUV420P, 32), cv::Mat(32, 64, CV_8UC1)},
      {"a format swscale cannot write", hardwareFrame(AV_PIX_FMT_VIDEOTOOLBOX), Gradient(64, 32, 0)},
  };
  for (const auto& c : in_cases) {
    SCOPED_TRACE(c.name);
    auto filter = std::make_shared<InFilter>(std::make_shared<AVFrameInConverter<cv::Mat>>());
    auto stage = std::make_shared<InRecorder>();
    filter->next_filter_ = stage;
    auto blended = std::make_shared<BlendedFrame<cv::Mat>>();
    blended->frame = c.frame;
    blended->panorama = c.panorama;
    vlq::MediaContext ctx;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter->Filter(&ctx, blended));
    EXPECT_FALSE(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR").empty());
    EXPECT_TRUE(stage->items.empty());
  }
}

TEST(FrameConversion, StartNoticesCancelAndCloseReachTheNextStageInOrder) {
  auto out = std::make_shared<OutFilter>(std::make_shared<AVFrameConverter<cv::Mat>>());
  auto in = std::make_shared<InFilter>(std::make_shared<AVFrameInConverter<cv::Mat>>());
  auto out_stage = std::make_shared<OutRecorder>();
  auto in_stage = std::make_shared<InRecorder>();
  out->next_filter_ = out_stage;
  in->next_filter_ = in_stage;
  vlq::MediaContext ctx;
  const vlq::MediaNotify first{vlq::MediaNotify::kFirstVideoTimestamp, 0LL};
  const vlq::MediaNotify end{vlq::MediaNotify::kEndOfStream, {}};
  // One list serves both filters: a call that is dropped, passed on twice or held back until a
  // later one would change it.
  const std::vector<std::string> expected = {"Init", "Notify1", "Notify0", "Cancel", "Close"};

  EXPECT_TRUE(out->Init(&ctx));
  out->Notify(&ctx, first);
  out->Notify(&ctx, end);
  out->Cancel(&ctx);
  out->Close(&ctx);
  EXPECT_EQ(out_stage->calls, expected);

  EXPECT_TRUE(in->Init(&ctx));
  in->Notify(&ctx, first);
  in->Notify(&ctx, end);
  in->Cancel(&ctx);
  in->Close(&ctx);
  EXPECT_EQ(in_stage->calls, expected);
}
