// The frame times of a group's video, through the real program on tiny clips
// made with ffmpeg once per build: a lens that lacks frames (lens 0 as much as
// any) and a lens whose frames come at irregular times leave the video with a
// frame for every frame time of the group, at the group's rate, with lens 0's
// sound; a lens that starts late starts the video where every lens has begun,
// in step; Matroska clips are judged as MP4 clips are.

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

// A fixture clip of another container: video/inputs/times-<name>.
std::string clipFile(const std::string& name) {
  const std::string path = std::string(HALVO_FIXTURES_DIR) + "/video/inputs/times-" + name;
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
  const std::string jitter = clip("jitter");            // nominal rate 359/12
  const std::string alternate = clip("alternate");      // nominal rate 45/1
  const std::string fast2 = clip("fast2");              // a clock 2 % fast, 30 frames
  const std::string fast2Long = clipFile("fast2-long.mp4");  // the same, 150 frames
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
      // FFmpeg's nominal rate for these places their times only roughly: it
      // is neither the stream's rate nor a reason to refuse the lens.
      {"lens 0 jittered by 5 ms", {jitter, all, all}, 0, "WARNING",
       "video group 0: lens 0 clip " + jitter + " has a variable frame rate, 29.7"},
      {"lens 1 alternating 20 and 46 ms", {all, alternate, all}, 0, "WARNING",
       "video group 0: lens 1 clip " + alternate + " has a variable frame rate, 30.7"},
      {"lens 1 at 24 fps", {all, irregular24, all}, 254, "ERROR",
       "video group 0: lens 1 clip " + irregular24 +
           " runs at 23.4628 fps on average (its frames come at irregular times), the group's other clips at 30 "
           "fps"},
      // A clock 1-2 % off its rate: within 1 % and one frame in its count,
      // as over 30 frames, it is stitched; over 150 its average is known to
      // be another rate.
      {"lens 1 2 % fast, 30 frames", {all, fast2, all}, 0, "WARNING",
       "video group 0: lens 1 clip " + fast2 + " has a variable frame rate, 30.6"},
      {"lens 1 2 % fast, 150 frames", {all, fast2Long, all}, 254, "ERROR",
       "video group 0: lens 1 clip " + fast2Long + " runs at 30.6"},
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
    // The messages' texts, not their time stamps ("08:33:29.911" holds "29.91").
    std::string texts;
    for (const char* level : {"INFO", "WARNING", "ERROR"}) {
      for (const std::string& text : logTexts(result.output, level)) texts += text + "\n";
    }
    for (const std::string rate : {"15360", "56 fps", "45 fps", "29.91"}) {
      EXPECT_FALSE(contains(texts, rate)) << result.output;
    }
    if (c.status == 0) {
      expectEveryFrameTime(dir, job.dst, c.groups);
    } else {
      EXPECT_FALSE(contains(result.output, "Pipe prepare over;")) << "the work started";
      EXPECT_FALSE(fs::exists(job.dst));
    }
  }
}

// The offset (within two of `around`) at which the video's frames best match
// a reference's, frame n with reference frame n + offset, by their mean PSNR.
int bestOffset(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& reference, int around) {
  int best = -100;
  double bestPsnr = 0;
  for (int offset = around - 2; offset <= around + 2; ++offset) {
    double sum = 0;
    int count = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      const int r = static_cast<int>(n) + offset;
      if (r < 0 || r >= static_cast<int>(reference.size())) continue;
      sum += std::min(60.0, cv::PSNR(frames[n], reference[r]));
      ++count;
    }
    if (count > 0 && (best == -100 || sum / count > bestPsnr)) {
      best = offset;
      bestPsnr = sum / count;
    }
  }
  return best;
}

