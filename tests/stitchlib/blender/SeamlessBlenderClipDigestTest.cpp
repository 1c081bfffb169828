// Pins the panoramas of short clips through the facade, as the video
// stitcher drives it: blendImage, then blendFrame after blendFrame, so the
// state a blender keeps from frame to frame (strips, flows, buffers) shows in
// the bytes. Mono and both stereo layouts, every sampling level, with and
// without a rotation, colour and raw (Bayer) panoramas; into an output the
// blender made itself, one it gets back every frame and a fresh one each
// frame. The digests were recorded from the blender before it kept any state
// of its own beyond the previous frame's strips and flows.
//
// The digests also depend on the test rig's renderer and scene (see
// SeamlessBlenderExactTest.cpp).

#include <gtest/gtest.h>

#include <opencv2/core/affine.hpp>
#include <string>
#include <vector>

#include "../rawblender/RawBlenderRig.h"
#include "ImageDigest.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "SeamlessBlender/WideBlend.h"

namespace vlq::test {
namespace {

using halvo_test::hexDigest;
using halvo_test::imageDigest;

constexpr int kClipFish = 320;

struct Rig {
  int lenses;
  std::string offset;
  std::vector<cv::Mat> fisheyes;
  explicit Rig(int count)
      : lenses(count),
        offset(ringOffset(count, kClipFish, 156.0f, 12)),
        fisheyes(halvo_test::renderFisheyes(halvo_test::makeSyntheticScene(1024, 512), offset)) {}
};

// Six lenses; three for the slow strips, whose flows cost the most.
const Rig& rig(int lenses) {
  static const Rig six(6), three(3);
  return lenses == 3 ? three : six;
}

// Frame k of a clip: the rig's fisheyes shifted by k pixels with their own
// noise, so that consecutive frames differ.
std::vector<cv::Mat> colourFrame(const Rig& rig, int k) {
  std::vector<cv::Mat> images;
  cv::RNG rng(300 + k);
  for (const cv::Mat& f : rig.fisheyes) {
    cv::Mat shifted;
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, k, 0, 1, 0);
    cv::warpAffine(f, shifted, move, f.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    cv::Mat noise(f.size(), CV_16SC3), wide, out;
    rng.fill(noise, cv::RNG::UNIFORM, -6, 7);
    shifted.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(out, CV_8UC3);
    images.push_back(out);
  }
  return images;
}

// How a clip hands its output to the blender.
enum Output { kKept, kFreshEachFrame };

struct Clip {
  const char* name;
  int lenses;
  BLENDERTYPE blender;
  PANOTYPE pano;
  SPEED speed;
  int w, h;
  Output output;
  // The rotation of each blend: '-' none, 'A' or 'B'.
  const char* turns;
  // Whether the first blend is blendImage (the facade's next blendFrame then
  // starts afresh too); otherwise every blend is a blendFrame, as in a video.
  bool stillFirst;
  std::vector<const char*> digests;
};

cv::Mat turn(char which) {
  if (which == '-') return cv::Mat();
  const cv::Vec3f axis = which == 'A' ? cv::Vec3f(0.2f, -0.3f, 0.7f) : cv::Vec3f(-0.4f, 0.1f, 0.3f);
  return cv::Mat(cv::Matx33f(cv::Affine3f(axis).rotation()));
}

void runClip(const Clip& c) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(std::string(c.turns).size(), c.digests.size());
  SeamlessBlender blender(c.blender, c.pano);
  blender.setSpeed(c.speed);
  const Rig& lensRig = rig(c.lenses);
  const std::vector<int> sizes(c.lenses, kClipFish);
  ASSERT_TRUE(blender.init(lensRig.offset, sizes, sizes, c.w, c.h));
  cv::Mat pano;
  for (size_t k = 0; k < c.digests.size(); ++k) {
    blender.setRotation(turn(c.turns[k]));
    std::vector<cv::Mat> images = colourFrame(lensRig, static_cast<int>(k));
    if (c.blender == BLENDER_RAW) images = mosaicsOf(images);
    if (c.output == kFreshEachFrame) pano = cv::Mat();
    testing::internal::CaptureStdout();  // the raw blender prints its stage times
    const bool ok = k == 0 && c.stillFirst ? blender.blendImage(images, pano)
                                           : blender.blendFrame(images, pano);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << "frame " << k;
    EXPECT_EQ(hexDigest(imageDigest(pano)), c.digests[k]) << "frame " << k;
  }
}

// Runs each clip with the eight-pixel AVX2 blend (where the processor has
// it) and with four lanes only: both must give the same bytes.
void runBothForms(const Clip& c) {
  struct AllowWide {
    ~AllowWide() { wide_blend::allow(true); }
  } restore;
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "eight-pixel blend" : "four-lane blend");
    wide_blend::allow(wide);
    runClip(c);
  }
}

// A rotation that changes between frames ('ABBA') takes each frame's.
TEST(ClipDigests, ColourPanoramasKeepTheirBytes) {
  const Clip clips[] = {
      {"mono fast", 6, BLENDER_CPU, PANO_MONO, SPEED_FAST, 768, 384, kKept, "---", true,
       {"7aa2066bcddc219e", "51185e99dab860e7", "386ed9cc8d6c9887"}},
      {"mono fast turning, fresh outputs", 6, BLENDER_CPU, PANO_MONO, SPEED_FAST, 770, 386,
       kFreshEachFrame, "ABBA", false, {"f046443f8b657eac", "a1fcdb9b2b0dc7b6", "4c90f0cda21e4522", "4c48ba3fc3b5e95f"}},
      {"mono medium turned", 6, BLENDER_CPU, PANO_MONO, SPEED_MEDIUM, 768, 384, kKept, "AA",
       false, {"75b19522256d6657", "d8f845afc6468b1c"}},
      {"three lenses slow", 3, BLENDER_CPU, PANO_MONO, SPEED_SLOW, 512, 256, kFreshEachFrame,
       "--", false, {"d317e697cfbe4dd2", "4033dd37c1e5f3a0"}},
      {"stereo left top fast turned", 6, BLENDER_CPU, PANO_STEREO_LEFT_TOP, SPEED_FAST, 512, 256,
       kKept, "AA", false, {"3df8762952cdebb8", "2f3ed2b5603cbb0e"}},
      {"stereo right top fast", 6, BLENDER_CPU, PANO_STEREO_RIGHT_TOP, SPEED_FAST, 512, 256,
       kFreshEachFrame, "--", false, {"4c33603665568573", "4ec74bb77566508b"}},
  };
  for (const Clip& c : clips) runBothForms(c);
}

TEST(ClipDigests, RawPanoramasKeepTheirBytes) {
  const Clip clips[] = {
      {"raw mono fast", 6, BLENDER_RAW, PANO_MONO, SPEED_FAST, 768, 384, kKept, "---", true,
       {"6dead4df84aaf61a", "62ce50124bc79107", "04abe3c904df7253"}},
      {"raw stereo fast turned", 6, BLENDER_RAW, PANO_STEREO_LEFT_TOP, SPEED_FAST, 512, 256,
       kFreshEachFrame, "AA", false, {"a8784884001f0607", "3f29f4990b627569"}},
  };
  for (const Clip& c : clips) runClip(c);
}

}  // namespace
}  // namespace vlq::test
