// The video stitcher in process: a sink that fails mid-run fails the group
// and leaves nothing at the destination, groups are taken in turn, key
// frames come at least every two seconds and every 60 frames, and the frames
// handed to the encoder keep their bytes.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "ImageDigest.h"
#include "VideoJobSupport.h"
#include "editor/filter/mux_sink.h"
#include "editor/filter/queue_filter.h"
#include "model/StitchParam.h"
#include "stitcher/VideoStitcher.h"
#include "TestFixtures.h"

namespace {

namespace fs = std::filesystem;

StitchParam paramsFor(const halvo_test::ScratchDir& dir, const video_test::VideoJob& job) {
  const std::string xml = dir.file("job.xml");
  halvo_test::writeFile(xml, job.xml());
  StitchParam param;
  EXPECT_TRUE(param.parseXml(xml));
  param.detectVideoInfo();
  return param;
}

TEST(VideoStitcher, ASinkThatFailsMidRunFailsTheGroupAndLeavesNoFile) {
  // 12 frames: the writes fail after the third packet, with frames still to come
  // (the group runs to its end either way, so longer clips only cost time).
  const std::string clips = video_test::clipFolder(12);
  halvo_test::ScratchDir dir("video-sink-failure");
  const auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
  StitchParam param = paramsFor(dir, job);

  VideoStitcher stitcher;
  ASSERT_TRUE(stitcher.initWithParam(param));
  auto sink = stitcher.muxSink();
  ASSERT_TRUE(sink);
  auto run = std::async(std::launch::async, [&] { return stitcher.stitch(); });
  // Let frames reach the file, then make every later write fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (sink->VideoPacketsWritten() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(sink->VideoPacketsWritten(), 3);
  sink->Interrupt();
  EXPECT_EQ(run.get(), -1);
  EXPECT_FALSE(stitcher.cancelled());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".mp4") << "left behind: " << entry.path();
  }
}

TEST(VideoStitcher, EachInitTakesTheNextGroupAndItsOwnOutput) {
  // Which group and file each init takes does not depend on length or size.
  const std::string clips = video_test::clipFolder(6);
  halvo_test::ScratchDir dir("video-groups");
  auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
  job.width = 256;
  job.height = 128;
  StitchParam param = paramsFor(dir, job);
  // Two groups of the same clips, as the job driver hands them over.
  param.input.groups.push_back(param.input.groups[0]);

  VideoStitcher stitcher;
  for (int g = 0; g < 2; ++g) {
    param.output.dst = dir.file("pano_" + std::to_string(g) + ".mp4");
    ASSERT_TRUE(stitcher.initWithParam(param));
    EXPECT_EQ(stitcher.stitch(), 0);
    EXPECT_TRUE(fs::exists(param.output.dst));
  }
  // A third init has no group left.
  EXPECT_FALSE(stitcher.initWithParam(param));
}

// The fixture's six-frame clips re-encoded at `rate` frames a second (x264
// without B-frames, so the rate is exact), made once per build.
std::string clipsAt(int rate) {
  const std::string source = video_test::clipFolder(6);
  const std::string name =
      halvo_test::fixtureName("video/clips6-rate", {source, std::to_string(rate)}, ".d");
  return halvo_test::sharedFixture(name, [&](const std::string& path) {
    fs::create_directories(path);
    for (int i = 0; i < 6; ++i) {
      const std::string lens = "/lens_" + std::to_string(i) + ".mp4";
      if (!halvo_test::runToolQuietly(
              "ffmpeg", {"-nostdin", "-v", "error", "-y", "-r", std::to_string(rate), "-i",
                         source + lens, "-frames:v", "6", "-an", "-c:v", "libx264", "-bf", "0",
                         "-pix_fmt", "yuv420p", path + lens})) {
        return false;
      }
    }
    return true;
  });
}

// The key frame interval x264 was given, from the settings it writes into
// the stream ("... keyint=60 ..."); -1 when there is none.
int encodedKeyInterval(const std::string& path) {
  const std::string bytes = halvo_test::readFile(path);
  const size_t at = bytes.find(" keyint=");
  if (at == std::string::npos) return -1;
  return std::atoi(bytes.c_str() + at + 8);
}