// A lens whose first picture comes one or three frames after the others'
// (its times kept, as a camera that started it late writes them) is not
// stitched that far ahead of them: the video starts where every lens has
// begun, its first frame the others' frame at that time, and one WARNING
// names the lens, its clip and the frames. The same in Matroska and FLV, and
// with a trim: one that starts before the late lens has begun starts where it has,
// one that starts after matches its frames to the others' by time. The sound
// starts and ends with the pictures.
TEST(VideoFrameTimes, ALensStartingLateStartsTheVideoWhereEveryLensHasBegun) {
  const std::string all = clip("all");
  const std::string late1 = clipFile("late1.mp4");  // with its sound
  const std::string allMkv = clipFile("all.mkv");
  const std::string late3Mkv = clipFile("late3.mkv");
  const std::string late1Mkv = clipFile("late1.mkv");
  const std::string allFlv = clipFile("all.flv");
  const std::string late1Flv = clipFile("late1.flv");
  ScratchDir reference("video-frame-times-late-reference");
  const auto complete = video_test::threeLensJob({all, all, all}, 160, 160, reference.file("all.mp4"));
  ASSERT_EQ(halvo_test::runStitchJob(reference, "all", complete.xml()).exitStatus, 0);
  const auto completeFrames = video_test::decodeFrames(complete.dst, 128, 64);
  ASSERT_EQ(completeFrames.size(), static_cast<size_t>(kFrames));

  struct Case {
    std::string name;
    std::vector<std::string> files;
    int lens;
    std::string trim;  // a trim element, or none
    int firstFrame;    // the complete clips' frame the video starts with
    std::string message;
  };
  const std::string moved = " after the other lenses (its first picture at ";
  const std::vector<Case> cases = {
      {"lens 0, one frame", {late1, all, all}, 0, "", 1,
       " begins 1 frame" + moved + "0.033 s, the earliest lens's at 0 s): the video of the group starts where every "
       "lens has begun, at 0.033 s of the clips; the other lenses' frame before it is left out"},
      {"lens 2, three frames, Matroska", {allMkv, allMkv, late3Mkv}, 2, "", 3,
       " begins 3 frames" + moved + "0.1 s, the earliest lens's at 0 s): the video of the group starts where every "
       "lens has begun, at 0.1 s of the clips; the other lenses' 3 frames before it are left out"},
      // FLV's seek to the clip's start failed the job (a trim's start under
      // the seek's margin of a few frames).
      {"lens 0, one frame, FLV", {late1Flv, allFlv, allFlv}, 0, "", 1, " begins 1 frame" + moved + "0.033 s"},
      {"lens 1, Matroska, a trim from before it", {allMkv, late3Mkv, allMkv}, 1,
       "<trim start=\"0.05\" end=\"0\"/>", 3, " begins 3 frames" + moved + "0.1 s"},
      // One WARNING names both late lenses, each with its own lateness.
      {"lenses 1 and 2, one and three frames, Matroska", {allMkv, late1Mkv, late3Mkv}, 1, "", 3,
       " begins 1 frame and lens 2 clip " + late3Mkv +
           " 3 frames after the earliest lens (their first pictures at 0.033 s and 0.1 s, the earliest lens's at 0 "
           "s): the video of the group starts where every lens has begun, at 0.1 s of the clips; the earlier "
           "lenses' frames before it are left out"},
      {"lens 0, a trim from after it", {late1, all, all}, 0, "<trim start=\"0.3\" end=\"0.8\"/>", 9,
       " begins 1 frame" + moved + "0.033 s, the earliest lens's at 0 s): the trim starts after it has begun, and "
       "its frames are matched to the other lenses' by time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-frame-times-late");
    const auto job = video_test::threeLensJob(c.files, 160, 160, dir.file("pano.mp4"));
    std::string xml = job.xml();
    xml.replace(xml.find("<videoGroup>"), 12, "<videoGroup>" + c.trim);
    const auto result = halvo_test::runStitchJob(dir, "job", xml);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = logTexts(result.output, "WARNING");
    EXPECT_EQ(warnings.size(), 1u) << result.output;
    EXPECT_EQ(countContaining(warnings, "video group 0: lens " + std::to_string(c.lens) + " clip " +
                                            c.files[c.lens] + c.message),
              1u)
        << result.output;
    const auto frames = video_test::decodeFrames(job.dst, 128, 64);
    const int wanted = (c.trim.find("0.8") != std::string::npos ? 24 : kFrames) - c.firstFrame;
    EXPECT_EQ(frames.size(), static_cast<size_t>(wanted));
    EXPECT_EQ(bestOffset(frames, completeFrames, c.firstFrame), c.firstFrame);
    const auto video = probeValues(dir, job.dst, "v:0", "stream=duration", "duration");
    const auto sound = probeValues(dir, job.dst, "a:0", "stream=duration", "duration");
    if (c.files[0] == late1 || c.files[0] == all) {
      ASSERT_EQ(video.size(), 1u);
      ASSERT_EQ(sound.size(), 1u) << "no sound";
      // Within an audio frame (1024 samples at 48 kHz) of the pictures.
      EXPECT_NEAR(sound[0], video[0], 0.0214);
    }
  }
}

