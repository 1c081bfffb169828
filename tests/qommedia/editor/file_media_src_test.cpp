/*
 * Runs FileMediaSrc on real clips and checks the pictures, times, call order and log lines that
 * come out. SourceRig builds a chain of source, decoder and recorder; its Run drives the source
 * through a MediaPipe to a final callback, after which the test reads the recorder. DirectRun
 * leaves the pipe out and calls Prepare, Start and Close itself, to see the packets and the
 * reported end time. The pipe and the source work on other threads, so a run is awaited before its
 * results are compared.
 */
#include "editor/file_media_src.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "editor/filter/decode_filter.h"
#include "editor/filter/queue_filter.h"
#include "editor/media_pipe.h"
#include "stage_recorders.h"
#include "test_clips.h"

namespace {

using namespace std::chrono_literals;
using vlq::test::FrameRecorder;
using vlq::test::LogCapture;
using vlq::test::PacketRecorder;

enum class Ending { kNone, kEnd, kCancel, kError };

// One file source in a pipe, run to its end; the outcome and the log.
struct PipeRun {
  Ending ending = Ending::kNone;
  int error_code = 0;
  std::string log;
};

// The chain is linked back to front: the decoder feeds the recorder and the source feeds the
// decoder. A test that needs another stage in between relinks decode->next_filter_ before it calls
// Run.
struct SourceRig {
  std::shared_ptr<vlq::FileMediaSrc> src;
  std::shared_ptr<vlq::DecodeFilter> decode;
  std::shared_ptr<FrameRecorder> frames = std::make_shared<FrameRecorder>();

  explicit SourceRig(const std::string& path, bool hardware = false, int threads = -1) {
    src = std::make_shared<vlq::FileMediaSrc>(path);
    decode = std::make_shared<vlq::DecodeFilter>(hardware, true, threads);
    decode->next_filter_ = frames;
    src->video_sink_ = decode;
  }

  // Times stay in the order the recorder got the pictures and are not sorted, so a check for
  // rising values also checks the delivery order.
  std::vector<int64_t> Pts() {
    std::vector<int64_t> pts;
    for (auto& f : frames->Items()) pts.push_back(f->pts);
    return pts;
  }

  // `during` runs on the test thread while the pipe runs.
  PipeRun Run(const std::function<void(vlq::MediaPipe&)>& during = nullptr) {
    PipeRun run;
    // Capturing starts before Prepare so that lines logged while the file is opened are in the
    // text too.
    LogCapture log;
    auto pipe = std::make_shared<vlq::MediaPipe>();
    pipe->AddMediaSrc(src);
    EXPECT_TRUE(pipe->Prepare());
    // The three callbacks share this promise. A second callback would make set_value throw, so a
    // run that settles twice cannot pass unnoticed.
    std::promise<void> finished;
    pipe->on_end_ = [&] {
      run.ending = Ending::kEnd;
      finished.set_value();
    };
    pipe->on_cancel_ = [&] {
      run.ending = Ending::kCancel;
      finished.set_value();
    };
    pipe->on_error_ = [&](int code) {
      run.ending = Ending::kError;
      // The code is stored before set_value, which lets the test thread go on and read it.
      run.error_code = code;
      finished.set_value();
    };
    pipe->Run();
    if (during) during(*pipe);
    auto done = finished.get_future();
    const bool in_time = done.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the pipe never finished";
    // The callbacks hold references to locals of this function, so it must not return while one
    // may still come. After a timeout the cancel asks for a final callback, and the wait below
    // stays until it has run.
    if (!in_time) pipe->Cancel();
    done.wait();
    // Release runs on a helper thread so that a blocked one is reported after 20 s.
    auto released = std::async(std::launch::async, [&] { pipe->Release(); });
    EXPECT_EQ(released.wait_for(20s), std::future_status::ready) << "Release blocked";
    released.wait();
    // The text is taken after Release, so it includes what the stages log while they close.
    run.log = log.Text();
    return run;
  }
};

bool StrictlyIncreasing(const std::vector<int64_t>& values) {
  // Looks for a neighbouring pair that does not rise. Equal times count as a failure, and a list
  // of none or one passes.
  return std::adjacent_find(values.begin(), values.end(), [](int64_t a, int64_t b) { return a >= b; }) ==
         values.end();
}

TEST(FileMediaSrc, DecodesEveryPictureThenEndsThenCloses) {
  // Software with FFmpeg's threads, four threads, and the hardware path (which
  // falls back to software decoding here) give the same pictures.
  struct Case {
    bool hardware;
    int threads;
  } cases[] = {{false, -1}, {false, 4}, {true, -1}};
  // Filled by the first case; the later cases must give exactly the same times.
  std::vector<int64_t> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "hardware " << c.hardware << " threads " << c.threads);
    SourceRig rig(vlq::test::H264AacMp4(), c.hardware, c.threads);
    PipeRun run = rig.Run();
    EXPECT_EQ(run.ending, Ending::kEnd);
    const auto pts = rig.Pts();
    // 2 s at 30 fps make 60 pictures.
    EXPECT_EQ(pts.size(), 60u);
    EXPECT_TRUE(StrictlyIncreasing(pts));
    if (reference.empty()) reference = pts;
    EXPECT_EQ(pts, reference);

