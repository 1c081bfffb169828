// A group lasts as its pictures do: Matroska and FLV writers start the
// pictures of a clip with AAC sound ~21 ms after its sound (the encoder's
// priming), and that lead is no length. A lens one frame short of the others
// is within the rounding of lengths in every container: no "lasts" WARNING,
// as for MP4 clips.

#include <gtest/gtest.h>

#include <filesystem>

#include "TestFixtures.h"
#include "VideoJobSupport.h"

// A namespace of its own: the suite is built as one unit.
namespace video_group_length_test {
namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

std::string input(const std::string& name) {
  return std::string(HALVO_FIXTURES_DIR) + "/video/inputs/" + name;
}

// times-all (30 frames at 30 fps, AAC sound) without its last frame, in
// `ext`, without sound: its pictures start at 0.
std::string oneFrameShort(const std::string& ext) {
  return halvo_test::sharedFixture(halvo_test::fixtureName("video/group-length/short", {ext}, "." + ext),
                                   [&](const std::string& path) {
                                     return halvo_test::runTool(
                                         "ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", input("times-all.mp4"),
                                                    "-frames:v", "29", "-c:v", "libx264", "-crf", "12", "-pix_fmt",
                                                    "yuv420p", "-an", path});
                                   });
}

TEST(GroupLength, ALensOneFrameShortIsNoShorterLensInAnyContainer) {
  struct Case {
    std::string name;
    std::string lens0;  // with AAC sound
    std::string ext;
  };
  const std::vector<Case> cases = {
      {"mp4", input("times-all.mp4"), "mp4"},
      {"mkv, lens 0's pictures at 0.021 s", input("times-sound.mkv"), "mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.lens0)) << "the fixture clip is missing";
    const std::string shortClip = oneFrameShort(c.ext);
    ASSERT_FALSE(shortClip.empty()) << "the short clip could not be made";
    ScratchDir dir("video-group-length");
    const auto job = video_test::threeLensJob({c.lens0, shortClip, shortClip}, 160, 160, dir.file("pano.mp4"));
    const auto result = halvo_test::runStitchJob(dir, "job", job.xml());
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    for (const std::string& line : halvo_test::logTexts(result.output, "WARNING")) {
      EXPECT_EQ(line.find(" lasts "), std::string::npos) << line;
    }
    // The video holds the short lens's 29 frames.
    EXPECT_EQ(video_test::videoFrames(dir, job.dst), 29);
  }
}

}  // namespace
}  // namespace video_group_length_test
