// Video jobs through the real program: six fisheye clips of a turning scene go
// in, one equirectangular MP4 with spherical metadata comes out.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "VideoJobSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::logTexts;
using halvo_test::ScratchDir;
using video_test::jobOn;
using video_test::runJob;


// The long set: 2 s at 30 fps, the scene turning 1 degree a frame; for a
// cancel that must land while the job is still running.
std::string longClips() { return video_test::clipFolder(60); }

// 0.4 s: enough frames for progress, every frame's turn and the audio; each
// frame costs a blend with flow, so the whole-file facts use this set.
std::string shortClips() { return video_test::clipFolder(12); }

// 0.2 s, for facts of one frame or of the file's form (codec, stacking).
std::string shortestClips() { return video_test::clipFolder(6); }

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (contains(line, needle)) return true;
  }
  return false;
}

// Nothing but the parameter file, logs and probe files in the folder: no
// video at dst and no temporary file beside it.
void expectNoVideoLeft(const ScratchDir& dir) {
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(contains(name, ".mp4") || contains(name, ".mov") || contains(name, "partial") ||
                 name.rfind("pano.", 0) == 0)
        << "left behind: " << name;
  }
}

TEST(VideoJob, SixClipsBecomeOneSphericalMp4OfTheTurningScene) {
  const std::string clips = shortClips();
  ScratchDir dir("video-standard");
  const std::string dst = dir.file("pano.mp4");
  const auto result = runJob(dir, jobOn(clips, dst), "standard");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  // Standard output: the prepare mark and progress that never goes back.
  EXPECT_TRUE(contains(result.output, "Pipe prepare over;"));
  double last = -1;
  int progressLines = 0;
  for (const auto& line : halvo_test::plainLines(result.output)) {
    const auto at = line.find("progress ");
    if (at == std::string::npos) continue;
    const double value = std::stod(line.substr(at + 9));
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 1.0);
    EXPECT_GE(value, last) << line;
    last = value;
    ++progressLines;
  }
  EXPECT_GT(progressLines, 0);
  // The host learns that the job is done from the last line.
  EXPECT_EQ(last, 1.0) << result.output;
  const auto info = logTexts(result.output, "INFO");
  EXPECT_TRUE(anyContains(info, "save to dst:" + dst + ";0"));
  EXPECT_TRUE(anyContains(info, "pipe run over..."));

  // The file: H.264 of the output size at lens 0's rate, every frame, marked
  // as a mono equirectangular panorama, with lens 0's audio.
  const std::string video = video_test::probe(
      dir, dst, "v:0", "stream=codec_name,width,height,pix_fmt,avg_frame_rate,nb_read_packets:stream_side_data");
  EXPECT_TRUE(contains(video, "codec_name=h264")) << video;
  EXPECT_TRUE(contains(video, "width=1024"));
  EXPECT_TRUE(contains(video, "height=512"));
  EXPECT_TRUE(contains(video, "pix_fmt=yuv420p"));
  EXPECT_TRUE(contains(video, "avg_frame_rate=30/1"));
  EXPECT_TRUE(contains(video, "nb_read_packets=12"));
  EXPECT_TRUE(contains(video, "side_data_type=Spherical Mapping"));
  EXPECT_TRUE(contains(video, "projection=equirectangular"));
  EXPECT_TRUE(contains(video, "side_data_type=Stereo 3D"));
  EXPECT_TRUE(contains(video, "type=2D"));
  const std::string audio = video_test::probe(dir, dst, "a:0", "stream=codec_name,duration");
  EXPECT_TRUE(contains(audio, "codec_name=aac")) << audio;
  const auto at = audio.find("duration=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(audio.substr(at + 9)), 0.4, 0.1);

  // Frame k is the scene turned by k degrees.
  const cv::Mat scene = cv::imread(video_test::sceneFile());
  const auto frames = video_test::decodeFrames(dst, 1024, 512);
  ASSERT_EQ(frames.size(), 12u);
  for (int k : {0, 4, 7, 11}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_GE(video_test::psnrWithinLatitude(frames[k], video_test::turnedScene(scene, k)), 30.0);
  }
  EXPECT_NEAR(video_test::measuredTurn(frames[0], frames[11]), 11.0, 0.5);
}

