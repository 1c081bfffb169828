// Whole video jobs of two and three groups through the program: each group is
// stitched into its own file, the merger joins them into the destination, and
// the host sees one progress scale and one file.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "merger/MergeProbe.h"
#include "media/frame_converters.h"
#include "TestFixtures.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLenses = 6;
constexpr int kFps = 30;
constexpr int kPanoWidth = 512;
constexpr double kDegreesPerFrame = 1.0;  // the clips' turn

// The 60-frame clips cut into `groups` groups of `seconds` each, every group
// continuing the turn where the one before stopped (cuts fall on key frames,
// one every 15 frames). Made once per build.
std::string groupFolder(int groups, double seconds) {
  const std::vector<std::string> key = {std::to_string(groups), std::to_string(seconds)};
  return halvo_test::sharedFixture(halvo_test::fixtureName("multigroup/groups", key, ""), [&](const std::string& dir) {
    for (int g = 0; g < groups; ++g) {
      fs::create_directories(dir + "/g" + std::to_string(g));
      for (int lens = 0; lens < kLenses; ++lens) {
        const std::string name = "/lens_" + std::to_string(lens) + ".mp4";
        if (!halvo_test::runTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-ss", std::to_string(g * seconds), "-i",
                                            video_test::clipFolder(60) + name, "-t", std::to_string(seconds), "-c",
                                            "copy", "-avoid_negative_ts", "make_zero",
                                            dir + "/g" + std::to_string(g) + name})) {
          return false;
        }
      }
    }
    return true;
  });
}

std::string groupFile(const std::string& folder, int group, int lens) {
  return folder + "/g" + std::to_string(group) + "/lens_" + std::to_string(lens) + ".mp4";
}

struct JobRun {
  halvo_test::ProcessResult result;
  std::string dst;
  std::vector<std::string> leftInFolder;
};

// A video job on every group of `folder`, writing "pano.mp4" into a folder of
// its own; `threeLenses`: on lenses 0, 2 and 4 only.
JobRun runGroups(const halvo_test::ScratchDir& dir, const std::string& folder, int groups, bool threeLenses = false) {
  JobRun run;
  fs::create_directories(dir.file("out"));
  run.dst = dir.file("out/pano.mp4");
  video_test::VideoJob job = threeLenses ? video_test::threeLensJobOn(folder + "/g0", run.dst)
                                         : video_test::jobOn(folder + "/g0", run.dst);
  job.width = kPanoWidth;
  job.height = kPanoWidth / 2;
  std::string xml = job.xml();
  std::string more;
  for (int g = 1; g < groups; ++g) {
    std::vector<std::string> files;
    for (int lens = 0; lens < kLenses; ++lens) files.push_back(groupFile(folder, g, lens));
    if (threeLenses) files = video_test::threeLensFiles(folder + "/g" + std::to_string(g));
    more += "<videoGroup>";
    for (const auto& file : files) more += "<file src=\"" + file + "\"/>";
    more += "</videoGroup>";
  }
  xml.insert(xml.find("</videoGroup>") + std::string("</videoGroup>").size(), more);
  const std::string path = dir.file("job.xml");
  halvo_test::writeFile(path, xml);
  run.result = halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "stitch", "-x", path}, dir.file("out.txt"));
  for (const auto& entry : fs::directory_iterator(dir.file("out"))) {
    run.leftInFolder.push_back(entry.path().filename().string());
  }
  std::sort(run.leftInFolder.begin(), run.leftInFolder.end());
  return run;
}

// The progress values in order, each with the number of pipes that had ended
// before it was printed (0 while group 0 runs, and so on).
struct ProgressLine {
  double value;
  int phase;
};
std::vector<ProgressLine> progressLines(const std::string& output) {
  std::vector<ProgressLine> lines;
  std::istringstream in(output);
  std::string line;
  int phase = 0;
  while (std::getline(in, line)) {
    if (line.rfind("progress ", 0) == 0) lines.push_back({std::stod(line.substr(9)), phase});
    if (line.find("pipe run over...") != std::string::npos) ++phase;
  }
  return lines;
}

// Progress never goes back, and while pipe k runs it stays within its share
// [k / steps, (k + 1) / steps]; true when every phase up to `steps` showed.
void expectOneScale(const std::vector<ProgressLine>& progress, int steps) {
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "progress line " << i << " = " << progress[i].value << " in step "
                                    << progress[i].phase);
    if (i > 0) EXPECT_GE(progress[i].value, progress[i - 1].value);
    // A line printed just as its pipe ended may land after the end's log line.
    EXPECT_GE(progress[i].value, progress[i].phase / static_cast<double>(steps) - 0.01);
    // Printed with six digits.
    EXPECT_LE(progress[i].value, (progress[i].phase + 1) / static_cast<double>(steps) + 1e-6);
  }
  for (int step = 0; step < steps; ++step) {
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const ProgressLine& p) { return p.phase == step; }))
        << "no progress line in step " << step;
  }
}

// Every picture of the file as a BGR image, exactly as stored (no frame rate
// conversion filling gaps).
std::vector<cv::Mat> picturesOf(const std::string& path) {
  std::vector<cv::Mat> pictures;
  AVFrameConverter<cv::Mat> toImage;
  merge_test::forEachPicture(path, [&](const AVFrame& frame) {
    std::shared_ptr<AVFrame> copy(av_frame_clone(&frame), [](AVFrame* f) { av_frame_free(&f); });
    pictures.push_back(toImage.convert(copy));
  });
  return pictures;
}

