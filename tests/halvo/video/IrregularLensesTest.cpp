// A lens whose frames come at irregular times or at another pace than the
// others', through the real program on tiny clips made here: every picture
// carries its frame number as its gray level, and each output frame's sector
// of a lens is read back to find the picture the video took. Each frame of the
// video must hold the lens's picture nearest its time, in every container, and
// one WARNING names the lens (with its drift from the group's clock when that
// passes half a frame).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"

// A namespace of its own: the suite is built as one unit.
namespace irregular_lenses_test {
namespace {

using halvo_test::logTexts;
using halvo_test::ScratchDir;

constexpr int kFrames = 60;  // of the steady lenses: 30 fps, 0 to 59/30 s
constexpr double kRate = 30;

// A fixed jitter of up to `ms` either way, different for every frame (the
// same expression as the clip's setpts).
double jitter(int n, double ms) { return ms / 1000 * std::sin(n * 2.399963 + 0.5); }

struct Timing {
  std::string name;
  std::string setpts;  // ffmpeg's expression of frame n's time (N), seconds
  double (*time)(int n);
  int frames;           // enough to reach past the steady lenses' last frame
  std::string warning;  // what lens 1's one WARNING says after its clip's name
};

const std::vector<Timing> kTimings = {
    {"frames 20 and 46 ms apart in turn", "trunc(N/2)*0.066+mod(N\\,2)*0.020",
     [](int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; }, 62,
     " has a variable frame rate, 30.5"},
    {"a clock 1 % fast", "N/30.3", [](int n) { return n / 30.3; }, 62, " has a variable frame rate, 30.3"},
    {"jittered by 5 ms", "N/30+0.005*sin(N*2.399963+0.5)", [](int n) { return n / kRate + jitter(n, 5); }, 60,
     " has a variable frame rate, "},
    {"jittered by 12 ms", "N/30+0.012*sin(N*2.399963+0.5)", [](int n) { return n / kRate + jitter(n, 12); }, 60,
     " has a variable frame rate, "},
};
// What the two that drift over half a frame from the group's clock by their
// end add to their WARNING.
const std::string kDrift = " frame ahead of the group's clock (30 fps) by its last picture";

// A 64 x 64 clip whose frame n is gray level 20 + 3n, shown at `setpts`.
bool makeClip(const std::string& path, const std::string& setpts, int frames) {
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=gray:size=64x64:rate=30", "-frames:v", std::to_string(frames), "-vf",
                                   "geq=lum='20+3*N':cb=128:cr=128,settb=1/15360,setpts=(" + setpts + ")/TB",
                                   "-fps_mode", "passthrough", "-enc_time_base", "1/15360", "-c:v", "libx264",
                                   "-crf", "12", "-pix_fmt", "yuv420p", "-g", "15"};
  // FLV stores decoding times, which cannot be negative: no B-frames.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".flv") == 0) args.insert(args.end(), {"-bf", "0"});
  args.push_back(path);
  return halvo_test::runTool("ffmpeg", args);
}

// Every frame of the 128 x 64 video as gray levels, as stored (no frame repeated).
std::vector<cv::Mat> grayFrames(const ScratchDir& dir, const std::string& path) {
  const std::string raw = dir.file("frames.gray");
  std::vector<cv::Mat> frames;
  if (halvo_test::spawnAndWait("ffmpeg", {"-v", "error", "-y", "-i", path, "-fps_mode", "passthrough", "-f",
                                          "rawvideo", "-pix_fmt", "gray", raw},
                               "") != 0) {
    return frames;
  }
  const std::string bytes = halvo_test::readFile(raw);
  for (size_t at = 0; at + 128 * 64 <= bytes.size(); at += 128 * 64) {
    frames.push_back(cv::Mat(64, 128, CV_8UC1, const_cast<char*>(bytes.data() + at)).clone());
  }
  return frames;
}

// The mean level of each lens's sector (lenses 0, 120 and 240 degrees round,
// measured on a job of three flat clips), away from the seams.
double sectorLevel(const cv::Mat& frame, int lens) {
  const int centre[] = {64, 107, 21};
  return cv::mean(frame(cv::Rect(centre[lens] - 5, 26, 11, 13)))[0];
}

}  // namespace