TEST(VideoJob, StereoTopLeftStacksTwoMatchingEyes) {
  const std::string clips = shortestClips();
  ScratchDir dir("video-stereo");
  auto job = jobOn(clips, dir.file("stereo.mp4"));
  job.mode = "stereo_top_left";
  job.height = 1024;
  const auto result = runJob(dir, job, "stereo");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const std::string video = video_test::probe(dir, job.dst, "v:0", "stream=width,height:stream_side_data");
  EXPECT_TRUE(contains(video, "height=1024")) << video;
  EXPECT_TRUE(contains(video, "type=top and bottom")) << video;

  const cv::Mat scene = cv::imread(video_test::sceneFile());
  const auto frames = video_test::decodeFrames(job.dst, 1024, 1024);
  ASSERT_EQ(frames.size(), 6u);
  const cv::Mat expected = video_test::turnedScene(scene, 3);
  EXPECT_GE(video_test::psnrWithinLatitude(frames[3](cv::Rect(0, 0, 1024, 512)), expected), 30.0);
  EXPECT_GE(video_test::psnrWithinLatitude(frames[3](cv::Rect(0, 512, 1024, 512)), expected), 30.0);
}

TEST(VideoJob, H265OutputIsHevc) {
  ScratchDir dir("video-hevc");
  // The codec is a fact of the file's form: a small panorama of few frames.
  auto job = jobOn(shortestClips(), dir.file("hevc.mp4"));
  job.codec = "h265";
  job.width = 256;
  job.height = 128;
  const auto result = runJob(dir, job, "hevc");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(contains(video_test::probe(dir, job.dst, "v:0", "stream=codec_name"), "codec_name=hevc"));
}

// Starts the program with a pipe on its standard input; writes "cancel" once
// its output shows the pipe has made some progress.
TEST(VideoJob, CancelOnStandardInputKeepsAValidShorterFile) {
  ScratchDir dir("video-cancel");
  // A small panorama of three lenses: what a cancel keeps does not depend on
  // the size or the rig.
  auto job = video_test::threeLensJobOn(longClips(), dir.file("cancelled.mp4"));
  job.width = 256;
  job.height = 128;
  const std::string xml = dir.file("job.xml");
  halvo_test::writeFile(xml, job.xml());
  const std::string outFile = dir.file("job.out");
  halvo_test::InputPipe input;
  ASSERT_TRUE(input.ok());
  const pid_t pid = halvo_test::startProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", xml, "-l", dir.file("job.log")},
      halvo_test::Redirect{outFile, "", input.readEnd()});
  ASSERT_GT(pid, 0);
  input.closeReadEnd();

  // Cancel once frames are through: sources read ahead of the blend by the
  // queues' depth, so wait for more than half of the packets.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    const std::string out = halvo_test::readFile(outFile);
    for (const auto& line : halvo_test::plainLines(out)) {
      const auto at = line.find("progress ");
      if (at != std::string::npos && std::stod(line.substr(at + 9)) > 0.6) sent = true;
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent);
  ASSERT_TRUE(input.write("cancel\n"));
  bool hung = false;
  const int status = halvo_test::waitWithDeadline(pid, 120, hung);
  const std::string output = halvo_test::readFile(outFile);
  ASSERT_FALSE(hung) << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(anyContains(logTexts(output, "INFO"), "pipe run canceled..."));

  const std::string video = video_test::probe(dir, job.dst, "v:0", "stream=nb_read_packets");
  const auto at = video.find("nb_read_packets=");
  ASSERT_NE(at, std::string::npos) << video;
  const int frames = std::stoi(video.substr(at + 16));
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 60);
  EXPECT_EQ(static_cast<int>(video_test::decodeFrames(job.dst, job.width, job.height).size()), frames);
}

