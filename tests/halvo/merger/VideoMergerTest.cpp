// Joins of small group files through the merger: order and times of the
// joined packets, which files stay on disk after a success, a cancel, a bad
// input, a failing output and a shortfall of space.

#include <algorithm>
#include "stitcher/VideoMerger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "MergeProbe.h"
#include "MessageReceiver.h"
#include "model/StitchParam.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Packet = std::shared_ptr<vlq::QOMPacket>;

// The merger listens on standard input: give it an empty, closed pipe.
class ClosedStdin : public testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (pipe(fds) != 0) return;
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
  }
};
const auto* const kClosedStdin = testing::AddGlobalTestEnvironment(new ClosedStdin);

// 1 s group-like files made once: 96x64 30 fps H.264 with AAC audio, each a
// different picture; "b" keeps its video in a 1/90000 time base, the others
// in 1/15360.
class Groups {
 public:
  static Groups& get() {
    static Groups groups;
    return groups;
  }
  std::string master(const std::string& name) const { return dir_.file(name + ".mp4"); }
  bool made() const { return made_; }

 private:
  Groups() : dir_("merger-groups") {
    made_ = make("a", "testsrc", {}) && make("b", "smptebars", {"-video_track_timescale", "90000"}) &&
            make("c", "rgbtestsrc", {});
  }
  bool make(const std::string& name, const std::string& source, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     source + "=size=96x64:rate=30:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264",
                                     "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(master(name));
    return halvo_test::runTool("ffmpeg", args);
  }
  halvo_test::ScratchDir dir_;
  bool made_ = false;
};

// A job folder with copies of the named group files as pano_0.mp4, pano_1.mp4, ...
struct Job {
  halvo_test::ScratchDir dir{"merger-job"};
  std::vector<std::string> files;
  std::string dst = dir.file("pano.mp4");

  explicit Job(const std::vector<std::string>& groups) {
    for (size_t i = 0; i < groups.size(); ++i) {
      files.push_back(dir.file("pano_" + std::to_string(i) + ".mp4"));
      fs::copy_file(Groups::get().master(groups[i]), files.back());
    }
  }
  std::vector<std::string> present() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  StitchParam param(int mode = vlq::halvo::kPano) const {
    StitchParam p;
    p.output.dst = dst;
    p.blend.mode = static_cast<vlq::halvo::StitchingMode>(mode);
    return p;
  }
};

struct MergeRun {
  int32_t result = 99;
  std::string out;  // standard output: log and progress
  std::string err;
};

MergeRun runMerge(VideoMerger& merger) {
  MergeRun run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.result = merger.Merge();
  run.err = testing::internal::GetCapturedStderr();
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<double> progressValues(const std::string& out) {
  std::vector<double> values;
  for (const auto& line : halvo_test::plainLines(out)) {
    if (line.rfind("progress ", 0) == 0) values.push_back(std::stod(line.substr(9)));
  }
  return values;
}

// Passes packets to the file sink; `onPacket` (on a file's thread) may stop
// the flow by answering false.
class Tap : public VideoMerger::PacketStage {
 public:
  explicit Tap(std::shared_ptr<VideoMerger::PacketStage> sink) : sink_(std::move(sink)) {}
  bool Init(vlq::MediaContext* ctx) override { return sink_->Init(ctx); }
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override { sink_->Notify(ctx, notify); }
  bool Filter(vlq::MediaContext* ctx, const Packet& pkt) override {
    if (onPacket && !onPacket(ctx, ++packets_)) return false;
    return sink_->Filter(ctx, pkt);
  }
  void Close(vlq::MediaContext* ctx) override { sink_->Close(ctx); }
  void Cancel(vlq::MediaContext* ctx) override { sink_->Cancel(ctx); }

  std::function<bool(vlq::MediaContext*, int count)> onPacket;

 private:
  std::shared_ptr<VideoMerger::PacketStage> sink_;
  int packets_ = 0;
};

void installTap(VideoMerger& merger, std::function<bool(vlq::MediaContext*, int)> onPacket) {
  merger.wrapSink = [onPacket](const std::shared_ptr<VideoMerger::PacketStage>& sink) {
    auto tap = std::make_shared<Tap>(sink);
    tap->onPacket = onPacket;
    return tap;
  };
}

// The times logged by the merge source as it starts each right file.
std::vector<long long> startTimes(const std::string& out) {
  std::vector<long long> times;
  for (const auto& text : halvo_test::logTexts(out, "INFO")) {
    if (text.rfind("start right src:", 0) == 0) times.push_back(std::stoll(text.substr(16)));
  }
  return times;
}

class VideoMergerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Groups::get().made()) << "ffmpeg could not make the group files"; }
};

