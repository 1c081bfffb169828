// The video probe on real files made with the ffmpeg tool.

#include <gtest/gtest.h>

#include <memory>

#include "../support/TestSupport.h"
#include "model/StitchParam.h"

namespace {

// Each clip costs an ffmpeg run, so the clips are made once for the suite and shared through
// static paths. The tests only read them; a test that needs a broken file writes its own.
class VideoProbe : public testing::Test {
 protected:
  // ASSERT_TRUE returns from this function at the first clip that cannot be made, so the paths
  // assigned further down then stay empty.
  static void SetUpTestSuite() {
    dir = std::make_unique<halvo_test::ScratchDir>("video-probe");
    ntsc = dir->file("ntsc.mp4");
    pal = dir->file("pal.mkv");
    ASSERT_TRUE(makeClip(ntsc, "64x48", "30000/1001", "1"));
    ASSERT_TRUE(makeClip(pal, "80x64", "25", "2"));
    steady = dir->file("steady.mp4");
    dropped = dir->file("dropped.mp4");
    irregular = dir->file("irregular.mp4");
    ASSERT_TRUE(makeClip(steady, "64x48", "30", "1"));
    // Frames 10 to 14 dropped, the others' times kept: average 25 fps.
    ASSERT_TRUE(makeClip(dropped, "64x48", "30", "1",
                         {"-vf", "select=not(between(n\\,10\\,14))", "-fps_mode", "passthrough"}));
    // Frame n at n/30 s plus 0, 11 or 22 ms: nominal rate 15360/1.
    ASSERT_TRUE(makeClip(irregular, "64x48", "30", "1",
                         {"-vf", "settb=1/15360,setpts=(N/30+mod(N\\,3)*0.011)/TB", "-fps_mode", "passthrough",
                          "-enc_time_base", "1/15360"}));
  }
  static void TearDownTestSuite() { dir.reset(); }

  // `more` goes behind the encoder's options and before the path, because ffmpeg applies output
  // options to the file named after them. With -y an existing file is overwritten without a
  // question.
  static bool makeClip(const std::string& path, const std::string& size, const std::string& rate,
                       const std::string& seconds, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=" + size + ":rate=" + rate + ":duration=" + seconds, "-c:v",
                                     "libx264", "-pix_fmt", "yuv420p", "-g", "10"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(path);
    return halvo_test::runTool("ffmpeg", args);
  }

  // Both lenses read the same clip, and an `end` of 0 asks for its whole length. Size and rate are
  // left at their defaults, which the test of unreadable files relies on.
  static std::shared_ptr<VideoFileGroup> group(const std::string& first, float start = 0,
                                               float end = 0) {
    auto g = std::make_shared<VideoFileGroup>();
    g->files = {first, first};
    g->start = start;
    g->end = end;
    return g;
  }

  // Returns the ERROR texts alone. Warnings are swallowed with the rest of the output, so a test
  // that needs them has to capture stdout itself.
  static std::vector<std::string> probe(StitchParam& param) {
    testing::internal::CaptureStdout();
    param.detectVideoInfo();
    return halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR");
  }

  static std::unique_ptr<halvo_test::ScratchDir> dir;
  static std::string ntsc;
  static std::string pal;
  static std::string steady;
  static std::string dropped;
  static std::string irregular;
};

// Static members that are not inline need a definition outside the class, or the program does not
// link.
std::unique_ptr<halvo_test::ScratchDir> VideoProbe::dir;
std::string VideoProbe::ntsc;
std::string VideoProbe::pal;
std::string VideoProbe::steady;
std::string VideoProbe::dropped;
std::string VideoProbe::irregular;

}  // namespace

TEST_F(VideoProbe, EveryGroupGetsItsOwnSizeTrimAndRate) {
  StitchParam param;
  param.input.type = InputParam::kVideo;
  // Group 0 takes its whole clip of about 1 s. Group 1 asks for 0.5 to 60 and is cut to 0.5 to 2.
  // Group 2 starts at 5, beyond its 1 s clip, so both ends land on 1.
  param.input.groups = {group(ntsc), group(pal, 0.5f, 60), group(ntsc, 5, 0)};
  probe(param);

  auto* first = static_cast<VideoFileGroup*>(param.input.groups[0].get());
  auto* second = static_cast<VideoFileGroup*>(param.input.groups[1].get());
  auto* third = static_cast<VideoFileGroup*>(param.input.groups[2].get());
  EXPECT_EQ(first->width, 64);
  EXPECT_EQ(first->height, 48);
  EXPECT_NEAR(first->fps, 29.97f, 1e-3f);
  // 30 frames at 30000/1001 fps last 1.001 s, not 1 s, hence the tolerance.
  EXPECT_NEAR(first->end, 1.0f, 0.05f);  // end 0 becomes the duration
  EXPECT_FLOAT_EQ(first->start, 0.0f);

  // Matroska: the duration comes from the container.
  EXPECT_EQ(second->width, 80);
  EXPECT_FLOAT_EQ(second->fps, 25.0f);
  EXPECT_FLOAT_EQ(second->start, 0.5f);
  EXPECT_NEAR(second->end, 2.0f, 0.05f);

  EXPECT_NEAR(third->start, 1.0f, 0.05f);  // clamped into the file
  EXPECT_NEAR(third->end, 1.0f, 0.05f);

  EXPECT_EQ(param.blend.captureTime, 500);  // 0 becomes 500
  // An unset output rate takes the first group's 29.97, not the 25 of group 1.
  EXPECT_NEAR(param.output.fps, 29.97f, 1e-3f);
}

