// The frame times of a group's video, through the real program on tiny clips
// made with ffmpeg once per build: a lens that lacks frames (lens 0 as much as
// any) and a lens whose frames come at irregular times leave the video with a
// frame for every frame time of the group, at the group's rate, with lens 0's
// sound.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"

// A namespace of its own: the suite is built as one unit.
namespace video_frame_times_test {
namespace {

namespace fs = std::filesystem;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

constexpr int kFrames = 30;  // of every clip: 1 s at 30 fps
constexpr double kRate = 30;

// The clips of tests/halvo/video/CMakeLists.txt's video_time_clip.
std::string clip(const std::string& name) {
  const std::string path = std::string(HALVO_FIXTURES_DIR) + "/video/inputs/times-" + name + ".mp4";
  EXPECT_TRUE(fs::exists(path)) << "the fixture clip is missing: " << path;
  return path;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, needle); });
}

// The values of one ffprobe entry ("pts_time"), in the order ffprobe gives them.
std::vector<double> probeValues(const ScratchDir& dir, const std::string& path, const std::string& stream,
                                const std::string& entries, const std::string& key) {
  std::istringstream lines(video_test::probe(dir, path, stream, entries));
  std::vector<double> values;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(std::atof(line.c_str() + key.size() + 1));
  }
  return values;
}

std::string probeText(const ScratchDir& dir, const std::string& path, const std::string& stream,
                      const std::string& entry) {
  const std::string text = video_test::probe(dir, path, stream, "stream=" + entry);
  const size_t at = text.find(entry + "=");
  return at == std::string::npos ? "" : text.substr(at + entry.size() + 1, text.find('\n', at) - at - entry.size() - 1);
}

// The video of `groups` groups holds one frame for each of the groups' 30
// frame times, n / 30 s, at 30 fps, and lens 0's second of sound a group.
// False when the count is wrong.
bool expectEveryFrameTime(const ScratchDir& dir, const std::string& path, int groups = 1) {
  std::vector<double> times = probeValues(dir, path, "v:0", "packet=pts_time", "pts_time");
  std::sort(times.begin(), times.end());
  const int frames = kFrames * groups;
  EXPECT_EQ(times.size(), static_cast<size_t>(frames));
  if (times.size() != static_cast<size_t>(frames)) return false;
  for (int n = 0; n < frames; ++n) EXPECT_NEAR(times[n], n / kRate, 0.001) << "frame " << n;
  EXPECT_EQ(probeText(dir, path, "v:0", "avg_frame_rate"), "30/1");
  EXPECT_EQ(probeText(dir, path, "v:0", "r_frame_rate"), "30/1");
  const auto sound = probeValues(dir, path, "a:0", "stream=duration", "duration");
  EXPECT_EQ(sound.size(), 1u) << "no sound";
  if (sound.size() == 1) EXPECT_NEAR(sound[0], frames / kRate, 0.05);
  return true;
}

