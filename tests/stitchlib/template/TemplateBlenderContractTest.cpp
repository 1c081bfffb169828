// What the template blender and its facade promise about inputs and outputs:
// refusals of unusable inputs, output creation and reuse, the stereo halves,
// and blender types without an implementation.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SanitizerBuild.h"
#include "TemplateBlender/TemplateBlender.h"
#include "TemplateTestRig.h"

namespace vlq::test {
namespace {

// The refusal text expected in the image checks spells this size out as 160x160, so the two must
// change together.
constexpr int kFish = 160;
// The eye and row threads split any panorama and map the same way, and the
// halves, types and outputs checked here do not depend on the size: the
// sanitizer builds run them on smaller ones (the maps' default is 1024 x 512;
// the round-trip suite blends at full size under AddressSanitizer).
constexpr int kEyeW = halvo_test::smallerUnderSanitizers(1024, 512);
// Height of one eye. A stereo output has the same width and twice this height, with one eye above
// the other.
constexpr int kEyeH = kEyeW / 2;
constexpr int kSanitizerMapW = 512, kSanitizerMapH = 256;

// The facade; under the sanitizers its implementations build smaller maps.
class Facade : public TemplateBlender {
 public:
  // Shrinks the maps before the caller can run init. A slot in impl can be null, so each one is
  // tested first.
  Facade(BLENDERTYPE type, PANOTYPE pano) : TemplateBlender(type, pano) {
    if (!halvo_test::kThreadSanitizer && !halvo_test::kAddressSanitizer) return;
    for (auto& eye : impl) {
      if (eye) eye->setMapWidthAndHeight(kSanitizerMapW, kSanitizerMapH);
    }
  }
};

// The count and the size can be varied separately, which the refusal cases use to make lists that
// do not fit the offset.
std::vector<int> sizes(int n = 6, int size = kFish) { return std::vector<int>(n, size); }
std::string offset(int n = 6) { return halvo_test::ringOffset(n, kFish, kFish, 78.0f, 10); }

struct Logged {
  bool result;
  std::string log;
};
// Runs the call to its end before reading the capture, so the log holds what the call printed to
// stdout along with its result.
template <typename Call>
Logged logged(Call call) {
  testing::internal::CaptureStdout();
  const bool result = call();
  return {result, testing::internal::GetCapturedStdout()};
}

// Blends the same six lens images with a new facade each time, so nothing carries over between
// results. The angle is set before init and the masks after it, because init builds the weights
// from the angle and the masks then replace them.
cv::Mat blendEye(PANOTYPE pano, float blendAngle = 5.0f,
                 const std::vector<cv::Mat>* masks = nullptr) {
  Facade blender(BLENDER_CPU, pano);
  blender.setBlendAngle(blendAngle);
  EXPECT_TRUE(blender.init(offset(), sizes(), sizes(), kEyeW, kEyeH));
  if (masks) blender.setAlpha(*masks);
  cv::Mat out;
  EXPECT_TRUE(blender.blendImage(lensImages(6, kFish), out));
  return out;
}

TEST(TemplateBlenderFacade, StereoHalvesAreTheSingleEyeBlends) {
  const cv::Mat left = blendEye(PANO_LEFT_EYE), right = blendEye(PANO_RIGHT_EYE);
  // If the two eyes gave equal images, the comparisons below would pass even with the halves
  // swapped.
  ASSERT_GT(cv::norm(left, right, cv::NORM_INF), 0.0);
  for (PANOTYPE pano : {PANO_STEREO_LEFT_TOP, PANO_STEREO_RIGHT_TOP}) {
    const cv::Mat stereo = blendEye(pano);
    ASSERT_EQ(stereo.size(), cv::Size(kEyeW, 2 * kEyeH));
    ASSERT_EQ(stereo.type(), CV_8UC3);
    // The panorama type names the eye on top. With kEyeH = 512, PANO_STEREO_LEFT_TOP has the left
    // eye in rows 0 to 511 and the right eye in rows 512 to 1023.
    const cv::Mat& top = pano == PANO_STEREO_LEFT_TOP ? left : right;
    const cv::Mat& bottom = pano == PANO_STEREO_LEFT_TOP ? right : left;
    EXPECT_EQ(cv::norm(stereo.rowRange(0, kEyeH), top, cv::NORM_INF), 0.0) << "pano " << pano;
    EXPECT_EQ(cv::norm(stereo.rowRange(kEyeH, 2 * kEyeH), bottom, cv::NORM_INF), 0.0)
        << "pano " << pano;
  }
}

TEST(TemplateBlenderFacade, BlendAngleAndMasksReachBothEyes) {
  // An angle other than the helper's default of 5, so a half whose eye did not receive it would
  // differ from the single-eye blend made with 12.
  const cv::Mat stereo = blendEye(PANO_STEREO_LEFT_TOP, 12.0f);
  EXPECT_EQ(cv::norm(stereo.rowRange(0, kEyeH), blendEye(PANO_LEFT_EYE, 12.0f), cv::NORM_INF), 0.0);
  EXPECT_EQ(
      cv::norm(stereo.rowRange(kEyeH, 2 * kEyeH), blendEye(PANO_RIGHT_EYE, 12.0f), cv::NORM_INF),
      0.0);

  // The same masks give both eyes the same weights, and the maps do not
  // depend on the eye: the halves agree.
  std::vector<cv::Mat> masks(6, cv::Mat::zeros(32, 64, CV_32F));
  // Only lens 2 gets any weight, so both halves show that one lens through the same map.
  masks[2] = cv::Mat::ones(32, 64, CV_32F);
  const cv::Mat masked = blendEye(PANO_STEREO_RIGHT_TOP, 5.0f, &masks);
  EXPECT_EQ(cv::norm(masked.rowRange(0, kEyeH), masked.rowRange(kEyeH, 2 * kEyeH), cv::NORM_INF),
            0.0);
  // Two black halves would also be equal, so this makes sure something was drawn. The reshape to
  // one channel is needed because countNonZero does not take three-channel images.
  EXPECT_GT(cv::countNonZero(masked.reshape(1)), 0);
}

TEST(TemplateBlenderFacade, TypesWithoutAnImplementationLeaveTheOutput) {
  // Every call on such a facade still returns true, both for a single eye and for a stereo type,
  // although no eye does any work.
  for (BLENDERTYPE type : {BLENDER_RAW, BLENDER_OPENCL_RAW, BLENDERTYPE(1), BLENDERTYPE(4)}) {
    for (PANOTYPE pano : {PANO_MONO, PANO_STEREO_LEFT_TOP}) {
      TemplateBlender blender(type, pano);
      EXPECT_TRUE(blender.init(offset(), sizes(), sizes(), 64, 32));
      blender.setRotation(cv::Mat::eye(3, 3, CV_32F));
      blender.setBlendAngle(8.0f);
      // Differs in size and type from the 64 x 32 colour output that init asked for, so an output
      // created by the facade would show.
      cv::Mat given(7, 9, CV_8UC1, cv::Scalar(42));
      const cv::Mat copy = given.clone();
      EXPECT_TRUE(blender.blendImage(lensImages(6, kFish), given));
      EXPECT_EQ(given.size(), copy.size());
      EXPECT_EQ(cv::norm(given, copy, cv::NORM_INF), 0.0);
    }
  }
  // A panorama type above 4 builds nothing either.
  TemplateBlender none(BLENDER_CPU, PANOTYPE(5));
  // Nothing is initialised here. With no eye to run, the blend still returns true and leaves an
  // unallocated output unallocated.
  cv::Mat empty;
  EXPECT_TRUE(none.blendImage(lensImages(6, kFish), empty));
  EXPECT_TRUE(empty.empty());
}

TEST(TemplateBlenderFacade, OutputsOfTheWrongSizeOrTypeAreReplaced) {
  Facade mono(BLENDER_CPU, PANO_MONO);
  ASSERT_TRUE(mono.init(offset(), sizes(), sizes(), 128, 64));
  const auto images = lensImages(6, kFish);
  // The first output has the right type but the wrong size, the second the right size but the
  // wrong type. Either one alone must cause a replacement.
  for (cv::Mat given : {cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(9)),
                        cv::Mat(64, 128, CV_16UC1, cv::Scalar::all(9))}) {
    ASSERT_TRUE(mono.blendImage(images, given));
    EXPECT_EQ(given.size(), cv::Size(128, 64));
    EXPECT_EQ(given.type(), CV_8UC3);
  }
  cv::Mat reference;
  ASSERT_TRUE(mono.blendImage(images, reference));
  // A right-sized output is written into, not reallocated.
  cv::Mat reused(64, 128, CV_8UC3, cv::Scalar::all(0));
  // Taken before the blend: an unchanged pointer afterwards shows that the caller's buffer was
  // kept.
  const uchar* data = reused.data;
  ASSERT_TRUE(mono.blendImage(images, reused));
  EXPECT_EQ(reused.data, data);
  EXPECT_EQ(cv::norm(reused, reference, cv::NORM_INF), 0.0);