// Lens 0 is steady; lenses 1 and 2 take two of the timings. Matroska and FLV
// keep times to the millisecond; FLV's nominal rate for the clock 1 % fast was
// 1000/33, a rate of its own that refused the clip.
TEST(IrregularLenses, EachFrameHoldsTheLensPictureNearestItsTime) {
  struct Case {
    std::string container;
    int lens1, lens2;  // in kTimings
  };
  const Case cases[] = {{"mp4", 0, 1}, {"mp4", 2, 3}, {"mkv", 0, 1}, {"mkv", 2, 3}, {"flv", 1, 0}};
  ScratchDir clips("irregular-lenses-clips");
  // The largest distance of a picture taken from its frame's time, in
  // frames, per container and timing.
  std::map<std::string, std::map<std::string, double>> largestError;
  for (const Case& c : cases) {
    const Timing* timings[3] = {nullptr, &kTimings[c.lens1], &kTimings[c.lens2]};
    SCOPED_TRACE(c.container + ": " + timings[1]->name + "; " + timings[2]->name);
    std::vector<std::string> files = {clips.file("steady." + c.container)};
    if (!std::filesystem::exists(files[0])) ASSERT_TRUE(makeClip(files[0], "N/30", kFrames));
    // The times the container keeps: Matroska and FLV to the millisecond.
    std::vector<std::vector<double>> times(3);
    for (int lens = 1; lens < 3; ++lens) {
      const Timing& timing = *timings[lens];
      files.push_back(clips.file(std::to_string(&timing - kTimings.data()) + "." + c.container));
      if (!std::filesystem::exists(files[lens])) ASSERT_TRUE(makeClip(files[lens], timing.setpts, timing.frames));
      for (int n = 0; n < timing.frames; ++n) {
        const double t = timing.time(n);
        times[lens].push_back(c.container == "mp4" ? std::round(t * 15360) / 15360 : std::round(t * 1000) / 1000);
      }
    }

    ScratchDir dir("irregular-lenses");
    const auto job = video_test::threeLensJob(files, 64, 64, dir.file("pano.mp4"));
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = logTexts(result.output, "WARNING");
    ASSERT_EQ(warnings.size(), 2u) << result.output;
    for (int lens = 1; lens < 3; ++lens) {
      const std::string& text = warnings[lens - 1];
      EXPECT_NE(text.find("video group 0: lens " + std::to_string(lens) + " clip " + files[lens] +
                          timings[lens]->warning),
                std::string::npos)
          << text;
      const bool drifts = timings[lens]->frames > kFrames;
      EXPECT_EQ(text.find(kDrift) != std::string::npos, drifts) << text;
    }

    const auto frames = grayFrames(dir, job.dst);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    // Lens 0 shows frame m in frame m: its levels give the level of each
    // picture number.
    const double first = sectorLevel(frames.front(), 0);
    const double slope = (sectorLevel(frames.back(), 0) - first) / (kFrames - 1);
    const auto pictureOf = [&](const cv::Mat& frame, int lens) {
      return static_cast<int>(std::lround((sectorLevel(frame, lens) - first) / slope));
    };
    for (int m = 0; m < kFrames; ++m) {
      EXPECT_EQ(pictureOf(frames[m], 0), m) << "frame " << m << ", lens 0";
      const double now = m / kRate;
      for (int lens = 1; lens < 3; ++lens) {
        const int taken = pictureOf(frames[m], lens);
        ASSERT_GE(taken, 0) << "frame " << m << ", lens " << lens;
        ASSERT_LT(taken, timings[lens]->frames) << "frame " << m << ", lens " << lens;
        double nearest = 1;
        for (const double t : times[lens]) nearest = std::min(nearest, std::fabs(t - now));
        // Of two pictures about as near (the rounding of milliseconds), the earlier.
        EXPECT_LE(std::fabs(times[lens][taken] - now), nearest + 0.0015)
            << "frame " << m << " holds lens " << lens << "'s picture " << taken << " of " << times[lens][taken]
            << " s; one " << nearest << " s from " << now << " s exists";
        double& largest = largestError[c.container][timings[lens]->name];
        largest = std::max(largest, std::fabs(times[lens][taken] - now) * kRate);
      }
    }
  }
  for (const auto& [container, errors] : largestError) {
    for (const auto& [timing, error] : errors) {
      std::cout << container << ", " << timing << ": largest picture-time error " << error << " frame\n";
    }
  }
}