// A lens that lacks frames, whichever it is, has its previous frame stand in
// for them: the video keeps all 30 frame times at 30 fps, and one WARNING
// names the lens and how many frames it lacks. Today lens 0 was the clock, and
// the video lost its lacking times. Every lens is still matched to its own
// times: the video's frames away from the lacking ones are those of a job on
// complete clips.
TEST(VideoFrameTimes, ALensLackingFramesLeavesEveryFrameTime) {
  const std::string all = clip("all");
  const std::string lack5to7 = clip("lack5to7");
  const std::string lack20 = clip("lack20");
  ScratchDir reference("video-frame-times-reference");
  const auto complete = video_test::threeLensJob({all, all, all}, 160, 160, reference.file("all.mp4"));
  ASSERT_EQ(halvo_test::runStitchJob(reference, "all", complete.xml()).exitStatus, 0);
  const auto completeFrames = video_test::decodeFrames(complete.dst, 128, 64);
  ASSERT_EQ(completeFrames.size(), static_cast<size_t>(kFrames));

  struct Lacking {
    int lens;
    int count;
    std::vector<int> frames;
  };
  struct Case {
    std::string name;
    std::vector<Lacking> lacking;
  };
  const std::vector<Case> cases = {
      {"lens 0 lacks frames 5 to 7", {{0, 3, {5, 6, 7}}}},
      {"lens 2 lacks frames 5 to 7", {{2, 3, {5, 6, 7}}}},
      {"lens 0 lacks frame 20, lens 1 frames 5 to 7", {{0, 1, {20}}, {1, 3, {5, 6, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-frame-times-lacking");
    std::vector<std::string> files = {all, all, all};
    for (const Lacking& l : c.lacking) files[l.lens] = l.count == 1 ? lack20 : lack5to7;
    const auto job = video_test::threeLensJob(files, 160, 160, dir.file("pano.mp4"));
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = logTexts(result.output, "WARNING");
    EXPECT_EQ(warnings.size(), c.lacking.size()) << result.output;
    for (const Lacking& l : c.lacking) {
      const std::string named = "video group 0: lens " + std::to_string(l.lens) + " clip " + files[l.lens] +
                                " lacks " + std::to_string(l.count) + " of its 30 frames at 30 fps";
      EXPECT_EQ(countContaining(warnings, named), 1u) << result.output;
    }
    if (!expectEveryFrameTime(dir, job.dst)) continue;

    const auto frames = video_test::decodeFrames(job.dst, 128, 64);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    std::vector<bool> stoodIn(kFrames, false);
    for (const Lacking& l : c.lacking) {
      for (int n : l.frames) stoodIn[n] = true;
    }
    // Measured: 35 dB and more where the frames are the same (the clips that
    // lack frames were encoded on their own), 29 dB at most where a lens's
    // earlier frame stands in or the frames are one time apart.
    for (int n = 0; n < kFrames; ++n) {
      const double psnr = cv::PSNR(frames[n], completeFrames[n]);
      if (stoodIn[n]) {
        EXPECT_LT(psnr, 32.0) << "frame " << n << " should hold a lens's earlier frame";
      } else {
        EXPECT_GT(psnr, 32.0) << "frame " << n;
      }
    }
  }
}

// A lens whose frames come at irregular times (FFmpeg's nominal rate is then
// its time base, 15360/1) is compared with the others by its average: it
// stitches at the group's 30 fps, with one WARNING naming the lens and that
// average; two such groups join without a step of another length (the
// encoder writes the group's rate, not lens 0's average, into the stream).
// At another average it is refused, with that average. No message quotes the
// time base or another nominal rate as frames a second.
TEST(VideoFrameTimes, ALensOfIrregularFrameTimesStitchesAtTheGroupsRate) {
  const std::string all = clip("all");
  const std::string irregular = clip("irregular");
  const std::string irregular24 = clip("irregular24");  // nominal rate 56/1
  struct Case {
    std::string name;
    std::vector<std::string> files;
    int status;
    std::string level;
    std::string message;
    int groups = 1;
  };
  const std::vector<Case> cases = {
      {"lens 0", {irregular, all, all}, 0, "WARNING",
       "video group 0: lens 0 clip " + irregular + " has a variable frame rate, 29.3"},
      {"lens 0, two groups", {irregular, all, all}, 0, "WARNING",
       "video group 1: lens 0 clip " + irregular + " has a variable frame rate, 29.3", 2},
      {"lens 2", {all, all, irregular}, 0, "WARNING",
       "video group 0: lens 2 clip " + irregular + " has a variable frame rate, 29.3"},
      {"lens 1 at 24 fps", {all, irregular24, all}, 254, "ERROR",
       "video group 0: lens 1 clip " + irregular24 +
           " runs at 23.4847 fps on average (its frames come at irregular times), the group's other clips at 30 "
           "fps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-frame-times-irregular");
    auto job = video_test::threeLensJob(c.files, 160, 160, dir.file("pano.mp4"));
    job.groups = c.groups;
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    // Besides the video reader's "bsf_init ret:0", which says all is well.
    auto lines = logTexts(result.output, c.level);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("bsf_init ret:", 0) == 0; }),
                lines.end());
    EXPECT_EQ(lines.size(), static_cast<size_t>(c.groups)) << result.output;
    EXPECT_EQ(countContaining(lines, c.message), 1u) << result.output;
    for (const std::string rate : {"15360", "56 fps"}) EXPECT_FALSE(contains(result.output, rate)) << result.output;
    if (c.status == 0) {
      expectEveryFrameTime(dir, job.dst, c.groups);
    } else {
      EXPECT_FALSE(contains(result.output, "Pipe prepare over;")) << "the work started";
      EXPECT_FALSE(fs::exists(job.dst));
    }
  }
}

}  // namespace
}  // namespace video_frame_times_test
