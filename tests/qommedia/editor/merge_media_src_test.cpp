/*
 * Checks that MergeMediaSrc plays two files as one: the right file starts when the left one has
 * ended, with its times moved on by the left file's length. Join builds the merged source with a
 * FileStage behind each file, and its Run takes it through a MediaPipe to a final callback. Hooks
 * in the stages let a test block, fail or measure at a chosen packet, on the thread of the file
 * concerned. The last tests use the merged source without a pipe, to control the order of Cancel,
 * Close and the end report or to leave out the listener.
 */
#include "editor/merge_media_src.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "editor/media_pipe.h"
#include "test_clips.h"

namespace {

using namespace std::chrono_literals;
using vlq::MediaSrc;
using vlq::test::LogCapture;
using Packet = std::shared_ptr<vlq::QOMPacket>;

// Video-only clips without B-frames: 2 s (the last packet at 1967 ms, so the
// file ends at 2000 ms) and 1 s.
const std::string& Clip(const std::string& name, const std::string& duration) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  // The lock is held while the tool runs, so a second caller waits for the finished file. The clip
  // is looked up by name alone: a later call with the same name and another duration gets the
  // first file.
  std::lock_guard<std::mutex> lock(mutex);
  auto& path = made[name];
  if (path.empty()) {
    path = vlq::test::ScratchPath(name);
    // Without B-frames (-bf 0) packets are stored in display order, so the decoding times that
    // FileStage records rise in step with the pictures.
    EXPECT_TRUE(vlq::test::RunFFmpegTool({"-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=96x64:rate=30:duration=" + duration, "-c:v", "libx264",
                                          "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", path}));
  }
  // Entries of a std::map do not move when others are added, so the returned reference stays
  // valid.
  return path;
}
const std::string& Left() { return Clip("merge_left.mp4", "2"); }
const std::string& Right() { return Clip("merge_right.mp4", "1"); }

// The sink of one file: packet times in ms, and what the test asks of each call.
class FileStage : public vlq::MediaSink<Packet> {
 public:
  bool Init(vlq::MediaContext*) override { return true; }
  void Notify(vlq::MediaContext*, const vlq::MediaNotify& notify) override {
    if (on_notify) on_notify(notify);
  }
  bool Filter(vlq::MediaContext* ctx, const Packet& pkt) override {
    // Converts to whole ms, rounded to the nearest: the 60th packet at 30 fps is due at 1966.7 ms
    // and is recorded as 1967.
    const long long ms = av_rescale_q(pkt->dts, ctx->input_stream->time_base, {1, 1000});
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(ms);
      count = times_.size();
    }
    // The hook runs after the lock is released, so it may sleep or call Times() without blocking
    // itself or the test thread. The packet is already recorded then, and count includes it.
    return on_packet ? on_packet(ctx, count) : true;
  }
  void Close(vlq::MediaContext*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }
  std::vector<long long> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  // Runs on the file's thread; its result is the Filter's.
  std::function<bool(vlq::MediaContext*, size_t count)> on_packet;
  std::function<void(const vlq::MediaNotify&)> on_notify;

 private:
  std::mutex mutex_;
  std::vector<long long> times_;
  int closes_ = 0;
};

enum class Ending { kNone, kEnd, kCancel, kError };

struct Join {
  std::shared_ptr<FileStage> left_stage = std::make_shared<FileStage>();
  std::shared_ptr<FileStage> right_stage = std::make_shared<FileStage>();
  std::shared_ptr<vlq::MergeMediaSrc> merge;

  Join() {
    // The files have no audio, so a video sink for each is enough.
    auto left = std::make_shared<vlq::FileMediaSrc>(Left());
    auto right = std::make_shared<vlq::FileMediaSrc>(Right());
    left->video_sink_ = left_stage;
    right->video_sink_ = right_stage;
    merge = std::make_shared<vlq::MergeMediaSrc>(left, right);
  }

  struct Outcome {
    Ending ending = Ending::kNone;
    int callbacks = 0;
    int error_code = 0;
    std::string log;
  };