// A lens whose first picture comes after another lens has ended shares no
// time with it: refused before any work, with one ERROR naming both clips,
// and nothing written (it was stitched from its first picture on, as if the
// lenses had started together).
TEST(VideoFrameTimes, ALensBeginningAfterAnotherEndsIsRefused) {
  const std::string all = clip("all");
  const std::string after = clipFile("after.mp4");
  ScratchDir dir("video-frame-times-after");
  const auto job = video_test::threeLensJob({all, all, after}, 160, 160, dir.file("pano.mp4"));
  const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  auto errors = logTexts(result.output, "ERROR");
  errors.erase(std::remove_if(errors.begin(), errors.end(),
                              [](const std::string& l) { return l.rfind("bsf_init ret:", 0) == 0; }),
               errors.end());
  ASSERT_EQ(errors.size(), 1u) << result.output;
  EXPECT_TRUE(contains(errors[0], "video group 0: lens 2 clip " + after + " begins at 1.2 s, after lens 0 clip " +
                                      all + " ends (1 s): the lenses share no time to stitch"))
      << result.output;
  EXPECT_FALSE(contains(result.output, "Pipe prepare over;")) << "the work started";
  EXPECT_FALSE(fs::exists(job.dst));
}

// Matroska states no count of its pictures nor their length apart from the
// sound's: a lens lacking middle or last frames gets the WARNING an MP4 clip
// gets, and the sound ends with the last picture, not at the end of lens 0's
// sound.
TEST(VideoFrameTimes, MatroskaLensesLackingFramesAreToldOfAsInMp4) {
  const std::string all = clipFile("sound.mkv");
  struct Case {
    std::string name;
    std::string clip;
    std::string message;
    int frames;
  };
  const std::vector<Case> cases = {
      {"frames 5 to 7", clipFile("lack5to7.mkv"), " lacks 3 of its 30 frames at 30 fps (it holds 27 in 1 s)", kFrames},
      // Remuxed from the MP4 that lacks them: its stated rate is the MP4's
      // average (27/1), its times whole 1/30 s steps with one gap.
      {"frames 5 to 7, remuxed from an MP4", clipFile("lack5to7-remux.mkv"),
       " lacks 3 of its 30 frames at 30 fps (it holds 27 in 1 s)", kFrames},
      {"the last three", clipFile("lackend.mkv"),
       " lasts 0.9 s, the longest 1 s: the video of the group holds only 0.9 s, up to 0.9 s of the clips", 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-frame-times-mkv");
    const auto job = video_test::threeLensJob({c.clip, all, all}, 160, 160, dir.file("pano.mp4"));
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = logTexts(result.output, "WARNING");
    EXPECT_EQ(warnings.size(), 1u) << result.output;
    EXPECT_EQ(countContaining(warnings, "video group 0: lens 0 clip " + c.clip + c.message), 1u) << result.output;
    EXPECT_EQ(video_test::videoFrames(dir, job.dst), c.frames);
    const auto video = probeValues(dir, job.dst, "v:0", "stream=duration", "duration");
    const auto sound = probeValues(dir, job.dst, "a:0", "stream=duration", "duration");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(sound.size(), 1u) << "no sound";
    EXPECT_NEAR(sound[0], video[0], 0.0214);
  }
}

}  // namespace
}  // namespace video_frame_times_test