int linesStarting(const std::string& output, const std::string& prefix) {
  int n = 0;
  for (const auto& line : halvo_test::plainLines(output)) n += line.rfind(prefix, 0) == 0;
  return n;
}

class MultiGroupJob : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(video_test::clipFolder(60) + "/lens_5.mp4")) << "the fixture clips are missing";
  }
};

TEST_F(MultiGroupJob, TwoGroupsBecomeOneFile) {
  // Half-second groups, the shortest cut on key frames: every frame costs a
  // blend with flow, and the join's facts hold for any group length.
  constexpr double kSeconds = 0.5;
  const std::string groups = groupFolder(2, kSeconds);
  ASSERT_FALSE(groups.empty()) << "the groups could not be cut";
  halvo_test::ScratchDir dir("multigroup-two");
  // Three lenses: the join does not depend on the rig.
  const JobRun run = runGroups(dir, groups, 2, true);
  const std::string& output = run.result.output;
  ASSERT_EQ(run.result.exitStatus, 0) << output;
  EXPECT_EQ(run.leftInFolder, std::vector<std::string>{"pano.mp4"});
  EXPECT_EQ(linesStarting(output, "remove files1"), 1) << output;
  EXPECT_EQ(linesStarting(output, "remove files2"), 1);

  std::vector<long long> starts;
  for (const auto& text : halvo_test::logTexts(output, "INFO")) {
    if (text.rfind("start right src:", 0) == 0) starts.push_back(std::stoll(text.substr(16)));
  }
  ASSERT_EQ(starts.size(), 1u) << output;
  // Group 0 holds half a second of pictures; its audio may run a few packets longer.
  EXPECT_GE(starts[0], 500);
  EXPECT_LT(starts[0], 600);

  const auto joined = merge_test::probe(run.dst);
  ASSERT_TRUE(joined.opened);
  EXPECT_EQ(joined.videoDts.size(), static_cast<size_t>(2 * kSeconds * kFps));
  for (size_t i = 1; i < joined.videoDts.size(); ++i) {
    EXPECT_GT(joined.videoDts[i], joined.videoDts[i - 1]) << "packet " << i;
    EXPECT_LE(joined.videoDts[i] - joined.videoDts[i - 1], 2.0 / kFps + 1e-6) << "packet " << i;
  }
  EXPECT_TRUE(joined.spherical);
  EXPECT_EQ(joined.stereoType, AV_STEREO3D_2D);
  // The pictures follow each other a frame period apart, across the join too.
  auto shown = joined.videoPts;
  std::sort(shown.begin(), shown.end());
  EXPECT_NEAR(shown.front(), 0.0, 1e-6);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_NEAR(shown[i] - shown[i - 1], 1.0 / kFps, 1e-3) << "picture " << i;
  // The joined sound is lens 0's sound of both groups encoded once, as long
  // as the pictures: one AAC priming frame before them, then whole frames up
  // to their end (the last one as long as what it holds), no frame of a
  // group's sound twice and no second priming at the join.
  ASSERT_GT(joined.audioPackets, 1);
  const double frame = joined.audioEnds[0] - joined.audioPts[0];
  EXPECT_NEAR(joined.audioPts[0], -frame, 1e-6);
  double played = 0;
  for (size_t i = 0; i < joined.audioPts.size(); ++i) played += joined.audioEnds[i] - joined.audioPts[i];
  EXPECT_NEAR(played, frame + 2 * kSeconds, 1e-4);
  const int groupAudio = 1 + static_cast<int>(std::ceil(2 * kSeconds / frame - 1e-9));
  EXPECT_EQ(joined.audioPackets, groupAudio);

  // One scale for the whole job: each group a third, the join the last third.
  expectOneScale(progressLines(output), 3);
}

TEST_F(MultiGroupJob, ThreeGroupsJoinInGroupOrder) {
  const std::string groups = groupFolder(3, 0.5);
  ASSERT_FALSE(groups.empty()) << "the groups could not be cut";
  halvo_test::ScratchDir dir("multigroup-three");
  // Three lenses: the join order does not depend on the rig.
  const JobRun run = runGroups(dir, groups, 3, true);
  const std::string& output = run.result.output;
  ASSERT_EQ(run.result.exitStatus, 0) << output;
  EXPECT_EQ(run.leftInFolder, std::vector<std::string>{"pano.mp4"});
  EXPECT_EQ(linesStarting(output, "remove files1"), 2);
  EXPECT_EQ(linesStarting(output, "remove files2"), 2);

  // The scene turns by the same step every picture, across the groups too.
  const auto frames = picturesOf(run.dst);
  ASSERT_EQ(frames.size(), 3u * kFps / 2);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NEAR(std::abs(video_test::measuredTurn(frames[i - 1], frames[i])), kDegreesPerFrame, 0.5)
        << "picture " << i;
  }

  // Five steps: the two joins report from 0.6 and from 0.8, up to 1.
  expectOneScale(progressLines(output), 5);
}

}  // namespace