  // Runs the join in a pipe; `during` runs on the test thread meanwhile.
  Outcome Run(const std::function<void(vlq::MediaPipe&)>& during = nullptr) {
    Outcome outcome;
    LogCapture log;
    auto pipe = std::make_shared<vlq::MediaPipe>();
    pipe->AddMediaSrc(merge);
    EXPECT_TRUE(pipe->Prepare());
    std::promise<void> finished;
    // Shared by the three callbacks. A second one would make set_value throw, since a promise
    // takes one value.
    auto finish = [&](Ending ending) {
      ++outcome.callbacks;
      outcome.ending = ending;
      finished.set_value();
    };
    pipe->on_end_ = [&] { finish(Ending::kEnd); };
    pipe->on_cancel_ = [&] { finish(Ending::kCancel); };
    pipe->on_error_ = [&](int code) {
      // Stored before finish, which wakes the test thread.
      outcome.error_code = code;
      finish(Ending::kError);
    };
    pipe->Run();
    if (during) during(*pipe);
    auto done = finished.get_future();
    const bool in_time = done.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the join never finished";
    // The callbacks use locals of this function, so after a timeout the join is cancelled and its
    // final callback awaited before returning.
    if (!in_time) pipe->Cancel();
    done.wait();
    pipe->Release();
    outcome.log = log.Text();
    return outcome;
  }
};

int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(MergeMediaSrc, RightFileContinuesAtTheLeftFilesEnd) {
  Join join;
  double progress_at_switch = -1;
  // Reads the progress at the right file's first packet, the moment the join has just switched
  // over.
  join.right_stage->on_packet = [&](vlq::MediaContext*, size_t count) {
    if (count == 1) progress_at_switch = join.merge->progress();
    return true;
  };
  const auto outcome = join.Run();
  EXPECT_EQ(outcome.ending, Ending::kEnd);
  EXPECT_EQ(outcome.callbacks, 1);
  // The line break is part of the needle, so a longer number that begins with 2000 does not match.
  EXPECT_EQ(Count(outcome.log, "start right src:2000\n"), 1) << outcome.log;

  const auto left = join.left_stage->Times();
  const auto right = join.right_stage->Times();
  // 2 s and 1 s at 30 fps give 60 and 30 packets. The right file's last packet is at 967 ms of its
  // own time, so it comes out at 2000 + 967 = 2967.
  ASSERT_EQ(left.size(), 60u);
  ASSERT_EQ(right.size(), 30u);
  EXPECT_EQ(left.front(), 0);
  EXPECT_LT(left.back(), 2000);
  EXPECT_EQ(right.front(), 2000);
  EXPECT_NEAR(right.back(), 2967, 1);
  // The left file counts for the first half; the right one has not moved yet.
  EXPECT_GE(progress_at_switch, 0.45);
  EXPECT_LE(progress_at_switch, 0.5);
  EXPECT_DOUBLE_EQ(join.merge->progress(), 1.0);
  EXPECT_EQ(join.left_stage->Closes(), 1);
  EXPECT_EQ(join.right_stage->Closes(), 1);
}

TEST(MergeMediaSrc, CancelWhileTheLeftPlaysTouchesOnlyTheLeft) {
  Join join;
  std::promise<void> playing;
  join.left_stage->on_packet = [&](vlq::MediaContext*, size_t count) {
    // Compares with == because the promise can be set once. The sleep after it stretches 60
    // packets to at least 300 ms, so the cancel arrives while the left file is still playing.
    if (count == 5) playing.set_value();
    std::this_thread::sleep_for(5ms);
    return true;
  };
  const auto outcome = join.Run([&](vlq::MediaPipe& pipe) {
    playing.get_future().wait();
    pipe.Cancel();
  });
  EXPECT_EQ(outcome.ending, Ending::kCancel);
  EXPECT_EQ(outcome.callbacks, 1);
  EXPECT_LT(join.left_stage->Times().size(), 60u);
  EXPECT_TRUE(join.right_stage->Times().empty());
  EXPECT_EQ(Count(outcome.log, "start right src:"), 0);
  EXPECT_EQ(Count(outcome.log, "file_media_src:" + Left() + " closed"), 1);
  // A right file that was never started is not closed either, and its stage hears nothing.
  EXPECT_EQ(Count(outcome.log, "file_media_src:" + Right() + " closed"), 0);
  EXPECT_EQ(join.right_stage->Closes(), 0);
}

