// What the blender and its facade promise about inputs and outputs: refusals
// of unusable inputs, output creation and reuse, regions, blender and panorama
// types without an implementation.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core/affine.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "BlenderTestRig.h"
#include "SanitizerBuild.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace vlq::test {
namespace {

// Blends tiny synthetic images from a six-lens ring, partly through BlenderProbe and partly
// through the SeamlessBlender facade, and checks return values, buffers and pixels. ready() hands
// out a probe already initialised for the inputs that sizes() and lensImages() make, so a test
// varies just the part it is about. Where a whole panorama is expected, it comes from another
// blend instead of a stored digest, and the largest channel difference must be zero. This relies
// on lensImages() giving the same pixels on each call. Speed is set before init, rotation and
// region before the blend they apply to.
constexpr int kFish = 160;
constexpr int kOutW = 256, kOutH = 128;

// The fisheyes are square, so callers pass the same list for widths and heights. A count other
// than six disagrees with the six-lens ring, which makes init fail.
std::vector<int> sizes(int n = 6) { return std::vector<int>(n, kFish); }

// Six small fisheyes of distinct flat colours with a little texture.
std::vector<cv::Mat> lensImages(int n = 6, int size = kFish) {
  std::vector<cv::Mat> images;
  // The fixed seed makes every call repeat the same noise. Separate calls can therefore feed two
  // blenders that are compared, and lensImages(5) equals the first five images of lensImages().
  cv::RNG rng(5);
  for (int i = 0; i < n; ++i) {
    // Lens 0 starts at (0, 200, 100) and lens 5 at (200, 50, 100). With noise of at most 19, no
    // channel of the six goes above 219, so nothing saturates and the lenses stay distinct.
    cv::Mat img(size, size, CV_8UC3, cv::Scalar(40 * i, 200 - 30 * i, 100));
    cv::Mat noise(size, size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 20);
    images.push_back(img + noise);
  }
  return images;
}

std::unique_ptr<BlenderProbe> ready() {
  auto probe = std::make_unique<BlenderProbe>();
  probe->setSpeed(SPEED_FAST);
  // The row threads split any map the same way: ThreadSanitizer runs them on
  // a smaller one than the default 1024 x 512.
  if (halvo_test::kThreadSanitizer) probe->setMapWidthAndHeight(512, 256);
  // A gtest ASSERT cannot be used in a function that returns a value. If init fails here, the
  // failure is recorded and the caller still receives the probe.
  EXPECT_TRUE(probe->init(ringOffset(6, kFish, 78.0f), sizes(), sizes(), kOutW, kOutH));
  return probe;
}

TEST(SeamlessBlenderInputs, UnusableImagesAreRefusedWithoutTouchingTheOutput) {
  auto probe = ready();
  struct Case {
    const char* name;
    std::vector<cv::Mat> images;
  };
  // Each case spoils one property of an otherwise valid set, so a refusal can be traced to that
  // property.
  std::vector<Case> cases;
  cases.push_back({"five images", lensImages(5)});
  cases.push_back({"seven images", lensImages(7)});
  {
    auto imgs = lensImages();
    imgs[3] = cv::Mat();
    cases.push_back({"an empty image", imgs});
  }
  {
    auto imgs = lensImages();
    // This image is 168 pixels square where init was told 160; the other five still fit.
    imgs[2] = lensImages(1, kFish + 8)[0];
    cases.push_back({"an image of another size", imgs});
  }
  {
    auto imgs = lensImages();
    // The conversion keeps width and height, leaving the channel count as the only mismatch.
    cv::cvtColor(imgs[4], imgs[4], cv::COLOR_BGR2BGRA);
    cases.push_back({"a four-channel image", imgs});
  }
  for (Case& c : cases) {
    // The output already has the right size and type, so a blender that started writing before
    // checking its inputs would leave bytes other than 7.
    cv::Mat out(kOutH, kOutW, CV_8UC3, cv::Scalar(7, 7, 7));
    EXPECT_FALSE(probe->blendImage(c.images, out)) << c.name;
    EXPECT_FALSE(probe->blendFrame(c.images, out)) << c.name;
    // countNonZero takes a single channel, hence the reshape; the comparison marks every byte that
    // is no longer 7.
    EXPECT_EQ(cv::countNonZero(out.reshape(1) != 7), 0) << c.name;
  }
  cv::Mat single = lensImages(1)[0], out;
  EXPECT_FALSE(probe->blendImage(single, out)) << "one image instead of a vector";

  BlenderProbe fresh;
  EXPECT_FALSE(fresh.blendImage(lensImages(), out)) << "blend before init";

  // The ring has six lenses but only five sizes are given. The probe was usable until now, so the
  // blend that follows also shows that a failed init does not leave the earlier setup in force.
  EXPECT_FALSE(probe->init(ringOffset(6, kFish, 78.0f), sizes(5), sizes(5), kOutW, kOutH));
  EXPECT_FALSE(probe->blendImage(lensImages(), out)) << "blend after a failed init";
}

TEST(SeamlessBlenderInputs, ImageViewsAreReadAsTheirOwnPixels) {
  // A lens image that is a view into a wider frame is not continuous.
  auto probe = ready();
  auto images = lensImages();
  std::vector<cv::Mat> views = images;
  // A row of the view holds 480 bytes, but the next one starts 960 bytes on. Code that assumed
  // packed rows would pick up the magenta half and change the panorama.
  cv::Mat wide(kFish, kFish * 2, CV_8UC3, cv::Scalar(255, 0, 255));
  images[1].copyTo(wide.colRange(kFish, 2 * kFish));
  views[1] = wide.colRange(kFish, 2 * kFish);
  cv::Mat expected, actual;
  ASSERT_TRUE(probe->blendImage(images, expected));
  // A second probe keeps anything the first blend left behind out of the comparison.
  ASSERT_TRUE(ready()->blendImage(views, actual));
  EXPECT_EQ(cv::norm(expected, actual, cv::NORM_INF), 0.0);
}

TEST(SeamlessBlenderOutput, CreatedReusedOrReplaced) {
  auto probe = ready();
  const auto images = lensImages();

  cv::Mat created;
  ASSERT_TRUE(probe->blendImage(images, created));
  EXPECT_EQ(created.size(), cv::Size(kOutW, kOutH));
  EXPECT_EQ(created.type(), CV_8UC3);
  EXPECT_EQ(probe->roi(), cv::Rect(0, 0, kOutW, kOutH));

  cv::Mat reused(kOutH, kOutW, CV_8UC3, cv::Scalar::all(0));
  // An unchanged data pointer after the blend proves that a fitting output is written in place,
  // which callers holding views of the buffer depend on.
  const uchar* buffer = reused.data;
  ASSERT_TRUE(probe->blendImage(images, reused));
  EXPECT_EQ(reused.data, buffer);
  EXPECT_EQ(cv::norm(reused, created, cv::NORM_INF), 0.0);

  // One output has the wrong size, the other the right size but the wrong depth. Both must be
  // replaced, and none of the 9s may survive.
  for (cv::Mat wrong : {cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(9)),
                        cv::Mat(kOutH, kOutW, CV_16UC3, cv::Scalar::all(9))}) {
    ASSERT_TRUE(probe->blendImage(images, wrong));
    EXPECT_EQ(wrong.size(), cv::Size(kOutW, kOutH));
    EXPECT_EQ(wrong.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(wrong, created, cv::NORM_INF), 0.0);
  }
}

