// Multi-group video jobs through the program, lens 0 carrying AAC sound: each
// group's clips flash white at a known frame and click at the same time in
// lens 0's sound. After every join each group's click must stay within one
// audio frame of its flash, counted by the sound's own times and as a player
// plays it (frames one after another); the pictures must sit on exact
// multiples of the frame period from 0, and FFmpeg must open the result
// without a warning (no edit list starting before the first picture).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>

#include "TestFixtures.h"
#include "multigroup/SoundSync.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace sound_join {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

constexpr int kFps = 30;
constexpr int kFrames = 10;      // a group's clips
constexpr int kGroups = 8;       // groups made; a job takes the first n
constexpr double kAudioFrame = 1024.0 / 48000;
constexpr int kLateFrames = 2;   // the late lens's first picture

// The frame each group's clips flash at (and click at, on lens 0).
int flashFrame(int group) { return 2 + group % 5; }

// Per container: g<k>/lens_<i>.<ext> for 8 groups of 10 frames at 30 fps,
// 160 x 160, black with one white frame; lens 0 with a 4 ms click at the
// same time (48 kHz AAC), lenses 1 and 2 the same clip. late_1.<ext>: lens
// 1 of each group without its first two pictures, the others' times kept.
std::string groupClips(const std::string& ext) {
  return halvo_test::sharedFixture(halvo_test::fixtureName("multigroup/sound", {ext}, ""), [&](const std::string& dir) {
    const std::string seconds = std::to_string(static_cast<double>(kFrames) / kFps);
    for (int g = 0; g < kGroups; ++g) {
      const std::string folder = dir + "/g" + std::to_string(g);
      fs::create_directories(folder);
      const std::string f = std::to_string(flashFrame(g));
      const std::string lens0 = folder + "/lens_0." + ext;
      if (!halvo_test::runTool(
              "ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "color=black:s=160x160:r=30:d=" + seconds + ",drawbox=c=white:t=fill:enable='eq(n\\," + f +
                             ")',format=yuv420p",
                         "-f", "lavfi", "-i",
                         "aevalsrc=exprs='if(between(t," + f + "/30," + f +
                             "/30+0.004),0.8*sin(2*PI*1000*t),0)':s=48000:d=" + seconds,
                         "-c:v", "libx264", "-crf", "20", "-g", "15", "-c:a", "aac", lens0})) {
        return false;
      }
      for (const char* lens : {"/lens_1.", "/lens_2."}) fs::copy_file(lens0, folder + lens + ext);
      if (!halvo_test::runTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-copyts", "-i", lens0, "-vf",
                                          "select=gte(n\\," + std::to_string(kLateFrames) + ")", "-fps_mode",
                                          "passthrough", "-c:v", "libx264", "-crf", "20", "-g", "15", "-an",
                                          folder + "/late_1." + ext})) {
        return false;
      }
    }
    return true;
  });
}

struct Case {
  std::string name;
  std::string clips;  // container of the clips
  std::string dst;    // ending of the destination
  int groups;
  int trimmedGroup = -1;  // trimmed from 0.05 s (between two frames)
  int lateGroup = -1;     // lens 1 begins two frames late
};

std::string jobXml(const Case& c, const std::string& clips, const std::string& dst) {
  std::vector<std::string> files;
  for (int lens = 0; lens < 3; ++lens) files.push_back(clips + "/g0/lens_" + std::to_string(lens) + "." + c.clips);
  video_test::VideoJob job = video_test::threeLensJob(files, 160, 160, dst);
  job.encode = "<encode threads=\"1\"/><decode threads=\"1\"/>";
  std::string xml = job.xml();
  std::string more;
  for (int g = 1; g < c.groups; ++g) {
    more += "<videoGroup>";
    if (g == c.trimmedGroup) more += "<trim start=\"0.05\" end=\"0\"/>";
    for (int lens = 0; lens < 3; ++lens) {
      const std::string name = g == c.lateGroup && lens == 1 ? "late_1" : "lens_" + std::to_string(lens);
      more += "<file src=\"" + clips + "/g" + std::to_string(g) + "/" + name + "." + c.clips + "\"/>";
    }
    more += "</videoGroup>";
  }
  const std::string end = "</videoGroup>";
  xml.insert(xml.find(end) + end.size(), more);
  return xml;
}

// The pictures each group gives: a trim from 0.05 s or a lens two frames late
// leaves out the first two.
int picturesOf(const Case& c) {
  int n = 0;
  for (int g = 0; g < c.groups; ++g) n += g == c.trimmedGroup || g == c.lateGroup ? kFrames - 2 : kFrames;
  return n;
}