TEST(MergeMediaSrc, LeftFailureIsReportedOnceWithItsCodeAndTheRightNeverStarts) {
  Join join;
  join.left_stage->on_packet = [](vlq::MediaContext* ctx, size_t count) {
    if (count < 10) return true;
    // The status must be set before returning false, since it is the code that the join later
    // reports. Packets 1 to 9 pass and the tenth fails.
    ctx->status = vlq::MediaContext::kEncoderError;
    return false;
  };
  const auto outcome = join.Run();
  EXPECT_EQ(outcome.ending, Ending::kError);
  EXPECT_EQ(outcome.callbacks, 1);
  EXPECT_EQ(outcome.error_code, vlq::MediaContext::kEncoderError);
  EXPECT_EQ(join.merge->error_code(), vlq::MediaContext::kEncoderError);
  // The stage records a packet before its hook runs, so the refused tenth one is counted.
  EXPECT_EQ(join.left_stage->Times().size(), 10u);
  EXPECT_TRUE(join.right_stage->Times().empty());
  EXPECT_EQ(Count(outcome.log, "start right src:"), 0);
}

// Both files with B-frames (pictures decoded two frames ahead) and AAC
// priming: the right file's first picture follows the left file's last one by
// a frame, and neither stream's decoding times go back at the join.
TEST(MergeMediaSrc, PicturesAndSoundContinueAcrossTheJoin) {
  struct Seen {
    bool video;
    double dts, pts;  // ms
  };
  class Timeline : public vlq::MediaSink<Packet> {
   public:
    bool Init(vlq::MediaContext*) override { return true; }
    bool Filter(vlq::MediaContext* ctx, const Packet& pkt) override {
      // Milliseconds per tick, kept as a fraction: an AAC packet of 1024 samples at 48000 Hz lasts
      // 21.33 ms, and whole numbers would blur the small gaps compared below.
      const double unit = av_q2d(ctx->input_stream->time_base) * 1000.0;
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({pkt->media_type == AVMEDIA_TYPE_VIDEO, pkt->dts * unit, pkt->pts * unit});
      return true;
    }
    void Close(vlq::MediaContext*) override {}
    std::mutex mutex;
    std::vector<Seen> seen;
  };
  auto left_line = std::make_shared<Timeline>();
  auto right_line = std::make_shared<Timeline>();
  auto left = std::make_shared<vlq::FileMediaSrc>(vlq::test::H264AacMp4());
  auto right = std::make_shared<vlq::FileMediaSrc>(vlq::test::H264AacMp4());
  // One sink takes both streams of a file, so packets are told apart by their media type.
  left->video_sink_ = left->audio_sink_ = left_line;
  right->video_sink_ = right->audio_sink_ = right_line;
  Join join;
  // Replaces the merged source that Join built from the video-only clips; Run is used as it is.
  join.merge = std::make_shared<vlq::MergeMediaSrc>(left, right);
  ASSERT_EQ(join.Run().ending, Ending::kEnd);

  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "audio");
    // The start values lie far outside the real times, so a stream that delivers no packets fails
    // the checks below instead of passing them.
    double last_left_dts = -1e9, last_left_pts = -1e9, first_right_dts = 1e9, first_right_pts = 1e9;
    double first_left_pts = 1e9;
    for (const auto& s : left_line->seen) {
      if (s.video != video) continue;
      first_left_pts = std::min(first_left_pts, s.pts);
      EXPECT_GT(s.dts, last_left_dts);
      last_left_dts = s.dts;
      // With B-frames the last packet in decoding order need not be the last one shown, so the
      // largest time is kept.
      last_left_pts = std::max(last_left_pts, s.pts);
    }
    // Starts from the left file's last decoding time, so the right file's first packet is already
    // checked across the join.
    double previous = last_left_dts;
    for (const auto& s : right_line->seen) {
      if (s.video != video) continue;
      EXPECT_GT(s.dts, previous);
      previous = s.dts;
      first_right_dts = std::min(first_right_dts, s.dts);
      first_right_pts = std::min(first_right_pts, s.pts);
    }
    // The joined file starts with the left file's first picture and sound.
    EXPECT_NEAR(first_left_pts, 0, 1);
    EXPECT_GT(first_right_dts, last_left_dts);
    // One frame (33 ms) or one AAC packet (21 ms) apart, give or take rounding.
    EXPECT_GT(first_right_pts - last_left_pts, 0);
    // The limits are 66.8 ms for video and 42.8 ms for audio. A normal step of 33.3 or 21.3 ms
    // fits well inside, while a gap of zero or less would mean that the two files overlap.
    EXPECT_LE(first_right_pts - last_left_pts, video ? 2 * 33.4 : 2 * 21.4);
  }
}