// Flow off with the "cpu" blender renders with OpenGL, which needs a display:
// the program runs under its own xvfb-run.
TEST(VideoJob, FlowOffRendersWithOpenGL) {
  ScratchDir dir("video-opengl");
  auto job = jobOn(shortClips(), dir.file("opengl.mp4"));
  job.flow = "false";
  halvo_test::writeFile(dir.file("job.xml"), job.xml());
  const std::vector<std::string> args{"-a", halvo_test::stitcherBinary(), "-w", "stitch", "-x", dir.file("job.xml"),
                                      "-l", dir.file("job.log")};
  auto result = halvo_test::runProcess("xvfb-run", args, dir.file("job.out"));
  // Two xvfb-run -a started at once may pick the same display; the loser gives up.
  if (result.exitStatus != 0 && contains(result.output, "Xvfb failed to start")) {
    result = halvo_test::runProcess("xvfb-run", args, dir.file("job.out"));
  }
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const std::string video = video_test::probe(dir, job.dst, "v:0", "stream=width,height,nb_read_packets");
  EXPECT_TRUE(contains(video, "width=1024")) << video;
  EXPECT_TRUE(contains(video, "height=512")) << video;
  EXPECT_TRUE(contains(video, "nb_read_packets=12")) << video;

  const cv::Mat scene = cv::imread(video_test::sceneFile());
  const auto frames = video_test::decodeFrames(job.dst, 1024, 512);
  ASSERT_EQ(frames.size(), 12u);
  for (int k : {0, 5, 11}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_GE(video_test::psnrWithinLatitude(frames[k], video_test::turnedScene(scene, k)), 25.0);
  }
}

struct FailureCase {
  std::string name;
  std::function<void(video_test::VideoJob&, const ScratchDir&)> spoil;
  int status;
  std::string error;  // a text the ERROR lines must hold ("%dir%" for the scratch folder)
};

// Runs the job with a deadline: a job that waits forever fails the row
// instead of the whole suite.
halvo_test::ProcessResult runJobWithin(const ScratchDir& dir, const video_test::VideoJob& job, int seconds) {
  halvo_test::writeFile(dir.file("job.xml"), job.xml());
  halvo_test::ProcessResult result;
  const pid_t pid = halvo_test::startProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", dir.file("job.xml"), "-l", dir.file("job.log")},
      halvo_test::Redirect{dir.file("job.out"), ""});
  if (pid < 0) return result;
  bool hung = false;
  result.exitStatus = halvo_test::waitWithDeadline(pid, seconds, hung);
  result.output = halvo_test::readFile(dir.file("job.out"));
  EXPECT_FALSE(hung) << "still running after " << seconds << " s\n" << result.output;
  return result;
}

