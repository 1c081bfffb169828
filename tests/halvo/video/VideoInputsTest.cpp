// What a video job's inputs must be, through the real program on tiny clips
// made with ffmpeg once per build: damaged clips, lenses and groups that do not match,
// trims and calibration values the clips cannot honour. Whatever can be told
// before any work is refused then; a damaged picture ends the job with the
// clip and the picture's time; clean clips of every kind still stitch.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"

// A namespace of its own: the suite is built as one unit.
namespace video_inputs_test {
namespace {

namespace fs = std::filesystem;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, needle); });
}

// A clip of ffmpeg's test pattern, made once per build (the suite's
// CMakeLists.txt gives each its size, rate, length and encoder).
std::string fixtureClip(const std::string& name) {
  const std::string path = std::string(HALVO_FIXTURES_DIR) + "/video/inputs/" + name + ".mp4";
  EXPECT_TRUE(fs::exists(path)) << "the fixture clip is missing: " << path;
  return path;
}

using video_test::threeLensJob;
using video_test::videoFrames;

// The job's file with `extra` (a trim, further groups) inside or after the
// first videoGroup, and the calibration instead of the offset when given.
std::string xmlWith(const video_test::VideoJob& job, const std::string& trim, const std::string& groups,
                    const std::string& calibration = "") {
  std::string xml = job.xml();
  xml.replace(xml.find("<videoGroup>"), 12, "<videoGroup>" + trim);
  xml.replace(xml.find("</input>"), 8, groups + "</input>");
  if (!calibration.empty()) {
    const size_t from = xml.find("<offset>");
    xml.replace(from, xml.find("</offset>") + 9 - from, calibration);
  }
  return xml;
}

halvo_test::ProcessResult run(const ScratchDir& dir, const std::string& xml) {
  return halvo_test::runStitchJob(dir, "job", xml);
}

// `bytes` random bytes (fixed seed) written over `clip` at `fraction` of its length.
std::string damaged(const ScratchDir& dir, const std::string& clip, double fraction, size_t bytes, unsigned seed) {
  std::string data = halvo_test::readFile(clip);
  std::mt19937 random(seed);
  const size_t at = static_cast<size_t>(data.size() * fraction);
  for (size_t i = 0; i < bytes && at + i < data.size(); ++i) data[at + i] = static_cast<char>(random() & 0xff);
  const std::string path = dir.file("damaged-" + std::to_string(seed) + "-" + fs::path(clip).filename().string());
  halvo_test::writeFile(path, data);
  return path;
}