TEST_F(VideoMergerTest, PrepareRefusesTooFewFilesAndAnUnknownContainer) {
  Job job({"a", "b"});
  VideoMerger merger;
  testing::internal::CaptureStdout();
  EXPECT_EQ(merger.Prepare({job.files[0]}, job.param()), -1);
  StitchParam odd = job.param();
  odd.output.dst = job.dir.file("pano.notaformat");
  EXPECT_EQ(merger.Prepare(job.files, odd), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "pano.notaformat: its name matches no container format"), 1) << out;
  EXPECT_EQ(merger.Prepare(job.files, job.param()), 0);
}

TEST_F(VideoMergerTest, ThreeGroupsJoinInOrderThroughATemporaryFile) {
  Job job({"a", "b", "c"});
  // The join's own temporary file is never a file that was there.
  const std::string mine = job.dir.file("panotemp_1.mp4");
  halvo_test::writeFile(mine, "the user's");
  std::vector<uint64_t> before;
  for (const auto& file : job.files) {
    const auto sums = merge_test::lumaChecksums(file);
    before.insert(before.end(), sums.begin(), sums.end());
  }
  const auto inputAudio = merge_test::probe(job.files[0]).audioPackets + merge_test::probe(job.files[1]).audioPackets +
                          merge_test::probe(job.files[2]).audioPackets;
  VideoMerger merger;
  std::vector<std::string> queried;
  merger.spaceQuery = [&](const std::string& folder, uintmax_t& available) {
    queried.push_back(folder);
    available = UINTMAX_MAX;
    return true;
  };
  ASSERT_EQ(merger.Prepare(job.files, job.param(vlq::halvo::kStereoTopLeft)), 0);
  const MergeRun run = runMerge(merger);
  ASSERT_EQ(run.result, 0) << run.out;

  EXPECT_EQ(job.present(), (std::vector<std::string>{"pano.mp4", "panotemp_1.mp4"}));
  EXPECT_EQ(halvo_test::readFile(mine), "the user's");
  EXPECT_EQ(queried, std::vector<std::string>(2, job.dir.path()));
  EXPECT_EQ(count(run.err, "remove files1: Success\n"), 2) << run.err;
  EXPECT_EQ(count(run.err, "remove files2: Success\n"), 2) << run.err;
  // Each right file starts at the end of its left one (logged: the later of
  // its audio and its video end; its pictures start where the left's last
  // picture ends, below).
  const auto starts = startTimes(run.out);
  ASSERT_EQ(starts.size(), 2u) << run.out;
  EXPECT_GE(starts[0], 1000);
  EXPECT_LT(starts[0], 1100);
  EXPECT_GE(starts[1], starts[0] + 1000);
  EXPECT_LT(starts[1], starts[0] + 1100);
  EXPECT_EQ(count(run.out, "pipe run over..."), 2);

  // Packets copied unchanged, in group order, at increasing times.
  const auto joined = merge_test::probe(job.dst);
  ASSERT_TRUE(joined.opened);
  EXPECT_TRUE(merge_test::lumaChecksums(job.dst) == before) << "pictures differ from the groups' in order or content";
  ASSERT_EQ(joined.videoDts.size(), 90u);
  for (size_t i = 1; i < joined.videoDts.size(); ++i) {
    EXPECT_GT(joined.videoDts[i], joined.videoDts[i - 1]) << "packet " << i;
    EXPECT_LE(joined.videoDts[i] - joined.videoDts[i - 1], 2 * joined.frameSeconds + 1e-6) << "packet " << i;
  }
  // The pictures follow each other a frame period apart, also across the
  // joins, though each group's sound runs on past its last picture.
  auto shown = joined.videoPts;
  std::sort(shown.begin(), shown.end());
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_NEAR(shown[i] - shown[i - 1], joined.frameSeconds, 1e-3) << "picture " << i;
  }
  // The sound: every group's, without its priming and without the audio frame
  // of a right file that would overlap its left file's sound.
  EXPECT_LE(joined.audioPackets, inputAudio);
  EXPECT_GE(joined.audioPackets, inputAudio - 5);
  for (size_t i = 1; i < joined.audioPts.size(); ++i) {
    EXPECT_GE(joined.audioPts[i], joined.audioEnds[i - 1] - 1e-6) << "audio packet " << i;
  }
  EXPECT_TRUE(joined.spherical);
  EXPECT_EQ(joined.stereoType, AV_STEREO3D_TOPBOTTOM);

  // Five steps: the joins fill [0.6, 0.8] and [0.8, 1].
  const auto progress = progressValues(run.out);
  ASSERT_GE(progress.size(), 2u);
  // The first line belongs to the first join (0.6 to 0.8); on a loaded machine
  // it may come when that join is already under way.
  EXPECT_GE(progress.front(), 0.6 - 1e-6);
  EXPECT_LT(progress.front(), 0.8);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), 1.0);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double v) { return v >= 0.8; }));
}