    // The whole call order is fixed here: init and one notice come before the first picture,
    // another notice follows the 60th, and close is last.
    std::vector<std::string> expected = {"init", "notify1"};
    expected.insert(expected.end(), 60, "item");
    expected.push_back("notify0");
    expected.push_back("close");
    EXPECT_EQ(rig.frames->Calls(), expected);
    EXPECT_NE(run.log.find(vlq::test::H264AacMp4() + " on end."), std::string::npos);
    // 1000 ms / 30 is 33.3, logged as 33.
    EXPECT_NE(run.log.find("estimate video frame duration:33"), std::string::npos);
    EXPECT_EQ(rig.src->progress(), 1.0);
    // Equal pictures alone would not show that the hardware path was tried, so the log must name
    // both the failed start and the decoder used instead.
    if (c.hardware) {
      EXPECT_NE(run.log.find("videotoolbox init err:"), std::string::npos);
      EXPECT_NE(run.log.find("use h264 decode."), std::string::npos);
    }
  }
}

// Compares plane 0 alone, taking one byte per pixel. Rows are compared one by one because linesize
// may be larger than the width, and the padding bytes may differ.
bool SamePicture(const AVFrame& a, const AVFrame& b) {
  if (a.width != b.width || a.height != b.height || a.format != b.format) return false;
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.data[0] + y * a.linesize[0], b.data[0] + y * b.linesize[0], a.width) != 0) return false;
  }
  return true;
}