// Clean clips of the kinds cameras and ffmpeg write stitch in full: closed
// and open GOPs, B-frames or none, H.264 and H.265, odd sizes, a trim that
// starts inside an open GOP. The same clips with random
// bytes a third or half of the way in end the job with 255 and one ERROR
// naming the clip and the time of its first damaged picture.
TEST(VideoInputs, DamagedClipsFailAndCleanClipsOfEveryKindStitch) {
  ScratchDir clips("video-inputs-kinds");
  const int frames = 10;  // of each clip
  const std::string closedB = fixtureClip("closed-b");
  const std::string openGop = fixtureClip("open-gop");
  const std::string noB = fixtureClip("no-b");
  const std::string hevcOpen = fixtureClip("hevc-open");
  const std::string hevcClosed = fixtureClip("hevc-closed");
  // 99 x 75, 4:4:4.
  const std::string oddH264 = fixtureClip("odd-h264");
  const std::string oddHevc = fixtureClip("odd-hevc");
  struct Clean {
    std::string name;
    std::vector<std::string> files;
    int width, height;
    std::string trim;
    int frames;
  };
  const std::vector<Clean> cleanCases = {
      {"h264 closed GOP with B-frames, open GOP, h265 open GOP", {closedB, openGop, hevcOpen}, 160, 160, "", frames},
      // The trim's seek lands on the open GOP's second key frame.
      {"no B-frames, h265 closed GOP, open GOP trimmed", {noB, hevcClosed, openGop}, 160, 160,
       "<trim start=\"0.17\" end=\"0\"/>", -1},
      {"99 x 75 h264 and h265", {oddH264, oddHevc, oddH264}, 99, 75, "", frames},
  };
  for (const Clean& c : cleanCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-clean");
    const auto job = threeLensJob(c.files, c.width, c.height, dir.file("pano.mp4"));
    const auto result = run(dir, xmlWith(job, c.trim, ""));
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(countContaining(logTexts(result.output, "ERROR"), "damaged clip"), 0u) << result.output;
    if (result.exitStatus != 0) continue;
    const int written = videoFrames(dir, job.dst);
    if (c.frames > 0) {
      EXPECT_EQ(written, c.frames);
    } else {
      EXPECT_GT(written, 0);
    }
  }

  struct Damaged {
    std::string name;
    std::string clip;  // the lens 1 clip
  };
  const std::vector<Damaged> damagedCases = {
      {"h264 a third in", damaged(clips, closedB, 1.0 / 3, 200, 1)},
      {"h264 half way", damaged(clips, openGop, 0.5, 200, 3)},
      // FFmpeg's H.265 decoder reads smaller damage without a word (it
      // checks little of a slice): only a broken unit is damage to it.
      {"h265 half way", damaged(clips, hevcClosed, 0.5, 2000, 1)},
  };
  for (const Damaged& c : damagedCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-damaged");
    const auto job = threeLensJob({closedB, c.clip, closedB}, 160, 160, dir.file("pano.mp4"));
    const auto result = run(dir, xmlWith(job, "", ""));
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    const auto errors = logTexts(result.output, "ERROR");
    const std::string named = "damaged clip " + c.clip + ": the picture at ";
    EXPECT_EQ(countContaining(errors, named), 1u) << result.output;
    for (const std::string& error : errors) {
      if (!contains(error, named)) continue;
      const double seconds = std::atof(error.c_str() + error.find(named) + named.size());
      EXPECT_GE(seconds, 0.0) << error;
      EXPECT_LT(seconds, frames / 30.0) << error;
    }
    EXPECT_FALSE(fs::exists(job.dst));
  }
}