TEST(SoundJoin, EachGroupsClickStaysWithItsPictureOverEveryJoin) {
  const std::vector<Case> cases = {
      {"mp4, 2 groups", "mp4", ".mp4", 2},
      {"mp4, 4 groups", "mp4", ".mp4", 4},
      {"mp4, 8 groups", "mp4", ".mp4", 8},
      {"mkv, 2 groups", "mkv", ".mp4", 2},
      {"mkv, 4 groups", "mkv", ".mp4", 4},
      {"mkv, 8 groups", "mkv", ".mp4", 8},
      {"mp4, a trim and a late lens", "mp4", ".mp4", 4, 1, 2},
      {"mkv into mkv, a trim and a late lens", "mkv", ".mkv", 4, 2, 1},
  };
  // Every job at once: each pauses two seconds after each join.
  struct Running {
    std::unique_ptr<ScratchDir> dir;
    std::string dst;
    pid_t pid = -1;
  };
  std::vector<Running> jobs;
  for (const Case& c : cases) {
    const std::string clips = groupClips(c.clips);
    ASSERT_FALSE(clips.empty()) << "the clips could not be made";
    Running job;
    job.dir = std::make_unique<ScratchDir>("sound-join");
    fs::create_directory(job.dir->file("out"));
    job.dst = job.dir->file("out/pano" + c.dst);
    halvo_test::writeFile(job.dir->file("job.xml"), jobXml(c, clips, job.dst));
    job.pid = halvo_test::startProcess(
        halvo_test::stitcherBinary(), {"-w", "stitch", "-x", job.dir->file("job.xml"), "-l", job.dir->file("job.log")},
        halvo_test::Redirect{job.dir->file("job.out"), ""});
    jobs.push_back(std::move(job));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Running& job = jobs[i];
    SCOPED_TRACE(c.name);
    ASSERT_GT(job.pid, 0);
    bool hung = false;
    const int status = halvo_test::waitWithDeadline(job.pid, 300, hung);
    EXPECT_FALSE(hung);
    ASSERT_EQ(status, 0) << halvo_test::readFile(job.dir->file("job.out"));

    const sound_sync::Readback out = sound_sync::read(job.dst);
    ASSERT_TRUE(out.opened);
    // Every picture on the group's clock: a frame apart from 0, across every
    // join, whatever grid the clips' container had.
    ASSERT_EQ(out.pictures.size(), static_cast<size_t>(picturesOf(c)));
    const AVRational tb = out.videoTimeBase;
    for (size_t n = 0; n < out.pictures.size(); ++n) {
      EXPECT_NEAR(out.pictures[n], static_cast<double>(n) / kFps, 0.0006) << "picture " << n;
    }
    for (size_t n = 0; n < out.videoPts.size(); ++n) {
      // Exact in MP4 (a tick a frame); Matroska's milliseconds round them.
      const double frames = static_cast<double>(out.videoPts[n]) * tb.num * kFps / tb.den;
      if (c.dst == ".mp4") {
        EXPECT_EQ(out.videoPts[n] * tb.num * kFps % tb.den, 0) << "packet " << n << " at " << frames << " frames";
      } else {
        EXPECT_NEAR(frames, std::round(frames), 0.5e-3 * kFps) << "packet " << n;
      }
    }
    // One flash and one click per group, the click within an audio frame of
    // its flash however the sound is read.
    ASSERT_EQ(out.flashes.size(), static_cast<size_t>(c.groups));
    ASSERT_EQ(out.clicksByPts.size(), static_cast<size_t>(c.groups));
    ASSERT_EQ(out.clicksPlayed.size(), static_cast<size_t>(c.groups));
    for (int g = 0; g < c.groups; ++g) {
      EXPECT_NEAR(out.clicksByPts[g], out.flashes[g], kAudioFrame) << "group " << g << ", by the sound's times";
      EXPECT_NEAR(out.clicksPlayed[g], out.flashes[g], kAudioFrame) << "group " << g << ", as played";
    }
    // FFmpeg opens and reads it without a word: no edit list before the
    // first picture, no missing key frame.
    const std::string warnings = job.dir->file("warnings.txt");
    EXPECT_EQ(halvo_test::spawnAndWait("ffmpeg", {"-nostdin", "-v", "warning", "-i", job.dst, "-f", "null", "-"},
                                       halvo_test::Redirect{"/dev/null", warnings}),
              0);
    EXPECT_EQ(halvo_test::readFile(warnings), "");
  }
}

}  // namespace sound_join