TEST(SeamlessBlenderOutput, RegionIsTheOnlyPartWritten) {
  const auto images = lensImages();
  cv::Mat whole;
  ASSERT_TRUE(ready()->blendImage(images, whole));

  auto probe = ready();
  // The region is given in coordinates of the caller's image: rows 128 to 255 of a 256-row output,
  // while the blender itself still works at 256 x 128.
  probe->setOutROI(cv::Rect(0, kOutH, kOutW, kOutH));
  cv::Mat stacked(2 * kOutH, kOutW, CV_8UC3, cv::Scalar(1, 2, 3));
  ASSERT_TRUE(probe->blendImage(images, stacked));
  EXPECT_EQ(cv::norm(stacked.rowRange(kOutH, 2 * kOutH), whole, cv::NORM_INF), 0.0);
  const cv::Mat untouched(kOutH, kOutW, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(cv::norm(stacked.rowRange(0, kOutH), untouched, cv::NORM_INF), 0.0);

  // A region that does not fit is refused rather than written out of bounds.
  cv::Mat small(kOutH, kOutW, CV_8UC3, cv::Scalar::all(0));
  // The region still set on the probe ends at row 256, but this image has 128 rows.
  EXPECT_FALSE(probe->blendImage(images, small));
}

// The guard of the weighted blend's shortcut (lenses without weight within two
// map pixels are skipped): every pixel recomputed over all lenses, with the
// implementation's own weights and maps, must come out byte for byte the same.
// It says nothing about whether those weights and maps are right; the maps
// suite and the round trips cover the blend itself.
TEST(SeamlessBlenderOutput, SkippingLensesWithoutWeightChangesNoPixel) {
  const auto images = lensImages();
  for (bool turned : {false, true}) {
    auto probe = ready();
    const cv::Matx33f tilt = cv::Matx33f(cv::Affine3f(cv::Vec3f(0.3f, -0.2f, 1.1f)).rotation());
    if (turned) probe->setRotation(cv::Mat(tilt));
    cv::Mat out;
    ASSERT_TRUE(probe->blendImage(images, out));
    int written = 0;
    // Row 0 is left out because the blend overwrites it with row 1, so its own weighted pixels
    // cannot be seen in the output.
    for (int r = 1; r < kOutH; ++r) {
      if (r == kOutH - 2) continue;  // a copy of the last row
      for (int c = 0; c < kOutW; ++c) {
        cv::Vec3b expected;
        // A false return means that no lens has weight at this pixel. The blend leaves such pixels
        // alone, and in an output it created itself they are black.
        if (!probe->expectedPixel(images, r, c, expected)) {
          ASSERT_EQ(out.at<cv::Vec3b>(r, c), cv::Vec3b(0, 0, 0)) << r << "," << c;
          continue;
        }
        ASSERT_EQ(out.at<cv::Vec3b>(r, c), expected) << turned << " at " << r << "," << c;
        ++written;
      }
    }
    // Keeps the test from passing on nothing but weightless pixels. The loop visits 126 rows of
    // 256, or 32256 pixels, and more than 125 * 256 * 99 / 100 = 31680 of them must have been
    // compared.
    EXPECT_GT(written, (kOutH - 3) * kOutW * 99 / 100) << turned;
    // The first and the second-last rows are copies of their neighbours.
    EXPECT_EQ(cv::norm(out.row(0), out.row(1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(out.row(kOutH - 2), out.row(kOutH - 1), cv::NORM_INF), 0.0);
  }
}

TEST(SeamlessBlenderFacade, CreateOutImageByBlenderType) {
  struct Case {
    int blenderType;
    int expectedType;  // -1: the output is left alone
  };
  const Case cases[] = {{0, CV_8UC3}, {2, CV_8UC3}, {3, CV_16UC1}, {1, -1}, {4, -1}, {5, -1}, {9, -1}};
  for (const Case& c : cases) {
    SeamlessBlender facade(static_cast<BLENDERTYPE>(c.blenderType), PANO_MONO);
    cv::Mat empty;
    facade.createOutImage(empty, 1920, 960);
    // A wrongly sized image has to be swapped for a zeroed one, just like an empty one; for types
    // that create nothing it must keep its 100 x 100 size.
    cv::Mat prefilled(100, 100, CV_8UC3, cv::Scalar::all(4));
    facade.createOutImage(prefilled, 1920, 960);
    if (c.expectedType < 0) {
      EXPECT_TRUE(empty.empty()) << c.blenderType;
      EXPECT_EQ(prefilled.size(), cv::Size(100, 100)) << c.blenderType;
      continue;
    }
    for (const cv::Mat* m : {&empty, &prefilled}) {
      EXPECT_EQ(m->size(), cv::Size(1920, 960)) << c.blenderType;
      EXPECT_EQ(m->type(), c.expectedType) << c.blenderType;
      EXPECT_EQ(cv::countNonZero(m->reshape(1)), 0) << c.blenderType;
    }
    // An image that already fits keeps both its buffer and its contents: the 4s must still be
    // there, so callers cannot count on createOutImage to clear a reused output.
    cv::Mat right(960, 1920, c.expectedType, cv::Scalar::all(4));
    const uchar* buffer = right.data;
    facade.createOutImage(right, 1920, 960);
    EXPECT_EQ(right.data, buffer) << c.blenderType;
    EXPECT_EQ(cv::countNonZero(right.reshape(1) != 4), 0) << c.blenderType;
  }
}

TEST(SeamlessBlenderFacade, MonoBlendEqualsTheImplementation) {
  const auto images = lensImages();
  cv::Mat direct;
  ASSERT_TRUE(ready()->blendImage(images, direct));

  SeamlessBlender facade(BLENDER_CPU, PANO_MONO);
  facade.setSpeed(SPEED_FAST);
  ASSERT_TRUE(facade.init(ringOffset(6, kFish, 78.0f), sizes(), sizes(), kOutW, kOutH));
  // Starts with a size that does not fit, so the facade path has to replace the output as well.
  cv::Mat out(10, 10, CV_8UC3);
  ASSERT_TRUE(facade.blendImage(images, out));
  EXPECT_EQ(out.size(), cv::Size(kOutW, kOutH));
  EXPECT_EQ(cv::norm(out, direct, cv::NORM_INF), 0.0);
}

// For these combinations init and both blends report success although nothing is blended, so a
// true result alone does not mean there is a panorama. Blender type 0 still creates its output,
// which stays black; the other types leave it empty.
TEST(SeamlessBlenderFacade, TypesWithoutAnImplementationBlendNothing) {
  const struct {
    int blender, pano;
    bool createsOutput;
  } cases[] = {{5, 0, false}, {4, 3, false}, {1, 0, false}, {0, 5, true}, {0, 9, true}};
  for (const auto& c : cases) {
    SeamlessBlender facade(static_cast<BLENDERTYPE>(c.blender), static_cast<PANOTYPE>(c.pano));
    facade.setSpeed(SPEED_FAST);
    facade.setRotation(cv::Mat::eye(3, 3, CV_32F));
    EXPECT_TRUE(facade.init(ringOffset(6, kFish, 78.0f), sizes(), sizes(), kOutW, kOutH));
    cv::Mat out;
    EXPECT_TRUE(facade.blendImage(lensImages(), out)) << c.blender << "/" << c.pano;
    EXPECT_TRUE(facade.blendFrame(lensImages(), out)) << c.blender << "/" << c.pano;
    EXPECT_EQ(out.empty(), !c.createsOutput) << c.blender << "/" << c.pano;
    if (c.createsOutput) EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
  }
}

TEST(SeamlessBlenderFacade, FailuresReachTheCaller) {
  SeamlessBlender mono(BLENDER_CPU, PANO_MONO);
  EXPECT_FALSE(mono.init("", sizes(), sizes(), kOutW, kOutH));

  // Mono and stereo are both tried, since a failure must come back through either path.
  for (PANOTYPE pano : {PANO_MONO, PANO_STEREO_LEFT_TOP}) {
    SeamlessBlender facade(BLENDER_CPU, pano);
    facade.setSpeed(SPEED_FAST);
    ASSERT_TRUE(facade.init(ringOffset(6, kFish, 78.0f), sizes(), sizes(), kOutW, kOutH));
    cv::Mat out;
    EXPECT_FALSE(facade.blendImage(lensImages(5), out)) << pano;
    EXPECT_FALSE(facade.blendFrame(lensImages(5), out)) << pano;
    // The same facade then accepts a full set: a refused blend must not spoil later ones.
    EXPECT_TRUE(facade.blendImage(lensImages(), out)) << pano;
  }
}

TEST(SeamlessBlenderFacade, StereoWithASecondOffsetGivesTheBottomEyeItsOwn) {
  // The bottom eye's lenses are turned a quarter of a lens: its half differs
  // from the top half, which keeps the first offset.
  const auto images = lensImages();
  SeamlessBlender same(BLENDER_CPU, PANO_STEREO_LEFT_TOP), other(BLENDER_CPU, PANO_STEREO_LEFT_TOP);
  same.setSpeed(SPEED_FAST);
  other.setSpeed(SPEED_FAST);
  const std::string first = ringOffset(6, kFish, 78.0f);
  ASSERT_TRUE(same.init(first, sizes(), sizes(), kOutW, kOutH));
  // The extra last argument is the second offset. Six lenses sit 60 degrees apart, so a quarter of
  // a lens is the 15 passed to ringOffset.
  ASSERT_TRUE(
      other.init(first, sizes(), sizes(), kOutW, kOutH, ringOffset(6, kFish, 78.0f, 10, 15.0f)));
  cv::Mat a, b;
  ASSERT_TRUE(same.blendImage(images, a));
  ASSERT_TRUE(other.blendImage(images, b));
  // Each eye takes the full height given to init, so the output is 256 x 256 with the top eye in
  // rows 0 to 127.
  ASSERT_EQ(a.size(), cv::Size(kOutW, 2 * kOutH));
  EXPECT_EQ(cv::norm(a.rowRange(0, kOutH), b.rowRange(0, kOutH), cv::NORM_INF), 0.0);
  // Without this check, a facade that ignored the second offset would pass the test.
  EXPECT_GT(cv::norm(a.rowRange(kOutH, 2 * kOutH), b.rowRange(kOutH, 2 * kOutH), cv::NORM_INF),
            0.0);
}

TEST(SeamlessBlenderRotation, UnusableRotationsSwitchItOff) {
  const auto images = lensImages();
  cv::Mat plain;
  ASSERT_TRUE(ready()->blendImage(images, plain));
  auto probe = ready();
  // A 2 x 2 matrix cannot be a rotation in space. The blend must still succeed and match that of a
  // probe that was never given one.
  probe->setRotation(cv::Mat::eye(2, 2, CV_32F));
  cv::Mat out;
  ASSERT_TRUE(probe->blendImage(images, out));
  EXPECT_EQ(cv::norm(out, plain, cv::NORM_INF), 0.0);

  // A double-precision rotation is taken as the same rotation in floats.
  const cv::Matx33d quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  // The entries of this quarter turn are 0, 1 and -1, which floats hold exactly, so the two probes
  // can be required to agree to the byte.
  auto asDouble = ready(), asFloat = ready();
  asDouble->setRotation(cv::Mat(quarter));
  asFloat->setRotation(cv::Mat(cv::Matx33f(quarter)));
  cv::Mat d, f;
  ASSERT_TRUE(asDouble->blendImage(images, d));
  ASSERT_TRUE(asFloat->blendImage(images, f));
  EXPECT_EQ(cv::norm(d, f, cv::NORM_INF), 0.0);
  // Rules out that the two agree only because both rotations were ignored.
  EXPECT_GT(cv::norm(d, plain, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace vlq::test