// Lenses of one group, and groups of one video, that do not match: a lens of
// another size or frame rate, or a later group of another rate, is refused
// before any work, naming the lens or the group; a later group of another
// size is stitched; a lens that ends early gives one WARNING naming it, and
// the video ends where it does.
TEST(VideoInputs, LensesAndGroupsThatDoNotMatch) {
  // 160 x 160 at 30 fps, 10 frames; 5 frames; at 25 fps; 120 x 120.
  const std::string base = fixtureClip("base");
  const std::string shortClip = fixtureClip("short");
  const std::string rate25 = fixtureClip("rate25");
  const std::string small = fixtureClip("small");
  // 40 frames; the same with its frame 20 dropped and the others' times kept.
  const std::string keys15 = fixtureClip("keys15");
  const std::string dropped = fixtureClip("dropped");
  auto group = [](const std::string& clip) {
    return "<videoGroup><file src=\"" + clip + "\"/><file src=\"" + clip + "\"/><file src=\"" + clip +
           "\"/></videoGroup>";
  };
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string groups;  // further videoGroup elements
    int status;
    std::string level;
    std::string message;  // in exactly one line of `level`, when not empty
    int frames;           // written, when the job ends with 0
    std::function<void(const ScratchDir&, const std::string& dst)> check = nullptr;  // more on the output
  };
  // The later group's panoramas are those of a job of that group alone.
  const auto laterGroupAsAlone = [&](const ScratchDir& dir, const std::string& joined) {
    const auto alone = threeLensJob({small, small, small}, 160, 160, dir.file("alone.mp4"));
    ASSERT_EQ(halvo_test::runStitchJob(dir, "alone", alone.xml()).exitStatus, 0);
    const auto all = video_test::decodeFrames(joined, 128, 64);
    const auto own = video_test::decodeFrames(alone.dst, 128, 64);
    ASSERT_EQ(all.size(), 20u);
    ASSERT_EQ(own.size(), 10u);
    for (size_t i = 0; i < own.size(); ++i) EXPECT_GT(cv::PSNR(all[10 + i], own[i]), 40.0) << "frame " << i;
  };
  const std::vector<Case> cases = {
      {"a shorter lens", {base, shortClip, base}, "", 0, "WARNING",
       "video group 0: lens 1 clip " + shortClip + " lasts 0.167 s, the longest 0.333 s: the video of the group holds only 0.167 s",
       5},
      {"a lens at 25 fps", {base, base, rate25}, "", 254, "ERROR",
       "video group 0: lens 2 clip " + rate25 + " runs at 25 fps, the group's other clips at 30 fps", 0},
      // Compared by their nominal rate (30), not the average (29.25).
      {"a lens that dropped a frame", {keys15, keys15, dropped}, "", 0, "WARNING",
       "video group 0: lens 2 clip " + dropped + " lacks 1 of its 40 frames at 30 fps", 40},
      {"a smaller lens", {base, small, base}, "", 254, "ERROR",
       "video group 0: lens 1 clip " + small + " is 120x120, the group's other clips are 160x160", 0},
      // Scaled to the offset's size, as a first group of that size is.
      {"a smaller later group", {base, base, base}, group(small), 0, "ERROR", "", 20, laterGroupAsAlone},
      {"a later group at 25 fps", {base, base, base}, group(rate25), 254, "ERROR",
       "video group 1: its clips run at 25 fps, video group 0's at 30 fps", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-mismatch-job");
    const auto job = threeLensJob(c.files, 160, 160, dir.file("pano.mp4"));
    const auto result = run(dir, xmlWith(job, "", c.groups));
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    if (!c.message.empty()) {
      EXPECT_EQ(countContaining(logTexts(result.output, c.level), c.message), 1u) << result.output;
    }
    if (c.status == 0) {
      if (result.exitStatus == 0) EXPECT_EQ(videoFrames(dir, job.dst), c.frames);
      if (result.exitStatus == 0 && c.check) c.check(dir, job.dst);
    } else {
      EXPECT_FALSE(contains(result.output, "Pipe prepare over;")) << "the work started";
      EXPECT_FALSE(fs::exists(job.dst));
    }
  }
}

