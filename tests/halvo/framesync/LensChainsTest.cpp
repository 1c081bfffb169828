// Six real lens chains (file source, decoder, this filter) on short clips with
// B-frames, run by a media pipe: one set per frame of the shortest clip.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "editor/file_media_src.h"
#include "editor/filter/decode_filter.h"
#include "editor/media_pipe.h"
#include "media/framesyncfilter.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using SetPtr = std::shared_ptr<DecodedFrameSet>;

// Sizes the filter, the path list and the row of times read out of each set. As a loop index the
// value itself stands for the short clip, so `Clips` makes seven files.
constexpr int kLenses = 6;

// Six 1 s clips of 30 frames (a different hue per lens) and one of 20 frames,
// made once by a single ffmpeg run.
class Clips {
 public:
  static Clips& Get() {
    // Built on the first call, so ffmpeg runs once and later callers share the same files.
    static Clips clips;
    return clips;
  }
  std::string Lens(int i) const { return dir_.file("lens" + std::to_string(i) + ".mp4"); }
  std::string Short() const { return dir_.file("short.mp4"); }
  bool made() const { return made_; }

 private:
  Clips() : dir_("framesync-clips") {
    // All outputs share this one generated input. Options are appended in front of each path
    // because ffmpeg applies them to the next output named.
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=96x64:rate=30:duration=1"};
    // Up to two B-frames in a row make decoding order differ from display order. A keyframe comes
    // at least every 15 frames, so a 30-frame clip has two or more.
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "15"};
    for (int i = 0; i <= kLenses; ++i) {
      // Lens 1 is turned by 60 degrees and lens 5 by 300. The short clip gets 360, which is lens
      // 0's hue again.
      args.insert(args.end(), {"-map", "0:v", "-vf", "hue=h=" + std::to_string(60 * i)});
      if (i == kLenses) args.insert(args.end(), {"-frames:v", "20"});
      args.insert(args.end(), h264.begin(), h264.end());
      args.push_back(i == kLenses ? Short() : Lens(i));
    }
    made_ = halvo_test::runTool("ffmpeg", args);
  }
  halvo_test::ScratchDir dir_;
  bool made_ = false;
};

// The stage behind the filter: checks each set as it arrives.
class SetChecker : public vlq::MediaSource<SetPtr> {
 public:
  bool Init(vlq::MediaContext* ctx) override { return true; }
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override {}
  bool Filter(vlq::MediaContext* ctx, const SetPtr& set) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> pts;
    // -1 stands for a lens that is unfilled or has a null frame, so a gap shows up later as a time
    // that fails the comparison instead of crashing here.
    for (int i = 0; i < kLenses; ++i) pts.push_back(set->filled[i] && set->frames[i] ? set->frames[i]->pts : -1);
    sets_.push_back(pts);
    return true;
  }
  void Close(vlq::MediaContext* ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }
  std::vector<std::vector<int64_t>> sets() {
    // The copy is made under the lock, so the caller can walk the result without holding it.
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_;
  }
  int closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int64_t>> sets_;
  int closes_ = 0;
};

// Builds the lens chains as the video stitcher does and runs them to the end.
std::shared_ptr<SetChecker> RunChains(const std::vector<std::string>& paths) {
  auto sync = std::make_shared<FrameSyncFilter>(kLenses);
  // A fixed lens keeps the filter from choosing the shortest stream itself, as it does when given
  // -1.
  sync->setTimeBaseLens(0);
  auto checker = std::make_shared<SetChecker>();
  sync->next_filter_ = checker;
  auto pipe = std::make_shared<vlq::MediaPipe>();
  for (const auto& path : paths) {
    auto src = std::make_shared<vlq::FileMediaSrc>(path);
    auto decode = std::make_shared<vlq::DecodeFilter>(false, true, -1);
    // Every decoder feeds the same filter object, which is what lets it gather frames across the
    // lenses.
    decode->next_filter_ = sync;
    src->video_sink_ = decode;
    pipe->AddMediaSrc(src);
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(pipe->Prepare());
  std::promise<bool> finished;
  pipe->on_end_ = [&] { finished.set_value(true); };
  pipe->on_cancel_ = [&] { finished.set_value(false); };
  pipe->on_error_ = [&](int) { finished.set_value(false); };
  pipe->Run();
  // Taking the future after `Run` loses nothing: a promise keeps a value that a callback has
  // already set.
  auto done = finished.get_future();
  const bool in_time = done.wait_for(120s) == std::future_status::ready;
  // `done.get()` below waits without a limit, so after a timeout it relies on this cancel to bring
  // a callback; `on_cancel_` then yields false.
  if (!in_time) pipe->Cancel();
  EXPECT_TRUE(done.get()) << "the pipe did not end normally";
  EXPECT_TRUE(in_time) << "the pipe never finished";
  pipe->Release();
  testing::internal::GetCapturedStdout();
  return checker;
}

void ExpectSetsInStep(const std::vector<std::vector<int64_t>>& sets) {
  // Starting at -1 accepts a first time of 0 but rejects a missing lens 0, which is recorded as
  // -1. An empty list passes, so callers check the number of sets themselves.
  int64_t last = -1;
  for (size_t s = 0; s < sets.size(); ++s) {
    for (int i = 1; i < kLenses; ++i) EXPECT_EQ(sets[s][i], sets[s][0]) << "set " << s << " lens " << i;
    EXPECT_GT(sets[s][0], last) << "set " << s;
    last = sets[s][0];
  }
}

}  // namespace

TEST(FrameSyncLensChains, OneSetPerFrameOfTheShortestClip) {
  Clips& clips = Clips::Get();
  ASSERT_TRUE(clips.made()) << "ffmpeg could not make the clips";
  std::vector<std::string> paths;
  for (int i = 0; i < kLenses; ++i) paths.push_back(clips.Lens(i));

  {
    SCOPED_TRACE("six equal clips");
    auto checker = RunChains(paths);
    const auto sets = checker->sets();
    EXPECT_EQ(sets.size(), 30u);
    ExpectSetsInStep(sets);
    // Six chains feed the filter, yet the stage behind it must see a single close. `RunChains`
    // builds a new checker each time, so the count starts from zero in each run.
    EXPECT_EQ(checker->closes(), 1);
  }
  {
    SCOPED_TRACE("lens 3 ten frames shorter");
    // Only this slot changes. The other five clips still have 30 frames, so 20 sets show that the
    // shortest clip ends the output.
    paths[3] = clips.Short();
    auto checker = RunChains(paths);
    const auto sets = checker->sets();
    EXPECT_EQ(sets.size(), 20u);
    ExpectSetsInStep(sets);
    EXPECT_EQ(checker->closes(), 1);
  }
}