TEST_F(VideoMergerTest, CancelledJoinKeepsItsInputsAndAValidPartialOutput) {
  Job job({"a", "b"});
  VideoMerger merger;
  // The host's "cancel" arrives while the left file is being copied.
  std::atomic<bool> sent{false};
  installTap(merger, [&](vlq::MediaContext*, int count) {
    if (count == 10 && !sent.exchange(true)) {
      for (int i = 0; i < 500 && !MessageReceiver::receiving(); ++i) std::this_thread::sleep_for(10ms);
      MessageReceiver::dispatchWord("cancel");
    }
    if (sent) std::this_thread::sleep_for(5ms);
    return true;
  });
  ASSERT_EQ(merger.Prepare(job.files, job.param()), 0);
  const MergeRun run = runMerge(merger);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(count(run.out, "pipe run canceled..."), 1) << run.out;
  EXPECT_EQ(count(run.err, "remove files"), 0) << run.err;
  EXPECT_EQ(job.present(), (std::vector<std::string>{"pano.mp4", "pano_0.mp4", "pano_1.mp4"}));
  const auto partial = merge_test::probe(job.dst);
  ASSERT_TRUE(partial.opened) << "the partial output is not a readable MP4";
  EXPECT_GE(partial.videoDts.size() + partial.audioPackets, 9u);
  EXPECT_LT(partial.videoDts.size(), 60u);
  EXPECT_EQ(partial.stereoType, AV_STEREO3D_2D);
}

TEST_F(VideoMergerTest, FailedJoinKeepsItsInputsAndRemovesItsOutput) {
  struct Case {
    const char* name;
    bool garbageRight;
    bool failSink;
  } cases[] = {{"a second file that is no video", true, false}, {"the output refuses a packet", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job({"a", "b"});
    if (c.garbageRight) halvo_test::writeFile(job.files[1], std::string(4096, '\x5a'));
    VideoMerger merger;
    if (c.failSink) installTap(merger, [](vlq::MediaContext*, int count) { return count < 20; });
    ASSERT_EQ(merger.Prepare(job.files, job.param()), 0);
    const MergeRun run = runMerge(merger);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(count(run.err, "remove files"), 0) << run.err;
    EXPECT_EQ(job.present(), (std::vector<std::string>{"pano_0.mp4", "pano_1.mp4"}));
    const auto errors = halvo_test::logTexts(run.out, "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find("into " + job.dst) != std::string::npos;
    })) << run.out;
    if (c.failSink) EXPECT_EQ(count(run.out, "pipe run error..."), 1);
  }
}

TEST_F(VideoMergerTest, JoinRunsOnlyWhenTheInputsFitIntoTheFreeSpace) {
  struct Case {
    const char* name;
    int64_t spare;  // available minus the inputs' sizes
    bool readable;
    int32_t result;
  } cases[] = {{"one byte short", -1, true, -1}, {"space unreadable", 0, false, -1}, {"exactly enough", 0, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job({"a", "b"});
    const uintmax_t sum = fs::file_size(job.files[0]) + fs::file_size(job.files[1]);
    VideoMerger merger;
    merger.spaceQuery = [&](const std::string&, uintmax_t& available) {
      available = sum + c.spare;
      return c.readable;
    };
    ASSERT_EQ(merger.Prepare(job.files, job.param()), 0);
    const MergeRun run = runMerge(merger);
    EXPECT_EQ(run.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(job.present(), std::vector<std::string>{"pano.mp4"});
      continue;
    }
    EXPECT_EQ(job.present(), (std::vector<std::string>{"pano_0.mp4", "pano_1.mp4"}));
    const auto errors = halvo_test::logTexts(run.out, "ERROR");
    ASSERT_FALSE(errors.empty()) << run.out;
    if (c.readable) {
      EXPECT_NE(errors.front().find(std::to_string(sum - 1) + " bytes available"), std::string::npos)
          << errors.front();
    }
  }
}

}  // namespace