// A trim or calibration time the clips cannot honour is refused before any
// work with an ERROR naming it and what is wrong; a destination that is one
// of the clips, or a clip that is no video, is refused before the
// calibration reads them.
TEST(VideoInputs, TrimsAndCalibrationValuesAreCheckedBeforeAnyWork) {
  const std::string clip = fixtureClip("base");  // 160 x 160 at 30 fps, 10 frames
  struct Case {
    std::string name;
    std::string trim;
    std::string calibration;
    bool dstIsClip;
    int status;
    std::string message;
    bool emptyLens = false;  // lens 1 is an empty file
  };
  const std::string calibrated = "<calibration useDefaultOffset=\"true\" captureTime=\"";
  const std::vector<Case> cases = {
      {"start beyond the clip", "<trim start=\"5\" end=\"10\"/>", "", false, 255,
       "video group 0: trim start=\"5\" end=\"10\" cannot be used: its start is beyond the end of the group's clips "
       "(0.333 s)"},
      {"end before start", "<trim start=\"0.2\" end=\"0.1\"/>", "", false, 255,
       "trim start=\"0.2\" end=\"0.1\" cannot be used: its end is not after its start"},
      {"not a number", "<trim start=\"nan\" end=\"nan\"/>", "", false, 255,
       "trim start=\"nan\" end=\"nan\" cannot be used: a time is not a finite number"},
      {"negative", "<trim start=\"-3\" end=\"-1\"/>", "", false, 255,
       "trim start=\"-3\" end=\"-1\" cannot be used: a time is negative"},
      {"capture time beyond the clip", "", calibrated + "100\"/>", false, 255,
       "calibration captureTime=\"100\" cannot be used: it is beyond the end of the first group's clips (0.333 s)"},
      {"capture time not a number", "", calibrated + "nan\"/>", false, 255,
       "calibration captureTime=\"nan\" cannot be used: it is not a finite number"},
      // The last picture is at 0.3 s of the 0.333 s clip.
      {"start after the last picture", "<trim start=\"0.32\"/>", "", false, 254,
       "video group 0: trim start=\"0.32\" end=\"0\" cannot be used: its start is after the last picture of "
       "lens 0 clip " + clip + " (at 0.3 s; the clip lasts 0.333 s)"},
      {"calibrating into a clip", "", calibrated + "0.1\"/>", true, 254, "is the input clip"},
      {"calibrating on an empty clip", "", calibrated + "0.1\"/>", false, 254, "lens.mp4 cannot be opened", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-values-job");
    std::string lens = clip;
    if (c.dstIsClip || c.emptyLens) {
      lens = dir.file("lens.mp4");
      if (c.emptyLens) {
        halvo_test::writeFile(lens, "");
      } else {
        fs::copy_file(clip, lens);
      }
    }
    const auto job = threeLensJob({clip, lens, clip}, 160, 160, c.dstIsClip ? lens : dir.file("pano.mp4"));
    const std::string before = halvo_test::readFile(lens);
    const auto result = run(dir, xmlWith(job, c.trim, "", c.calibration));
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    EXPECT_EQ(countContaining(logTexts(result.output, "ERROR"), c.message), 1u) << result.output;
    EXPECT_FALSE(contains(result.output, "Pipe prepare over;")) << "the work started";
    EXPECT_FALSE(contains(result.output, "got pano offset")) << "the calibration ran";
    EXPECT_TRUE(halvo_test::readFile(lens) == before);
    if (!c.dstIsClip) EXPECT_FALSE(fs::exists(job.dst));
  }
}

// Values at the very edges of the clips are used: a trim that starts at the
// last picture's time stitches that picture, and a capture time of the
// clip's exact length (10 frames at 30 fps, shown as 0.333 s) is inside it.
TEST(VideoInputs, ValuesAtTheEdgesOfTheClipsAreUsed) {
  const std::string clip = fixtureClip("base");
  struct Case {
    std::string name;
    std::string trim;
    std::string calibration;
    std::string reached;  // in the output once the checks have passed
    int frames;           // written, when the job ends with 0
  };
  const std::vector<Case> cases = {
      {"a trim from the last picture", "<trim start=\"0.3\"/>", "", "Pipe prepare over;", 1},
      {"a capture time at the exact length", "",
       "<calibration useDefaultOffset=\"true\" captureTime=\"0.3333333\"/>", "start calibration", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-edges");
    auto job = threeLensJob({clip, clip, clip}, 160, 160, dir.file("pano.mp4"));
    if (!c.calibration.empty()) {
      // A calibration takes the camera's six lenses.
      job.files.assign(6, clip);
      job.lensCount = 6;
    }
    const auto result = run(dir, xmlWith(job, c.trim, "", c.calibration));
    EXPECT_EQ(countContaining(logTexts(result.output, "ERROR"), "cannot be used"), 0u) << result.output;
    EXPECT_TRUE(contains(result.output, c.reached)) << result.output;
    if (c.frames > 0) {
      EXPECT_EQ(result.exitStatus, 0) << result.output;
      EXPECT_EQ(videoFrames(dir, job.dst), c.frames);
    }
  }
}

// Groups joined with sound on lens 0: the sound of a group runs on past its
// last picture (whole AAC frames), and the next group's pictures still follow
// its last one a frame period later.
TEST(VideoInputs, JoinedGroupsWithSoundKeepThePicturesContinuous) {
  const std::string clip = fixtureClip("keys15-aac");  // 40 frames, sound to 1.344 s
  auto group = [&] {
    return "<videoGroup><file src=\"" + clip + "\"/><file src=\"" + clip + "\"/><file src=\"" + clip +
           "\"/></videoGroup>";
  };
  ScratchDir dir("video-inputs-join-sound");
  const auto job = threeLensJob({clip, clip, clip}, 160, 160, dir.file("pano.mp4"));
  const auto result = run(dir, xmlWith(job, "", group() + group()));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const std::string listed = dir.file("pts.txt");
  halvo_test::spawnAndWait("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                                       "-of", "csv=p=0", job.dst},
                           listed);
  std::vector<double> times;
  std::istringstream lines(halvo_test::readFile(listed));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  std::sort(times.begin(), times.end());
  ASSERT_EQ(times.size(), 120u);
  EXPECT_NEAR(times.front(), 0.0, 1e-6);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 1e-3) << "picture " << i;
  EXPECT_TRUE(contains(video_test::probe(dir, job.dst, "a:0", "stream=codec_name"), "aac"));
}

// For each picture of `output`, the index of the most alike picture of
// `reference` (-1 when there is none).
std::vector<int> nearestPictures(const std::vector<cv::Mat>& output, const std::vector<cv::Mat>& reference) {
  std::vector<int> nearest;
  for (const cv::Mat& picture : output) {
    int best = -1;
    double bestPsnr = -1;
    for (size_t i = 0; i < reference.size(); ++i) {
      const double psnr = cv::PSNR(picture, reference[i]);
      if (psnr > bestPsnr) {
        bestPsnr = psnr;
        best = static_cast<int>(i);
      }
    }
    nearest.push_back(best);
  }
  return nearest;
}

std::vector<int> run(int first, int count) {
  std::vector<int> indices;
  for (int i = 0; i < count; ++i) indices.push_back(first + i);
  return indices;
}

// A trim gives the pictures it names, counted from the clip's first shown
// picture, wherever the key frames are: each output picture is the untrimmed
// stitch's picture of the same time. A clip cut by stream copy (an MP4 edit
// list hides its first 6 stored frames) stitches the frames it shows.
TEST(VideoInputs, TrimsGiveThePicturesTheyName) {
  const std::string keys15 = fixtureClip("keys15");   // 40 frames, a key frame every 15
  // The same pattern with only one key frame, and keys15 from its frame 6 on.
  const std::string oneKey = fixtureClip("one-key");
  const std::string editList = fixtureClip("edit-list");
  ScratchDir refDir("video-inputs-trim-reference");
  const auto reference = threeLensJob({keys15, keys15, keys15}, 160, 160, refDir.file("pano.mp4"));
  const auto refResult = run(refDir, xmlWith(reference, "", ""));
  ASSERT_EQ(refResult.exitStatus, 0) << refResult.output;
  const auto referencePictures = video_test::decodeFrames(reference.dst, 128, 64);
  ASSERT_EQ(referencePictures.size(), 40u);
  // The reference's pictures tell each other apart.
  EXPECT_EQ(nearestPictures(referencePictures, referencePictures), run(0, 40));

  struct Case {
    std::string name;
    std::string clip;
    std::string trim;
    std::vector<int> pictures;  // of the reference (keys15's frames)
  };
  const std::vector<Case> cases = {
      {"between key frames", keys15, "<trim start=\"0.6\" end=\"1.0\"/>", run(18, 12)},
      // The key frame at 0.5 s is decoded before the pictures shown ahead of it.
      {"just before a key frame's picture", keys15, "<trim start=\"0.45\" end=\"0.7\"/>", run(14, 7)},
      {"a single key frame", oneKey, "<trim start=\"1.0\" end=\"0\"/>", run(30, 10)},
      {"an edit list, untrimmed", editList, "", run(6, 34)},
      {"an edit list, trimmed from its first shown frame", editList, "<trim start=\"0.4\" end=\"0.8\"/>",
       run(18, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-inputs-trim");
    const auto job = threeLensJob({c.clip, c.clip, c.clip}, 160, 160, dir.file("pano.mp4"));
    const auto result = run(dir, xmlWith(job, c.trim, ""));
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(nearestPictures(video_test::decodeFrames(job.dst, 128, 64), referencePictures), c.pictures);
  }
}

}  // namespace
}  // namespace video_inputs_test