namespace {

// One lens of a rig whose clips a writer or a camera placed as cameras'
// clips come: picture number n (gray level 20 + 3n) shown at `time(n)` in the
// reference rig, written from number `first` on at ffmpeg's `setpts` (of
// frame N of the clip).
struct RigLens {
  std::string setpts;
  double (*time)(int n);
  int frames;
  int first = 0;
  bool sound = false;    // AAC sound: Matroska and FLV move the pictures by its priming
  bool bFrames = true;   // without, FFmpeg's start time of under 8 Matroska frames is the sound's
};

bool makeRigClip(const std::string& path, const RigLens& lens) {
  const std::string seconds = std::to_string((lens.first + lens.frames) / kRate);
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=gray:size=64x64:rate=30"};
  if (lens.sound) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds});
  }
  args.insert(args.end(),
              {"-frames:v", std::to_string(lens.frames), "-vf",
               "geq=lum='20+3*(N+" + std::to_string(lens.first) + ")':cb=128:cr=128,settb=1/15360,setpts=(" +
                   lens.setpts + ")/TB",
               "-fps_mode", "passthrough", "-enc_time_base", "1/15360", "-c:v", "libx264", "-crf", "12", "-pix_fmt",
               "yuv420p", "-g", "15"});
  const bool flv = path.size() > 4 && path.compare(path.size() - 4, 4, ".flv") == 0;
  if (flv || !lens.bFrames) args.insert(args.end(), {"-bf", "0"});
  if (lens.sound) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(path);
  return halvo_test::runTool("ffmpeg", args);
}

double steadyTime(int n) { return n / kRate; }

// The one ffprobe value `entry` of the clip's video stream or first packet.
std::string probed(const ScratchDir& dir, const std::string& path, const std::string& entries,
                   const std::string& entry) {
  const std::string text = video_test::probe(dir, path, "v:0", entries);
  const size_t at = text.find(entry + "=");
  return at == std::string::npos ? "" : text.substr(at + entry.size() + 1, text.find('\n', at) - at - entry.size() - 1);
}

}  // namespace

