// The image-sequence stitcher in-process: its reader, blender and writer
// threads with the real CPU blender, and with a scripted blender that fails,
// throws, cancels and records the rotations it is given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "MessageReceiver.h"
#include "SyntheticScene.h"
#include "model/HalvoGyroLeveling.h"
#include "stitcher/ImageSequenceStitcher.h"
#include "stitcher/MultifisheyeBlender.h"
#include "support/GroupJob.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::listFolder;
using halvo_test::ScratchDir;

// What the scripted blender saw and what it should do, per group. A group is
// recognised by the grey level of its photos (5 + 5 g).
struct Script {
  // Group numbers start at 0, so -1 matches no group and leaves that failure switched off.
  int throwOn = -1;
  int emptyOn = -1;
  bool initOk = true;
  std::function<void(int)> onBlend;

  // Guards blended and rotationOf while blend() runs on a thread of the stitcher. The tests read
  // both without the lock, which holds only because they do so after stitch() has returned.
  std::mutex mutex;
  std::vector<int> blended;
  std::map<int, cv::Mat> rotationOf;  // the rotation in force at each group's blend
};

class ScriptedBlender : public MultifisheyeBlender {
 public:
  ScriptedBlender(StitchParam& param, Script& script) : MultifisheyeBlender(param), script(script) {}
  bool init() override { return script.initOk; }
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> images) override { origin = std::move(images); }
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>>) override {}
  // Cloned because assigning a cv::Mat shares its pixels, so a later write by the caller would
  // alter the record. The matrix stays until the next call: a group blended without a new one
  // records the previous group's.
  void setRotation(cv::Mat& matrix) override { rotation = matrix.clone(); }
  void blend(cv::Mat& pano) override {
    // Inverts the grey level that groupPhotos() writes. JPEG is lossy, so the mean may drift, and
    // rounding absorbs a drift of less than 2.5 levels: group 3 is written as 20, and a mean of
    // 20.8 gives 3.16, hence 3.
    const int group = static_cast<int>(std::lround((cv::mean(origin->getFrameAt(0))[0] - 5) / 5));
    {
      // The group is recorded before any scripted failure, so groups that throw or come out empty
      // are in blended too. The lock ends with this block, so onBlend runs without holding it.
      std::lock_guard<std::mutex> lock(script.mutex);
      script.blended.push_back(group);
      script.rotationOf[group] = rotation.clone();
    }
    if (script.onBlend) script.onBlend(group);
    if (group == script.throwOn) throw std::runtime_error("scripted failure");
    if (group == script.emptyOn) {
      // Returns normally with an empty panorama: the empty matrix is the caller's sole sign of
      // this failure, unlike the exception above.
      pano.release();
      return;
    }
    pano = cv::Mat(32, 64, CV_8UC3, cv::Scalar::all(5 + 5 * group));
  }

 private:
  Script& script;
  std::shared_ptr<FisheyeOrigin<cv::Mat>> origin;
  cv::Mat rotation;
};

class SequenceThreads : public testing::Test {
 protected:
  void SetUp() override { scratch = std::make_unique<ScratchDir>("sequence-threads"); }

  // Six small grey photos for group g.
  std::vector<std::string> groupPhotos(int g) {
    std::vector<std::string> paths;
    for (int lens = 0; lens < 6; ++lens) {
      paths.push_back(scratch->file("g" + std::to_string(g) + "_" + std::to_string(lens) + ".jpg"));
      // The grey level identifies the group, so it has to fit in 8 bits: group 39 gives 200, while
      // groups from 50 up would all saturate at 255 and look alike.
      cv::imwrite(paths.back(), cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(5 + 5 * g)));
    }
    return paths;
  }

  StitchParam params(const std::vector<std::vector<std::string>>& groups, const std::string& folder) {
    StitchParam param;
    param.input.type = InputParam::kTimelapse;
    param.input.lensCount = 6;
    for (const auto& files : groups) {
      auto group = std::make_shared<SourceFileGroup>();
      group->files = files;
      param.input.groups.push_back(group);
    }
    param.output.dst = folder;
    // Makes the last level of the path only, so the parent must exist. A test that wants a missing
    // folder has to change output.dst afterwards.
    mkdir(folder.c_str(), 0755);
    return param;
  }

  // Each blender made here keeps a reference to the script, so the script must be declared before
  // the stitcher in order to outlive it.
  ImageSequenceStitcher::BlenderMaker scripted(Script& script) {
    return [&script](StitchParam& param) { return new ScriptedBlender(param, script); };
  }

  std::unique_ptr<ScratchDir> scratch;
};