// The left file's end report and a cancel-then-close cross: the report is held
// inside the left file's end step until Close has begun.
TEST(MergeMediaSrc, CloseReturnsWhenACancelCrossesTheLeftEnd) {
  Join join;
  // at_end tells the test that the left file has reached its end step, and go_on lets that step
  // continue.
  std::promise<void> at_end, go_on;
  auto go_on_future = go_on.get_future().share();
  join.left_stage->on_notify = [&](const vlq::MediaNotify& notify) {
    if (notify.type != vlq::MediaNotify::kEndOfStream) return;
    at_end.set_value();
    // Blocks the left file's thread here, so its end report cannot go out yet.
    go_on_future.wait();
  };
  std::mutex mutex;
  std::vector<MediaSrc::MediaSrcState> reports;
  join.merge->state_callback_ = [&](MediaSrc::MediaSrcState state, const vlq::any&) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(state);
  };
  LogCapture log;
  ASSERT_TRUE(join.merge->Prepare());
  join.merge->Start(0);
  ASSERT_EQ(at_end.get_future().wait_for(30s), std::future_status::ready);
  // The cancel is given while the end report is still held back, so the report later meets a join
  // that is already cancelled.
  join.merge->Cancel();
  // Close runs on another thread because this one must still release the held step; a Close that
  // waits for the left file would otherwise never return.
  auto closed = std::async(std::launch::async, [&] { join.merge->Close(); });
  // Gives Close time to begin before the end step goes on.
  std::this_thread::sleep_for(100ms);
  go_on.set_value();
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "Close blocked";
  closed.get();
  EXPECT_TRUE(join.right_stage->Times().empty());
  EXPECT_EQ(Count(log.Text(), "start right src:"), 0);
  std::lock_guard<std::mutex> lock(mutex);
  // Once cancelled, the join must neither start the right file nor report an end; a cancel report
  // is allowed.
  for (auto state : reports) EXPECT_NE(state, MediaSrc::kMediaSrcEnded);
}

TEST(MergeMediaSrc, ReportsWithoutAListenerAreDropped) {
  // No state callback is set on the merged source, and no pipe sets one.
  Join join;
  std::promise<void> right_ended;
  join.right_stage->on_notify = [&](const vlq::MediaNotify& notify) {
    if (notify.type == vlq::MediaNotify::kEndOfStream) right_ended.set_value();
  };
  LogCapture log;
  ASSERT_TRUE(join.merge->Prepare());
  join.merge->Start(0);
  ASSERT_EQ(right_ended.get_future().wait_for(30s), std::future_status::ready);
  join.merge->Close();
  // The switch to the right file does not depend on an outside listener: its packets arrive in
  // full, and a single report is dropped.
  EXPECT_EQ(join.right_stage->Times().size(), 30u);
  EXPECT_EQ(log.Count("dropped, nobody listens"), 1);
}

TEST(MergeMediaSrc, PrepareFailsWhenEitherFileDoesNotOpen) {
  // Swaps the unreadable file from one side to the other, since either failure must make the whole
  // Prepare fail.
  for (bool bad_left : {true, false}) {
    SCOPED_TRACE(bad_left ? "bad left" : "bad right");
    auto left = std::make_shared<vlq::FileMediaSrc>(bad_left ? vlq::test::GarbageMp4() : Left());
    auto right = std::make_shared<vlq::FileMediaSrc>(bad_left ? Right() : vlq::test::GarbageMp4());
    auto right_stage = std::make_shared<FileStage>();
    right->video_sink_ = right_stage;
    LogCapture log;
    vlq::MergeMediaSrc merge(left, right);
    EXPECT_FALSE(merge.Prepare());
    // The right file is not even opened after a left failure.
    EXPECT_EQ(log.Count(Right() + " cannot be opened"), 0);
  }
}

}  // namespace