TEST(FileMediaSrc, TrimmedRangesGiveThePicturesOfTheirTimes) {
  // The pictures of [start, end), whichever the key frames (all intra, or
  // every 15 frames with B-frames), are those the untrimmed clip decodes at
  // those times, with times counted from the start. The first-timestamp
  // notice (the gyro clock's base) plus a picture's time is its clip time.
  struct Case {
    const char* name;
    const std::string& clip;
    // At 30 fps, 1100 ms is picture 33, which leaves 60 - 33 = 27 up to the end. From 950 ms the
    // first picture is number 29 at about 967 ms, and number 36 at 1200 ms is already outside,
    // which leaves 7. The end is exclusive, so 500 ms keeps pictures 0 to 14.
    long long start_ms, end_ms;
    size_t first, count;  // of the untrimmed clip's pictures
  } cases[] = {
      {"all intra", vlq::test::H264IntraMp4(), 1000, 2000, 30, 30},
      {"key frame at 1000 ms", vlq::test::H264AacMp4(), 1100, 2000, 33, 27},
      {"just before a key frame's picture", vlq::test::H264AacMp4(), 950, 1200, 29, 7},
      {"ends inside the clip", vlq::test::H264AacMp4(), 0, 500, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untrimmed run supplies the expected pictures and times for this case.
    SourceRig whole(c.clip);
    EXPECT_EQ(whole.Run().ending, Ending::kEnd);
    const auto all = whole.frames->Items();
    // Guards the all[c.first + i] lookups in the loop below.
    ASSERT_GE(all.size(), c.first + c.count);
    SourceRig rig(c.clip);
    rig.src->set_trim_range(c.start_ms, c.end_ms);
    EXPECT_EQ(rig.Run().ending, Ending::kEnd);
    const auto frames = rig.frames->Items();
    ASSERT_EQ(frames.size(), c.count);
    EXPECT_TRUE(StrictlyIncreasing(rig.Pts()));
    const AVRational tb = rig.src->video_stream()->time_base;
    const auto wholeBase = whole.frames->FirstVideoTimestamps();
    const auto base = rig.frames->FirstVideoTimestamps();
    ASSERT_EQ(wholeBase.size(), 1u);
    ASSERT_EQ(base.size(), 1u);
    // The notice carries the trim start itself, in stream units, and not the time of the first
    // picture kept. With a start of 950 ms the first picture therefore comes about 17 ms after it.
    EXPECT_EQ(base[0], av_rescale_q(c.start_ms, {1, 1000}, tb));
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(SamePicture(*frames[i], *all[c.first + i])) << "picture " << i;
      EXPECT_EQ(frames[i]->pts + base[0], all[c.first + i]->pts + wholeBase[0]) << "picture " << i;
      // The same relation without the notices. Subtracting all[0]->pts keeps it true when the
      // untrimmed clip's first picture is not at 0.
      EXPECT_EQ(frames[i]->pts, all[c.first + i]->pts - all[0]->pts - av_rescale_q(c.start_ms, {1, 1000}, tb))
          << "picture " << i;
    }
  }
}

TEST(FileMediaSrc, TrimToTheVideoLengthKeepsEveryVideoFrameWithAudioRouted) {
  // The probe trims an untrimmed group to its video length (2000 ms). Here
  // each fragment's audio is read before its video, so audio packets past the
  // end arrive while the last video frames are still to come.
  SourceRig rig(vlq::test::H264AacFragmentedMp4());
  auto audio = std::make_shared<PacketRecorder>();
  rig.src->audio_sink_ = audio;
  rig.src->set_trim_range(0, 2000);
  EXPECT_EQ(rig.Run().ending, Ending::kEnd);
  EXPECT_EQ(rig.frames->Items().size(), 60u);
  EXPECT_FALSE(audio->Items().empty());
  // The audio sink is closed once as well, although its packets passed the end before the video's
  // did.
  EXPECT_EQ(audio->Closes(), 1);
}

// Runs a source outside a pipe with packet recorders on both streams.
struct DirectRun {
  std::shared_ptr<PacketRecorder> video = std::make_shared<PacketRecorder>();
  std::shared_ptr<PacketRecorder> audio = std::make_shared<PacketRecorder>();
  long long end_ms = 0;
  AVRational video_tb{0, 1}, audio_tb{0, 1};

  // Prepares, starts, waits for the end report and closes, all within the constructor, so a
  // finished object holds complete packet lists.
  explicit DirectRun(long long start_ms) {
    auto src = std::make_shared<vlq::FileMediaSrc>(vlq::test::H264AacMp4());
    src->video_sink_ = video;
    src->audio_sink_ = audio;
    std::promise<long long> ended;
    src->state_callback_ = [&](vlq::MediaSrc::MediaSrcState state, const vlq::any& data) {
      if (state == vlq::MediaSrc::kMediaSrcEnded) ended.set_value(data.as<long long>());
    };
    EXPECT_TRUE(src->Prepare());
    // The streams are read after Prepare has succeeded, and the time bases are copied because src
    // is gone when the constructor returns.
    video_tb = src->video_stream()->time_base;
    audio_tb = src->audio_stream()->time_base;
    src->Start(start_ms);
    auto result = ended.get_future();
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    end_ms = result.get();
    src->Close();
  }
};