TEST_F(SequenceThreads, TheCpuBlenderStitchesEveryReadableGroupOnItsThread) {
  const cv::Mat scene = halvo_test::makeSyntheticScene(512, 256);
  const std::string offset = halvo_test::ringOffset(6, 256, 256, 124.0f, 12);
  const auto fisheyes = halvo_test::renderFisheyes(scene, offset);
  std::vector<std::string> photos;
  for (size_t i = 0; i < fisheyes.size(); ++i) {
    photos.push_back(scratch->file("lens_" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(cv::imwrite(photos.back(), fisheyes[i]));
  }
  std::vector<std::vector<std::string>> groups(3, photos);
  // No file is ever written at this path. Init still accepts the job, so the absence shows up only
  // when group 1 is read.
  groups[1][2] = scratch->file("absent.jpg");
  StitchParam param = params(groups, scratch->file("out"));
  param.input.groups[0]->width = param.input.groups[0]->height = 256;
  param.preference.blenderType = StitchingPreference::kCpu;
  param.blend.offset.pano = offset;
  param.blend.samplingLevel = 0;
  param.output.width = 512;
  param.output.height = 256;

  ImageSequenceStitcher stitcher;
  ASSERT_TRUE(stitcher.initWithParam(param));
  EXPECT_EQ(stitcher.stitch(), 0);
  // Files are numbered by group, not by success: the lost group 1 leaves a gap and group 2 keeps
  // its number.
  EXPECT_EQ(listFolder(param.output.dst), (std::vector<std::string>{"output_0.jpg", "output_2.jpg"}));
  for (const char* name : {"/output_0.jpg", "/output_2.jpg"}) {
    cv::Mat pano = cv::imread(param.output.dst + name);
    ASSERT_EQ(pano.size(), cv::Size(512, 256)) << name;
    // Photos and panorama have both been through JPEG and resampling, so the match is measured as
    // a PSNR and not as equality.
    EXPECT_GE(halvo_test::psnrWithinLatitude(pano, scene), 25.0) << name;
  }
}

TEST_F(SequenceThreads, AFailingGroupCostsOnlyThatGroup) {
  Script script;
  script.throwOn = 1;
  script.emptyOn = 2;
  std::vector<std::vector<std::string>> groups;
  for (int g = 0; g < 5; ++g) groups.push_back(groupPhotos(g));
  groups[3][4] = scratch->file("g3_unreadable.jpg");
  halvo_test::writeFile(groups[3][4], "not a jpeg");
  StitchParam param = params(groups, scratch->file("out"));

  ImageSequenceStitcher stitcher(scripted(script));
  ASSERT_TRUE(stitcher.initWithParam(param));
  // Capture starts after init, so the log checked below is that of stitch() alone.
  testing::internal::CaptureStdout();
  const int result = stitcher.stitch();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(listFolder(param.output.dst), (std::vector<std::string>{"output_0.jpg", "output_4.jpg"}));
  // Group 3 fails while being read and never reaches the blender; groups 1 and 2 do reach it and
  // fail there.
  EXPECT_EQ(script.blended, (std::vector<int>{0, 1, 2, 4}));
  const auto errors = halvo_test::logTexts(output, "ERROR");
  for (const std::string& needle :
       {std::string("group 1 not stitched: scripted failure"),
        std::string("blend failed, output is empty: group 2"), std::string("group 3 dropped"),
        std::string("g3_unreadable.jpg")}) {
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(needle) != std::string::npos; }))
        << needle << "\n" << output;
  }
  const auto info = halvo_test::logTexts(output, "INFO");
  // One group of five is 0.2. Progress must still reach 1 although only two panoramas are written,
  // so lost groups count as done.
  EXPECT_NE(std::find(info.begin(), info.end(), "progress:0.2"), info.end()) << output;
  EXPECT_NE(std::find(info.begin(), info.end(), "progress:1"), info.end()) << output;
}