// The rate a group's video keeps is its clips', not lens 0's average: a lens
// 0 that dropped frames (25 fps on average) or whose frames come at irregular
// times (29.4 on average) leaves the group at 30, and an output rate of 30 is
// then no rate that goes unused.
TEST_F(VideoProbe, AGroupKeepsItsClipsRateWhateverLens0Lacks) {
  for (const std::string& first : {dropped, irregular}) {
    SCOPED_TRACE(first);
    StitchParam param;
    param.input.type = InputParam::kVideo;
    auto g = group(first);
    // Replaces the two files set by group(), which would have put the odd clip in every place and
    // left no steady clip to take the rate from.
    g->files = {first, steady, steady};
    param.input.groups = {g};
    param.output.fps = 30;
    testing::internal::CaptureStdout();
    param.detectVideoInfo();
    const auto warnings = halvo_test::logTexts(testing::internal::GetCapturedStdout(), "WARNING");
    EXPECT_FLOAT_EQ(g->fps, 30.0f);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

TEST_F(VideoProbe, CaptureTimeIsHeldInsideTheFirstFile) {
  StitchParam param;
  param.input.type = InputParam::kVideo;
  param.input.groups = {group(pal)};
  // Far past the 2 s clip: the time is pulled back to 500 ms before its end, 2000 - 500 = 1500.
  param.blend.captureTime = 1000000;
  // A rate that is already set must survive, although the clip runs at 25.
  param.output.fps = 24;
  probe(param);
  EXPECT_NEAR(param.blend.captureTime, 1500, 50);
  EXPECT_FLOAT_EQ(param.output.fps, 24.0f);
}

TEST_F(VideoProbe, FilesThatCannotBeProbedLeaveTheirGroupAlone) {
  StitchParam param;
  param.input.type = InputParam::kVideo;
  const std::string missing = dir->file("missing.mp4");
  const std::string garbage = dir->file("garbage.mp4");
  halvo_test::writeFile(garbage, std::string(4096, '\x5a'));
  auto empty = std::make_shared<VideoFileGroup>();
  // The readable group comes last, so its rate of 25 shows that the three failures before it did
  // not end the probing.
  param.input.groups = {group(missing, 0, 0), group(garbage), empty, group(pal)};
  const auto errors = probe(param);
  EXPECT_FALSE(errors.empty());
  // Groups are counted from 0 in the message, so 2 is the one with the empty file list.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "video group 2 has no files"), errors.end());
  for (int i = 0; i < 3; ++i) {
    auto* g = static_cast<VideoFileGroup*>(param.input.groups[i].get());
    EXPECT_EQ(g->width, 0) << i;
    EXPECT_FLOAT_EQ(g->end, 0.0f) << i;
    EXPECT_FLOAT_EQ(g->fps, 0.0f) << i;
  }
  EXPECT_FLOAT_EQ(static_cast<VideoFileGroup*>(param.input.groups[3].get())->fps, 25.0f);
  // Only the first group sets the job's values.
  EXPECT_EQ(param.blend.captureTime, 0);
  // Group 3 was probed, yet its values do not stand in for those of the failed group 0.
  EXPECT_FLOAT_EQ(param.output.fps, 0.0f);
}

TEST_F(VideoProbe, RefusesJobsWithoutVideoGroups) {
  StitchParam image;
  image.input.type = InputParam::kImage;
  image.input.groups = {group(ntsc)};
  StitchParam none;
  none.input.type = InputParam::kVideo;
  // One job has a readable clip but the wrong type, the other the right type but no groups; both
  // must end in the same single error.
  for (StitchParam* param : {&image, &none}) {
    EXPECT_EQ(probe(*param), (std::vector<std::string>{"no video group"}));
  }
  EXPECT_EQ(image.input.groups[0]->width, 0);
}