TEST(FileMediaSrc, StartTimeShiftsEveryTimestampAndTheEnd) {
  DirectRun plain(0);
  DirectRun shifted(60000);
  EXPECT_EQ(shifted.end_ms, plain.end_ms + 60000);
  // The clip lasts 2 s, so its end must lie near 2000 ms; this rules out two runs that agree on a
  // far too early end.
  EXPECT_GT(plain.end_ms, 1900);
  struct Stream {
    const char* name;
    PacketRecorder* plain;
    PacketRecorder* shifted;
    AVRational tb;
  } streams[] = {{"video", plain.video.get(), shifted.video.get(), plain.video_tb},
                 {"audio", plain.audio.get(), shifted.audio.get(), plain.audio_tb}};
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    const auto a = s.plain->Items();
    const auto b = s.shifted->Items();
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // The shift is converted to the stream's own units: in a time base of 1/48000, 60000 ms would
    // be 2880000.
    const int64_t offset = av_rescale_q(60000, AVRational{1, 1000}, s.tb);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(b[i]->dts, a[i]->dts + offset);
      EXPECT_EQ(b[i]->pts, a[i]->pts + offset);
    }
  }
  // Both streams start at 0, whichever came first.
  EXPECT_GE(plain.video->Items().front()->dts, 0);
  EXPECT_GE(plain.audio->Items().front()->dts, 0);
}

TEST(FileMediaSrc, CancelMidRunStopsThePicturesAndJoinsEveryThread) {
  SourceRig rig(vlq::test::H264AacMp4());
  auto queue = std::make_shared<vlq::QueueFilter<std::shared_ptr<AVFrame>>>();
  queue->max_size_ = 3;
  queue->next_filter_ = rig.frames;
  // Replaces the direct link to the recorder, so the pictures now pass through the queue.
  rig.decode->next_filter_ = queue;
  // At 30 ms for each picture, 60 would take 1.8 s, so a cancel after the first one lands well
  // inside the run.
  rig.frames->delay = 30ms;
  PipeRun run = rig.Run([&](vlq::MediaPipe& pipe) {
    ASSERT_TRUE(rig.frames->WaitItems(1));
    pipe.Cancel();
  });
  EXPECT_EQ(run.ending, Ending::kCancel);
  // On a cancel the queue must drop what it holds; this line in the log would mean it had passed
  // the rest on.
  EXPECT_EQ(run.log.find("QueueFilter flush buffer."), std::string::npos);
  EXPECT_EQ(rig.frames->AfterCancel(), 0);
  EXPECT_LT(rig.frames->Items().size(), 60u);
  EXPECT_EQ(rig.frames->Closes(), 1);
}

TEST(FileMediaSrc, CloseBeforeStartAndASecondCloseReturnAtOnce) {
  SourceRig rig(vlq::test::H264AacMp4());
  ASSERT_TRUE(rig.src->Prepare());
  // Both calls run on a helper thread, so a Close that waits for work that never started shows up
  // as a timeout.
  auto closed = std::async(std::launch::async, [&] {
    rig.src->Close();
    rig.src->Close();
  });
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  // The second Close must not reach the sink again.
  EXPECT_EQ(rig.frames->Closes(), 1);
  rig.src->Start(0);  // closed: nothing starts
  EXPECT_TRUE(rig.frames->Items().empty());
}

TEST(FileMediaSrc, PrepareFailuresNameTheProblem) {
  {
    const std::string missing = "/nonexistent/halvo/missing_clip.mp4";
    SourceRig rig(missing);
    LogCapture log;
    EXPECT_FALSE(rig.src->Prepare());
    const std::string text = log.Text();
    EXPECT_NE(text.find("[ERROR "), std::string::npos);
    EXPECT_NE(text.find(missing), std::string::npos) << text;
  }
}

TEST(FileMediaSrc, ScrambledMediaDataEndsThePipe) {
  SourceRig rig(vlq::test::ScrambledH264Mp4());
  PipeRun run = rig.Run();
  // Damaged data may end the run either way, but a cancel would mean Run had to step in after 60
  // s.
  EXPECT_TRUE(run.ending == Ending::kEnd || run.ending == Ending::kError);
  if (run.ending == Ending::kError) {
    EXPECT_NE(run.log.find("[ERROR "), std::string::npos);
    EXPECT_NE(run.log.find(vlq::test::ScrambledH264Mp4()), std::string::npos);
  }
  EXPECT_EQ(rig.frames->Closes(), 1);
}

}  // namespace