TEST_F(SequenceThreads, NoPanoramaWrittenIsAFailure) {
  Script script;
  script.emptyOn = 0;
  StitchParam param = params({groupPhotos(0)}, scratch->file("out"));
  ImageSequenceStitcher stitcher(scripted(script));
  ASSERT_TRUE(stitcher.initWithParam(param));
  EXPECT_EQ(stitcher.stitch(), -1);
  EXPECT_TRUE(listFolder(param.output.dst).empty());
}

TEST_F(SequenceThreads, CancelStopsTheReadingAndWhatWasReadIsWritten) {
  // "cancel" arrives while the first group is blended: at most that set and a
  // full origin queue are left to write.
  Script script;
  // Runs inside blend(), so the word arrives while stitch() is under way.
  script.onBlend = [](int group) {
    if (group == 0) MessageReceiver::dispatchWord("cancel");
  };
  std::vector<std::vector<std::string>> groups;
  // Far more groups than the bound of 7 below, so reading on after the cancel would show in the
  // number of files.
  for (int g = 0; g < 40; ++g) groups.push_back(groupPhotos(g));
  StitchParam param = params(groups, scratch->file("out"));

  ImageSequenceStitcher stitcher(scripted(script));
  ASSERT_TRUE(stitcher.initWithParam(param));
  // A cancelled job that wrote something is not a failure: the status stays 0 and cancelled()
  // tells the difference.
  EXPECT_EQ(stitcher.stitch(), 0);
  EXPECT_TRUE(stitcher.cancelled());
  const auto names = listFolder(param.output.dst);
  ASSERT_GE(names.size(), 1u);
  EXPECT_LE(names.size(), 7u);
  // Read in order and all written: output_0 up to output_{n-1}.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(std::find(names.begin(), names.end(), "output_" + std::to_string(i) + ".jpg"), names.end());
  }
  EXPECT_FALSE(MessageReceiver::receiving());
}