// One flag per video packet: whether it is a key frame.
std::vector<bool> keyFrames(const halvo_test::ScratchDir& dir, const std::string& path) {
  const auto probe = halvo_test::runProcess(
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of",
                  "csv=p=0", path},
      dir.file("flags.txt"));
  std::vector<bool> flags;
  std::istringstream lines(probe.output);
  std::string line;
  while (std::getline(lines, line)) flags.push_back(!line.empty() && line[0] == 'K');
  return flags;
}

TEST(VideoStitcher, KeyFramesEveryTwoSecondsAndAtMostEvery60Frames) {
  const struct {
    int rate;
    int interval;
  } rows[] = {{2, 4}, {50, 60}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    const std::string clips = clipsAt(row.rate);
    ASSERT_FALSE(clips.empty());
    halvo_test::ScratchDir dir("video-gop");
    auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
    job.width = 256;
    job.height = 128;
    StitchParam param = paramsFor(dir, job);
    VideoStitcher stitcher;
    ASSERT_TRUE(stitcher.initWithParam(param));
    ASSERT_EQ(stitcher.stitch(), 0);
    EXPECT_EQ(encodedKeyInterval(job.dst), row.interval);
    const std::vector<bool> keys = keyFrames(dir, job.dst);
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_TRUE(keys[0]);
    // Two seconds at 2 frames a second: frame 4 starts the second GOP.
    if (row.interval < 6) EXPECT_TRUE(keys[row.interval]);
  }
}

// Passes frames on to the encoder and digests each one's format, size,
// timestamp and picture bytes (every plane, row by row).
class FrameDigestTap : public vlq::MediaFilter<std::shared_ptr<AVFrame>, std::shared_ptr<AVFrame>> {
 public:
  bool Init(vlq::MediaContext* ctx) override { return next_filter_->Init(ctx); }
  bool Filter(vlq::MediaContext* ctx, const std::shared_ptr<AVFrame>& frame) override {
    if (frame) {
      const int header[4] = {frame->format, frame->width, frame->height, static_cast<int>(frame->pts)};
      digest = mix(reinterpret_cast<const unsigned char*>(header), sizeof header, digest);
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      for (int plane = 0; desc && plane < 4 && frame->data[plane]; ++plane) {
        const int rowBytes = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format), frame->width, plane);
        const int rows = plane == 0 || plane == 3 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        for (int y = 0; y < rows; ++y) digest = mix(frame->data[plane] + y * frame->linesize[plane], rowBytes, digest);
      }
      ++frames;
    }
    return next_filter_->Filter(ctx, frame);
  }
  void Close(vlq::MediaContext* ctx) override { next_filter_->Close(ctx); }

  uint64_t digest = 1469598103934665603ull;
  int frames = 0;

 private:
  static uint64_t mix(const unsigned char* p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
    return h;
  }
};

// Every frame that reaches the encoder, mono and stereo, as the plain build
// made them: decoding, synchronisation, conversion, blending and conversion
// back may get faster, never different. (The encoder's own output is left
// out: it is the encoder's, and changes with its settings and version.)
TEST(VideoStitcher, FramesReachingTheEncoderKeepTheirBytes) {
  const std::string clips = video_test::clipFolder(6);
  uint64_t inputs = 1469598103934665603ull;
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = halvo_test::readFile(clips + "/lens_" + std::to_string(i) + ".mp4");
    inputs = halvo_test::imageDigest(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), inputs);
  }
  ASSERT_EQ(halvo_test::hexDigest(inputs), "5e5caa58de111420") << "the test clips changed";

  // Small panoramas: the road is the same at any size.
  struct Case {
    std::string mode;
    int height;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"pano", 256, "92a0617eeb6c4e14"},
      {"stereo_top_left", 512, "7c5d2837ed3c3622"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    halvo_test::ScratchDir dir("video-digest-" + c.mode);
    auto job = video_test::jobOn(clips, dir.file("pano.mp4"));
    job.mode = c.mode;
    job.width = 512;
    job.height = c.height;
    StitchParam param = paramsFor(dir, job);
    VideoStitcher stitcher;
    ASSERT_TRUE(stitcher.initWithParam(param));
    auto queue = stitcher.encodeQueue();
    ASSERT_TRUE(queue);
    auto tap = std::make_shared<FrameDigestTap>();
    tap->next_filter_ = queue->next_filter_;
    queue->next_filter_ = tap;
    ASSERT_EQ(stitcher.stitch(), 0);
    EXPECT_EQ(tap->frames, 6);
    EXPECT_EQ(halvo_test::hexDigest(tap->digest), c.digest);
  }
}

}  // namespace