  Facade stereo(BLENDER_CPU, PANO_STEREO_LEFT_TOP);
  ASSERT_TRUE(stereo.init(offset(), sizes(), sizes(), 128, 64));
  // The replacement must have room for both eyes: init asked for 128 x 64 per eye, so the output
  // becomes 128 x 128.
  cv::Mat small(10, 10, CV_8UC3);
  ASSERT_TRUE(stereo.blendImage(images, small));
  EXPECT_EQ(small.size(), cv::Size(128, 128));
}

TEST(TemplateBlenderInputs, UnusableInitsAreRefused) {
  struct Case {
    std::string name;
    std::string offset;
    std::vector<int> widths, heights;
    int outW, outH;
  };
  // Each case spoils one thing and keeps the rest usable. The single lens, for example, comes with
  // lists of length one, so only the lens count can be the cause of the refusal.
  const std::vector<Case> cases = {
      {"one lens", offset(1), sizes(1), sizes(1), 64, 32},
      {"five input widths", offset(), sizes(5), sizes(), 64, 32},
      {"input height 1", offset(), sizes(), std::vector<int>(6, 1), 64, 32},
      {"output width 0", offset(), sizes(), sizes(), 0, 32},
      {"empty offset", "", sizes(), sizes(), 64, 32},
  };
  for (const Case& c : cases) {
    // A new blender per case, since the blend check below relies on no init having succeeded
    // before.
    TemplateBlender blender(BLENDER_CPU, PANO_MONO);
    const Logged r =
        logged([&] { return blender.init(c.offset, c.widths, c.heights, c.outW, c.outH); });
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_NE(r.log.find("ERROR"), std::string::npos) << c.name;
    // Blends wait for a successful init.
    cv::Mat out;
    const Logged blend = logged([&] { return blender.blendImage(lensImages(6, kFish), out); });
    EXPECT_FALSE(blend.result) << c.name;
    EXPECT_NE(blend.log.find("before a successful init"), std::string::npos) << c.name;
  }
}

TEST(TemplateBlenderInputs, UnusableImagesAreRefusedWithoutTouchingTheOutput) {
  // Calls the implementation directly, without the facade, so the refusals checked here are its
  // own.
  TemplateProbe probe;
  ASSERT_TRUE(probe.init(offset(), sizes(), sizes(), 128, 64));
  struct Case {
    std::string name;
    std::vector<cv::Mat> images;
    std::string says;
  };
  std::vector<Case> cases;
  cases.push_back({"five images", lensImages(5, kFish), "5 images given for 6 lenses"});
  {
    auto imgs = lensImages(6, kFish);
    imgs[3] = cv::Mat();
    // The message counts lenses from 0, so it names the index changed above.
    cases.push_back({"an empty image", imgs, "image of lens 3 is empty"});
  }
  {
    auto imgs = lensImages(6, kFish);
    imgs[1] = cv::Mat(kFish, kFish, CV_8UC1, cv::Scalar(1));
    cases.push_back({"a grey image", imgs, "not 8-bit three-channel"});
  }
  {
    auto imgs = lensImages(6, kFish);
    // 168 x 168 against the 160 x 160 given to init, with the right type, so only the size is
    // wrong.
    imgs[4] = lensImages(1, kFish + 8)[0];
    cases.push_back({"an image of another size", imgs, "init was given 160x160"});
  }
  for (const Case& c : cases) {
    // Already of the right size and type and filled with a known colour, so a refused blend that
    // had begun writing would be noticed.
    cv::Mat out(64, 128, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat before = out.clone();
    const Logged r = logged([&] { return probe.blendImage(c.images, out); });
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_NE(r.log.find("ERROR"), std::string::npos) << c.name;
    EXPECT_NE(r.log.find(c.says), std::string::npos) << c.name << ": " << r.log;
    EXPECT_EQ(cv::norm(out, before, cv::NORM_INF), 0.0) << c.name;
  }
  cv::Mat out;
  // A single image in place of a vector is refused with a message of its own.
  const Logged single = logged([&] { return probe.blendImage(lensImages(1, kFish)[0], out); });
  EXPECT_FALSE(single.result);
  EXPECT_NE(single.log.find("vector of images"), std::string::npos);

  // More images than lenses: the extra ones are not used. Non-continuous
  // images blend like their copies.
  cv::Mat reference;
  ASSERT_TRUE(probe.blendImage(lensImages(6, kFish), reference));
  cv::Mat extra;
  ASSERT_TRUE(probe.blendImage(lensImages(7, kFish), extra));
  EXPECT_EQ(cv::norm(extra, reference, cv::NORM_INF), 0.0);
  std::vector<cv::Mat> views;
  for (const cv::Mat& img : lensImages(6, kFish)) {
    // The view covers columns 5 to 164 of a 170-column image. Its rows hold 480 bytes of pixels
    // but start 510 bytes apart, so code that took the data as one packed block would drift into
    // the black margins. The view shares ownership of the pixels, which keeps them alive after
    // wide goes out of scope.
    cv::Mat wide(kFish, kFish + 10, CV_8UC3, cv::Scalar::all(0));
    img.copyTo(wide.colRange(5, 5 + kFish));
    views.push_back(wide.colRange(5, 5 + kFish));
    ASSERT_FALSE(views.back().isContinuous());
  }
  cv::Mat fromViews;
  ASSERT_TRUE(probe.blendImage(views, fromViews));
  EXPECT_EQ(cv::norm(fromViews, reference, cv::NORM_INF), 0.0);
  // Without a call to setOutROI the region is the whole output.
  EXPECT_EQ(probe.roi(), cv::Rect(0, 0, 128, 64));
}

// Implementations standing in for the OpenCL one and for one that throws.
struct Call {
  // Number of the eye that was called, 0 or 1.
  int impl;
  std::string what;
  // For a "roi" entry the region just set, for a blend the region in force at that moment.
  cv::Rect roi;
};
// Does no blending: it writes region and blend calls to a list shared by both eyes, so their order
// across the eyes can be checked.
class FakeImpl : public TemplateBlenderBase {
 public:
  FakeImpl(int id, std::vector<Call>* calls, bool throws) : id(id), calls(calls), throws(throws) {}
  void setRotation(cv::InputArray) override {}
  bool init(const std::string&, const std::vector<int>&, const std::vector<int>&, int,
            int) override {
    return true;
  }
  void setAlpha(cv::InputArray) override {}
  bool blendImage(cv::InputArray, cv::InputOutputArray output) override {
    // Throws before anything is recorded, so a failing eye leaves no entry in the list.
    if (throws) throw std::runtime_error("lens images unusable");
    calls->push_back({id,
                      "blend " + std::to_string(output.cols()) + "x" +
                          std::to_string(output.rows()) + (output.isUMat() ? " umat" : ""),
                      outROI});
    return true;
  }
  void setOutROI(const cv::Rect& roi) override {
    calls->push_back({id, "roi", roi});
    // Passed on to the base class, because blendImage records outROI from there.
    TemplateBlenderBase::setOutROI(roi);
  }

 private:
  int id;
  // Owned by the test and not by the fake, so it must outlive the blender.
  std::vector<Call>* calls;
  bool throws;
};

// The stereo type makes the facade run two eyes, and the constructor then puts a fake in each slot
// in place of what the base class built.
class FacadeWithFakes : public TemplateBlender {
 public:
  FacadeWithFakes(BLENDERTYPE type, std::vector<Call>* calls, bool secondThrows)
      : TemplateBlender(type, PANO_STEREO_LEFT_TOP) {
    impl[0] = std::make_unique<FakeImpl>(0, calls, false);
    impl[1] = std::make_unique<FakeImpl>(1, calls, secondThrows);
  }
};

TEST(TemplateBlenderFacade, OpenclStereoRunsTheEyesInTurnOnRegions) {
  std::vector<Call> calls;
  FacadeWithFakes blender(BLENDER_OPENCL, &calls, false);
  ASSERT_TRUE(blender.init(offset(), sizes(), sizes(), 64, 32));
  cv::UMat out;
  EXPECT_TRUE(blender.blendImage(lensImages(6, kFish), out));
  EXPECT_EQ(out.size(), cv::Size(64, 64));
  EXPECT_EQ(out.type(), CV_8UC3);
  // Region, blend, region, blend: eye 0 finishes before eye 1 starts. Both receive the whole 64 x
  // 64 UMat and are told their half through the region, rows 0 to 31 and then rows 32 to 63.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].impl, 0);
  EXPECT_EQ(calls[0].roi, cv::Rect(0, 0, 64, 32));
  EXPECT_EQ(calls[1].impl, 0);
  EXPECT_EQ(calls[1].what, "blend 64x64 umat");
  EXPECT_EQ(calls[2].impl, 1);
  EXPECT_EQ(calls[2].roi, cv::Rect(0, 32, 64, 32));
  EXPECT_EQ(calls[3].what, "blend 64x64 umat");
}

TEST(TemplateBlenderFacade, AnExceptionOnAnEyeThreadIsAFalseResult) {
  std::vector<Call> calls;
  // Only eye 0 reaches the unlocked list, since eye 1 throws first, so the two threads do not
  // write to it together.
  FacadeWithFakes blender(BLENDER_CPU, &calls, true);
  cv::Mat out;
  const Logged r = logged([&] { return blender.blendImage(lensImages(6, kFish), out); });
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.log.find("eye 1 failed: lens images unusable"), std::string::npos) << r.log;
  // Eye 0 still completes its blend when the other eye fails. The single entry also shows that
  // this path sets no region. As init was not called, the size below is the facade's default.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "blend 1920x960");
}

}  // namespace
}  // namespace vlq::test