TEST_F(SequenceThreads, EachGroupIsLevelledFromItsOwnFirstPhotoOrKeepsTheLastRotation) {
  const double tilt = 10.0 * halvo_test::kPi / 180.0;
  std::vector<std::vector<std::string>> groups;
  for (int g = 0; g < 4; ++g) groups.push_back(groupPhotos(g));
  auto tag = [](const std::string& path, const std::string& comment) {
    // ASSERT_TRUE returns from this lambda only; the test itself goes on after a failed tag.
    ASSERT_TRUE(halvo_test::runTool("exiv2", {"-M", "set Exif.Photo.UserComment charset=Ascii " + comment, path}));
  };
  // The last two numbers are ay and az, here about 0.173648 and 0.984808. std::to_string keeps six
  // decimals, which is why the matrices below are compared within 1e-5 and not exactly.
  tag(groups[1][0], "0 0 0 0 " + std::to_string(std::sin(tilt)) + " " + std::to_string(std::cos(tilt)));
  tag(groups[3][0], "0 0 0 0 0 1");
  StitchParam param = params(groups, scratch->file("out"));
  param.gyro.enable = true;

  Script script;
  ImageSequenceStitcher stitcher(scripted(script));
  ASSERT_TRUE(stitcher.initWithParam(param));
  EXPECT_EQ(stitcher.stitch(), 0);

  // Builds the expected matrix with the stitcher's own levelling class and the job's filter, so
  // the test checks which reading each group gets, not the levelling mathematics.
  auto levelling = [&](double ay, double az) {
    auto reading = std::make_shared<vlq::halvo::GyroData>();
    reading->ay = static_cast<float>(ay);
    reading->az = static_cast<float>(az);
    return HalvoGyroLeveling(reading, static_cast<vlq::Stabilizer::FILTERTYPE>(param.gyro.filter))
        .getLevelingMatrix();
  };
  // Must come before the lookups: operator[] inserts an empty matrix for a missing group, which
  // would let the check on group 0 pass without a blend.
  ASSERT_EQ(script.rotationOf.size(), 4u);
  // Group 0 has no reading and no earlier group to inherit from, so no rotation was ever set.
  EXPECT_TRUE(script.rotationOf[0].empty());
  const cv::Mat tilted = levelling(std::sin(tilt), std::cos(tilt));
  EXPECT_LE(cv::norm(script.rotationOf[1], tilted, cv::NORM_INF), 1e-5);
  // Group 2 has no comment of its own and keeps the rotation of group 1.
  EXPECT_LE(cv::norm(script.rotationOf[2], tilted, cv::NORM_INF), 1e-5);
  EXPECT_LE(cv::norm(script.rotationOf[3], levelling(0, 1), cv::NORM_INF), 1e-5);
  // Shows that the comparisons above can tell a tilted matrix from a level one; NORM_INF is the
  // largest difference of any element.
  EXPECT_GT(cv::norm(tilted, levelling(0, 1), cv::NORM_INF), 0.1);
}

TEST_F(SequenceThreads, JobsThatCannotRunAreRefusedBeforeAnyThread) {
  Script script;
  ImageSequenceStitcher noGroups(scripted(script));
  EXPECT_FALSE(noGroups.initWithParam(params({}, scratch->file("a"))));

  // A text file that is there and readable: refused for what it is.
  auto withText = groupPhotos(0);
  withText[3] = scratch->file("lens3.txt");
  halvo_test::writeFile(withText[3], "six lenses, one of them a note\n");
  ImageSequenceStitcher textFile(scripted(script));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(textFile.initWithParam(params({withText}, scratch->file("b"))));
  const std::string refusal = testing::internal::GetCapturedStdout();
  const auto errors = halvo_test::logTexts(refusal, "ERROR");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return e.find("not an image file") != std::string::npos && e.find(withText[3]) != std::string::npos;
  })) << refusal;
  // params() has made this folder, so an empty listing means that nothing was written into it.
  EXPECT_TRUE(listFolder(scratch->file("b")).empty());

  StitchParam missing = params({groupPhotos(0)}, scratch->file("c"));
  // Replaces the folder params() has just made with one whose parents do not exist either.
  missing.output.dst = scratch->file("no/such/folder");
  ImageSequenceStitcher noFolder(scripted(script));
  EXPECT_FALSE(noFolder.initWithParam(missing));
  // After a refused init, stitch() must fail just as it does on a stitcher that was never
  // initialised.
  EXPECT_EQ(noFolder.stitch(), -1);

  ImageSequenceStitcher uninitialised(scripted(script));
  EXPECT_EQ(uninitialised.stitch(), -1);

  Script refusing;
  refusing.initOk = false;
  ImageSequenceStitcher noBlender(scripted(refusing));
  EXPECT_FALSE(noBlender.initWithParam(params({groupPhotos(0)}, scratch->file("d"))));
  EXPECT_EQ(noBlender.stitch(), -1);
  EXPECT_TRUE(listFolder(scratch->file("d")).empty());
  EXPECT_TRUE(refusing.blended.empty());
  // One script serves all the stitchers above except the last, so this covers every one of those
  // refusals at once.
  EXPECT_TRUE(script.blended.empty());
}

}  // namespace