TEST(VideoJob, FailuresNameTheirCauseAndLeaveNoFile) {
  const std::string clips = shortestClips();
  // Lens clips without moving pictures, kept apart from the jobs' folders.
  ScratchDir bad("video-bad-lenses");
  const std::string audio = bad.file("audio.mp4");
  ASSERT_TRUE(halvo_test::runToolQuietly(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "aac", audio}));
  const std::string photo = bad.file("photo.mp4");
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", cv::Mat(512, 512, CV_8UC3, cv::Scalar(40, 80, 120)), jpeg);
  halvo_test::writeFile(photo, std::string(jpeg.begin(), jpeg.end()));
  const std::string single = bad.file("single.mp4");
  ASSERT_TRUE(halvo_test::runToolQuietly(
      "ffmpeg", {"-v", "error", "-y", "-i", clips + "/lens_4.mp4", "-frames:v", "1", "-c", "copy", single}));
  const std::vector<FailureCase> cases = {
      {"photo in the group",
       [&](auto& job, const auto& dir) {
         const std::string photo = dir.file("lens_5.jpg");
         cv::imwrite(photo, cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
         job.files[5] = photo;
       },
       254, "init videostitcher failed.Some of the input are not video"},
      {"missing clip", [&](auto& job, const auto& dir) { job.files[3] = dir.file("absent.mp4"); }, 254,
       "%dir%/absent.mp4"},
      {"unknown extension", [&](auto& job, const auto& dir) { job.dst = dir.file("pano.abcxyz"); }, 254,
       "pano.abcxyz"},
      {"bitrate below the encoders' range", [&](auto& job, const auto&) { job.bitrate = "1"; }, 255,
       "bitrate=\"1\" cannot be used"},
      {"bitrate beyond the encoders' range", [&](auto& job, const auto&) { job.bitrate = "3e10"; }, 255,
       "bitrate=\"3e+10\" cannot be used"},
      // A float would have rounded it into the range.
      {"bitrate one above the range", [&](auto& job, const auto&) { job.bitrate = "2000000001"; }, 255,
       "bitrate=\"2000000001\" cannot be used"},
      // Refused by the muxer once the first frames were ready; or, for AVI,
      // written as a file that no player reads as H.265.
      {"h264 into WebM", [&](auto& job, const auto& dir) { job.dst = dir.file("pano.webm"); }, 254,
       "a .webm file cannot hold h264 video (the video element's codec): %dir%/pano.webm"},
      {"h265 into AVI",
       [&](auto& job, const auto& dir) {
         job.dst = dir.file("pano.avi");
         job.codec = "h265";
       },
       254, "a .avi file cannot hold h265 video (the video element's codec): %dir%/pano.avi"},
      {"missing output folder", [&](auto& job, const auto& dir) { job.dst = dir.file("nowhere/pano.mp4"); }, 254,
       "output folder does not exist: %dir%/nowhere/pano.mp4"},
      // A lens that cannot feed the frame synchronisation.
      {"audio only as lens 3", [&](auto& job, const auto&) { job.files[3] = audio; }, 254,
       audio + " holds no video stream"},
      {"audio only as lens 0", [&](auto& job, const auto&) { job.files[0] = audio; }, 254,
       audio + " holds no video stream"},
      {"photo named .mp4", [&](auto& job, const auto&) { job.files[2] = photo; }, 254,
       photo + " is a still image"},
      {"one picture among clips", [&](auto& job, const auto&) { job.files[4] = single; }, 254,
       single + " holds a single picture"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-failure");
    auto job = jobOn(clips, dir.file("pano.mp4"));
    // Where the job stops does not depend on the panorama's size.
    job.width = 256;
    job.height = 128;
    c.spoil(job, dir);
    const auto result = runJobWithin(dir, job, 60);
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    std::string expected = c.error;
    if (expected.find("%dir%") != std::string::npos) expected.replace(expected.find("%dir%"), 5, dir.path());
    const auto errors = logTexts(result.output, "ERROR");
    const auto warnings = logTexts(result.output, "WARNING");
    EXPECT_TRUE(anyContains(errors, expected) || anyContains(warnings, expected)) << result.output;
    // The job's own temporary names are never what a message blames.
    EXPECT_FALSE(anyContains(errors, ".partial-")) << result.output;
    expectNoVideoLeft(dir);
  }
}

// A destination that is one of the clips, by its path or through a link, is
// refused before any work, as the still job refuses a photo; the clip stays.
TEST(VideoJob, ADestinationThatIsAnInputClipIsRefused) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& clip, const ScratchDir& dir)> dst;
  };
  const std::vector<Case> cases = {
      {"the clip itself", [](const std::string& clip, const ScratchDir&) { return clip; }},
      {"a symbolic link to it",
       [](const std::string& clip, const ScratchDir& dir) {
         fs::create_symlink(clip, dir.file("link.mp4"));
         return dir.file("link.mp4");
       }},
      {"a hard link to it",
       [](const std::string& clip, const ScratchDir& dir) {
         fs::create_hard_link(clip, dir.file("hard.mp4"));
         return dir.file("hard.mp4");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-dst-input");
    fs::create_directory(dir.file("clips"));
    for (int i = 0; i < 6; ++i) {
      const std::string name = "/lens_" + std::to_string(i) + ".mp4";
      fs::copy_file(shortestClips() + name, dir.file("clips") + name);
    }
    const std::string clip = dir.file("clips/lens_2.mp4");
    const std::string before = halvo_test::readFile(clip);
    auto job = jobOn(dir.file("clips"), c.dst(clip, dir));
    job.width = 128;
    job.height = 64;
    const auto result = runJob(dir, job, "job");
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    const auto errors = logTexts(result.output, "ERROR");
    EXPECT_TRUE(anyContains(errors, "the output " + job.dst + " is the input clip " + clip + "; it would be overwritten"))
        << result.output;
    EXPECT_FALSE(contains(result.output, "Pipe prepare over;"));
    EXPECT_TRUE(halvo_test::readFile(clip) == before) << "the clip was changed";
    EXPECT_EQ(halvo_test::listFolder(dir.file("clips")).size(), 6u);
  }
}

// What the file asks for and the job cannot do is said, not silently
// replaced: the encoder keeps the inputs' frame rate, and hardware encoding
// where there is none is the software encoder of the same codec (decoding:
// the software decoder), each said once. A QuickTime destination keeps the
// 360-degree marks. Small panoramas of six frames, two
// settings a run: each run costs a blender set-up.
TEST(VideoJob, SettingsItCannotHonourAreSaidAndTheFileIsStillMarked) {
  struct Case {
    std::string name;
    std::string ending;
    std::function<void(video_test::VideoJob&)> change;
    std::string codec;                  // codec_name in the file
    std::vector<std::string> warnings;  // each in exactly one WARNING
  };
  const std::vector<Case> cases = {
      {"fps too high, hardware h264", ".mp4",
       [](auto& job) {
         job.fps = "1000";
         job.encode = "<encode useHardware=\"1\"/>";
       },
       "h264",
       {"fps=\"1000\" is not used", "h264_videotoolbox is not available here; using the software encoder libx264"}},
      {"fps too low, unconverted switch", ".mp4",
       [](auto& job) {
         job.fps = "0.001";
         job.encode = "<encode useHardware=\"true\"/>";
       },
       "h264", {"fps=\"0.001\" is not used", "unknown value \"true\" of <encode> useHardware"}},
      {"hardware h265 into a QuickTime file, hardware decoding", ".mov",
       [](auto& job) {
         job.encode = "<encode useHardware=\"1\"/><decode useHardware=\"1\"/>";
         job.codec = "h265";
       },
       "hevc",
       {"hardware encoder for hevc is not available here; using the software encoder libx265",
        "hardware decoding asked for, but VideoToolbox is not available here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("video-settings");
    auto job = jobOn(shortestClips(), dir.file("pano" + c.ending));
    job.width = 256;
    job.height = 128;
    c.change(job);
    const auto result = runJob(dir, job, "job");
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // Each fallback is its WARNING, not an ERROR per lens ("bsf_init ret:0"
    // is the host's sign that a recording was opened).
    for (const auto& error : logTexts(result.output, "ERROR")) EXPECT_EQ(error.rfind("bsf_init ret:", 0), 0u) << error;
    // Reading ends before the encoder does: 1 is said once, when the file is complete.
    std::vector<std::string> progress;
    for (const auto& line : halvo_test::plainLines(result.output)) {
      const auto at = line.find("progress ");
      if (at != std::string::npos) progress.push_back(line.substr(at + 9));
    }
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "1"), 1) << result.output;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "1");
    const auto warnings = logTexts(result.output, "WARNING");
    for (const std::string& expected : c.warnings) {
      EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return contains(w, expected); }),
                1)
          << expected << "\n" << result.output;
    }
    const std::string video = video_test::probe(
        dir, job.dst, "v:0", "stream=codec_name,avg_frame_rate,nb_read_packets:stream_side_data");
    EXPECT_TRUE(contains(video, "codec_name=" + c.codec)) << video;
    EXPECT_TRUE(contains(video, "avg_frame_rate=30/1")) << video;
    EXPECT_TRUE(contains(video, "nb_read_packets=6")) << video;
    EXPECT_TRUE(contains(video, "projection=equirectangular")) << video;
    EXPECT_TRUE(contains(video, "type=2D")) << video;
  }
}

}  // namespace

