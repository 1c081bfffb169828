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
     " has a variable frame rate, 30.3"},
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

}  // namespace irregular_lenses_test