// Where a writer or a camera put a lens's pictures, every frame of the video
// holds each lens's picture nearest its time in the reference rig: a lens
// whose writer moved it by its sound's priming is in step whatever the
// clip's length (FFmpeg gives a 7-frame Matroska clip's start as its sound's,
// and it was stitched a frame behind), a lens is placed by the line all its
// pictures follow (timed from a first picture jittered 11.6 ms late, 21 of 60
// frames took a picture 21-30 ms away), 7 FLV frames at 30 fps make a 30 fps
// video (FFmpeg's nominal rate for them is 30000/1001), two late lenses keep
// the last frame all lenses have, and the irregular lens's WARNING gives its
// clip's own average and its last picture's lead.
TEST(LensClocks, EachFrameHoldsEachLensPictureNearestItsTime) {
  const RigLens steady60{"N/30", steadyTime, kFrames};
  const RigLens steady7{"N/30", steadyTime, 7};
  struct Case {
    std::string name;
    std::string container;
    RigLens lenses[3];
    int calibration;  // a steady lens in its place: picture start + m in frame m
    int start;        // the frame time the video starts at
    int frames;       // of the video
    std::vector<std::string> warnings;  // what each WARNING holds, after "video group 0: "
    std::string fault;  // what makes the case: checked on the clips before the job
  };
  const std::vector<Case> cases = {
      {"7 Matroska frames, lens 0 moved by its sound's priming", "mkv",
       {{"N/30", steadyTime, 7, 0, true, false}, steady7, steady7}, 1, 0, 7, {}, "start"},
      {"a lens whose first picture is jittered 11.6 ms late", "mp4",
       {steady60,
        {"N/30+0.012*sin(N*0.5+1.3124)", [](int n) { return n / kRate + 0.012 * std::sin(n * 0.5 + 1.3124); },
         kFrames},
        steady60},
       2, 0, kFrames, {" has a variable frame rate, "}, "first"},
      {"7 FLV frames at 30 fps", "flv", {steady7, steady7, steady7}, 0, 0, 7, {}, "rate"},
      {"two late lenses, 1 and 2 frames, in MP4", "mp4",
       {steady60, {"(N+1)/30", steadyTime, kFrames - 1, 1}, {"(N+2)/30", steadyTime, kFrames - 2, 2}}, 0, 2,
       kFrames - 2, {" begins 1 frame and lens 2 clip "}, ""},
      {"a lens of frames 20 and 46 ms apart in turn: its WARNING's figures", "mp4",
       {steady60, {"trunc(N/2)*0.066+mod(N\\,2)*0.020", [](int n) { return (n / 2) * 0.066 + (n % 2) * 0.020; },
                   kFrames},
        steady60},
       // Its last picture at 1.934 s stands for the times up to a frame after it.
       0, 0, kFrames - 1,
       {" has a variable frame rate, 30.5", "its times running 0.98 frame ahead of the group's clock (30 fps) by its "
                                            "last picture"},
       ""},
  };
  ScratchDir clips("lens-clocks-clips");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    // Each lens's pictures: number and time in the reference rig, as the
    // container keeps times (Matroska and FLV to the millisecond).
    std::vector<std::vector<std::pair<int, double>>> pictures(3);
    for (int lens = 0; lens < 3; ++lens) {
      const RigLens& l = c.lenses[lens];
      files.push_back(clips.file(std::to_string(&c - cases.data()) + "-" + std::to_string(lens) + "." + c.container));
      ASSERT_TRUE(makeRigClip(files.back(), l));
      for (int n = l.first; n < l.first + l.frames; ++n) {
        const double t = l.time(n);
        const double kept = c.container == "mp4" ? std::round(t * 15360) / 15360 : std::round(t * 1000) / 1000;
        pictures[lens].push_back({n, kept});
      }
    }
    ScratchDir dir("lens-clocks");
    // The clips hold the fault the case is about, or it would pass unexercised.
    if (c.fault == "start") {
      // Lens 0's pictures start after its sound, but FFmpeg says they start with it.
      EXPECT_EQ(probed(dir, files[0], "stream=start_time", "start_time"), "0.000000");
      EXPECT_EQ(probed(dir, files[0], "packet=pts_time", "pts_time"), "0.021000");
    } else if (c.fault == "rate") {
      EXPECT_EQ(probed(dir, files[0], "stream=r_frame_rate", "r_frame_rate"), "30000/1001");
    } else if (c.fault == "first") {
      // Counted from its first picture, the lens would give some frame a
      // picture 1.5 ms or more further than the nearest.
      int farther = 0;
      const auto& times = pictures[1];
      const double shift = times[0].second;  // its first picture's own lateness
      for (int m = 0; m < c.frames; ++m) {
        const double now = m / kRate;
        size_t byFirst = 0;
        for (size_t n = 1; n < times.size(); ++n) {
          if (std::fabs(times[n].second - shift - now) < std::fabs(times[byFirst].second - shift - now)) byFirst = n;
        }
        double nearest = 1;
        for (const auto& p : times) nearest = std::min(nearest, std::fabs(p.second - now));
        farther += std::fabs(times[byFirst].second - now) > nearest + 0.0015;
      }
      EXPECT_GE(farther, 10);
    }

    const auto job = video_test::threeLensJob(files, 64, 64, dir.file("pano.mp4"));
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = logTexts(result.output, "WARNING");
    EXPECT_EQ(warnings.size(), c.warnings.empty() ? 0u : 1u) << result.output;
    for (const std::string& text : c.warnings) {
      bool found = false;
      for (const std::string& line : warnings) found = found || line.find(text) != std::string::npos;
      EXPECT_TRUE(found) << "no WARNING holds \"" << text << "\"\n" << result.output;
    }
    EXPECT_EQ(probed(dir, job.dst, "stream=r_frame_rate", "r_frame_rate"), "30/1");
    EXPECT_EQ(probed(dir, job.dst, "stream=avg_frame_rate", "avg_frame_rate"), "30/1");

    const auto frames = grayFrames(dir, job.dst);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
    // The calibration lens shows picture start + m in frame m.
    const double first = sectorLevel(frames.front(), c.calibration);
    const double slope = (sectorLevel(frames.back(), c.calibration) - first) / (c.frames - 1);
    for (int m = 0; m < c.frames; ++m) {
      const double now = (c.start + m) / kRate;
      for (int lens = 0; lens < 3; ++lens) {
        const int taken = c.start + static_cast<int>(std::lround((sectorLevel(frames[m], lens) - first) / slope));
        const auto& times = pictures[lens];
        const auto picture = std::find_if(times.begin(), times.end(), [&](const auto& p) { return p.first == taken; });
        ASSERT_NE(picture, times.end()) << "frame " << m << " holds lens " << lens << "'s picture " << taken
                                        << ", which its clip does not hold";
        double nearest = 1;
        for (const auto& p : times) nearest = std::min(nearest, std::fabs(p.second - now));
        EXPECT_LE(std::fabs(picture->second - now), nearest + 0.0015)
            << "frame " << m << " holds lens " << lens << "'s picture " << taken << " of " << picture->second
            << " s; one " << nearest << " s from " << now << " s exists";
      }
    }
  }
}

}  // namespace irregular_lenses_test
