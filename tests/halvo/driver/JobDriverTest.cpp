// The job driver with stand-in stitchers and merge: which stitcher a job gets,
// the video group loop, group output names, failures, cancel and merge.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "../params/ParamFiles.h"
#include "../support/TestSupport.h"
#include "HalvoStitcher.h"
#include "model/StitchParam.h"
#include "stitchargs.h"
#include "stitcher/HDRStitcher.h"
#include "stitcher/ImageSequenceStitcher.h"
#include "stitcher/ImageStitcher.h"
#include "stitcher/VideoStitcher.h"
#include "stitching.h"
#include "utils/PartialFile.h"

namespace {

// What a stand-in stitcher does on each round (group), counted from 0.
struct Script {
  // The key alone counts: a round listed here fails whatever its bool says.
  std::map<int, bool> initFails;       // rounds whose initWithParam returns false
  // A round that is not listed returns 0.
  std::map<int, int32_t> stitchResult;  // rounds whose stitch returns non-zero
  // The rounds of initialised groups start at 0, so the default of -1 matches none of them.
  int cancelledRound = -1;              // the round that reports a cancel
};

struct Record {
  int made = 0;
  int32_t madeForType = -1;
  std::vector<std::string> initDestinations;  // output.dst seen by each initWithParam
  int stitched = 0;
  int merges = 0;
  // The paths of the latest merge only, since the list is cleared on each call; merges tells how
  // many calls there were.
  std::vector<std::string> mergedOutputs;
  std::string mergeDestination;
};

class StandInStitcher : public HalvoStitcher {
 public:
  // The script is copied but the record is held by reference, so the record has to outlive the
  // stitcher.
  StandInStitcher(const Script& script, Record& record) : script(script), record(record) {}
  bool initWithParam(StitchParam const& param) override {
    // The round is the number of initialisations before this one, read before the push: the first
    // call gets 0, the second 1. A call that is going to fail is recorded too, so a failing second
    // group still leaves two destinations in the record.
    round = static_cast<int>(record.initDestinations.size());
    record.initDestinations.push_back(param.output.dst);
    destination = param.output.dst;
    return script.initFails.count(round) == 0;
  }
  int32_t stitch() override {
    ++record.stitched;
    // The file is written before the result is looked up, so a failing or cancelled round leaves a
    // file behind as well. The tests can then see whether the job removes it or keeps it, and the
    // round in its text tells which group it came from.
    halvo_test::writeFile(destination, "group " + std::to_string(round));
    auto it = script.stitchResult.find(round);
    return it == script.stitchResult.end() ? 0 : it->second;
  }
  // True from the scripted round's initWithParam until the next one, because round changes only
  // there.
  bool cancelled() const override { return round == script.cancelledRound; }

 private:
  Script script;
  Record& record;
  int round = -1;
  std::string destination;
};

// output is what the job printed to stdout while it ran, from which the tests pick the log lines.
struct JobOutcome {
  int32_t result;
  Record record;
  std::string output;
};

// Runs one job from a real parameter file and command line, with the stitcher, the merge and the
// input checks replaced. The parameter file lies in a scratch folder of its own, so it does not
// show up when a test lists its output folder. Without a calibrator the job falls back on its own
// calibration, which the test of a calibration that cannot run relies on.
JobOutcome runJob(const std::string& paramText, const Script& script, int32_t mergeResult = 0,
                  Stitching::Calibrator calibrator = nullptr) {
  halvo_test::ScratchDir dir("driver-param");
  const std::string path = dir.file("param.xml");
  halvo_test::writeFile(path, paramText);
  std::vector<std::string> words = {"HalvoStitcher", "-w", "stitch", "-x", path};
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must neither change nor go away while
  // args is in use.
  for (auto& word : words) argv.push_back(word.data());
  StitchArgs args(static_cast<int>(argv.size()), argv.data());
  // This checks the command line only: it holds even for the unusable "<stitchParam/>", which is
  // refused later, in run. An ASSERT would not compile here, as it returns without a value.
  EXPECT_TRUE(args.parse());

  // Declared before the job, so it is destroyed after it; the lambdas and the stitcher keep
  // references to its record.
  JobOutcome outcome{};
  Record& record = outcome.record;
  Stitching job(
      &args,
      [&](int32_t type) {
        ++record.made;
        record.madeForType = type;
        return std::make_shared<StandInStitcher>(script, record);
      },
      [&](const std::vector<std::shared_ptr<PartialFile>>& outputs, const StitchParam& param) {
        ++record.merges;
        record.mergedOutputs.clear();
        // The paths are copied as text, because the files themselves are gone once the job has
        // ended and only their names can be compared.
        for (const auto& file : outputs) record.mergedOutputs.push_back(file->path());
        record.mergeDestination = param.output.dst;
        return mergeResult;
      },
      std::move(calibrator),
      // The inputs named here are not there: the stage of checks has suites of its own.
      [](StitchParam&, const std::string&) { return 0; });
  // Capturing starts after the arguments are parsed, so output holds only what run prints.
  testing::internal::CaptureStdout();
  outcome.result = job.run();
  outcome.output = testing::internal::GetCapturedStdout();
  return outcome;
}

// Anything stat can reach counts, a folder too; an error of stat reads as not there.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

// Each group is stitched into a file of the job's own beside dst: never one
// that was there (the old <stem>_<i>.mp4 names belong to the user here), one
// per group, and none is left when the job ends.
TEST(JobDriver, GroupFilesAreTheJobsOwnAndGoWithIt) {
  halvo_test::ScratchDir dir("driver-names");
  halvo_test::writeFile(dir.file("pano_0.mp4"), "mine 0");
  halvo_test::writeFile(dir.file("pano_1.mp4"), "mine 1");
  const JobOutcome job = runJob(halvo_test::videoParamFile(2, dir.file("pano.mp4")).text(), {});
  EXPECT_EQ(job.result, 0);
  ASSERT_EQ(job.record.initDestinations.size(), 2u);
  // Two groups with one name would overwrite each other before the merge.
  EXPECT_NE(job.record.initDestinations[0], job.record.initDestinations[1]);
  for (const auto& path : job.record.initDestinations) {
    EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
    EXPECT_NE(path, dir.file("pano_0.mp4"));
    EXPECT_NE(path, dir.file("pano_1.mp4"));
  }
  // The merge gets the very files the stitcher wrote, in the order of the groups, which sets the
  // order of the joined clip.
  EXPECT_EQ(job.record.mergedOutputs, job.record.initDestinations);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"pano_0.mp4", "pano_1.mp4"}));
  EXPECT_EQ(halvo_test::readFile(dir.file("pano_0.mp4")), "mine 0");
  EXPECT_EQ(halvo_test::readFile(dir.file("pano_1.mp4")), "mine 1");
}

// Calls the real factory with no job around it. The numbers are those the next test expects for
// the type names: 0 image, 2 timelapse, 3 hdr, 4 burst and 5 raw. 17 is none of them and still
// gets a VideoStitcher, like 1.
TEST(JobDriver, StitcherChoiceByInputType) {
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageStitcher>(Stitching::makeStitcher(0)));
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageStitcher>(Stitching::makeStitcher(5)));
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageSequenceStitcher>(Stitching::makeStitcher(2)));
  EXPECT_TRUE(std::dynamic_pointer_cast<ImageSequenceStitcher>(Stitching::makeStitcher(4)));
  EXPECT_TRUE(std::dynamic_pointer_cast<HDRStitcher>(Stitching::makeStitcher(3)));
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoStitcher>(Stitching::makeStitcher(1)));
  EXPECT_TRUE(std::dynamic_pointer_cast<VideoStitcher>(Stitching::makeStitcher(17)));
}

// A result of stitch is passed on as it is, while a failed initWithParam becomes -2 and stitch is
// not called.
TEST(JobDriver, StillJobsReturnWhatTheStitcherReturns) {
  struct Case {
    const char* type;
    int32_t expectedType;
    Script script;
    int32_t expectedResult;
  };
  // The inner braces of a script are initFails, then stitchResult: {{}, {{0, -1}}} makes round 0
  // stitch to -1, and {{{0, true}}} makes its initialisation fail.
  const std::vector<Case> cases = {
      {"image", 0, {}, 0},
      {"raw", 5, {{}, {{0, -1}}}, -1},
      {"burst", 4, {{{0, true}}}, -2},
      {"timelapse", 2, {}, 0},
      {"hdr", 3, {{}, {{0, -1}}}, -1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.type);
    halvo_test::ScratchDir dir("driver-still");
    halvo_test::ParamFile file;
    file.input = std::string("<input type=\"") + row.type + "\"><imageGroup>" +
                 halvo_test::fileElements(6, dir.file("lens"), ".jpg") + "</imageGroup></input>";
    file.output = "<output dst=\"" + dir.file("pano.jpg") + "\"/>";
    const JobOutcome job = runJob(file.text(), row.script);
    EXPECT_EQ(job.result, row.expectedResult);
    EXPECT_EQ(job.record.made, 1);
    EXPECT_EQ(job.record.madeForType, row.expectedType);
    // The stitcher is given dst itself, not a file beside it, even in the burst row, whose
    // initialisation is refused.
    EXPECT_EQ(job.record.initDestinations, (std::vector<std::string>{dir.file("pano.jpg")}));
    // -2 marks the row that fails to initialise, so no stitch may be counted there.
    EXPECT_EQ(job.record.stitched, row.expectedResult == -2 ? 0 : 1);
    EXPECT_EQ(job.record.merges, 0);
  }
}

// With one group there is nothing to join: the stitcher gets dst directly and the merge is not
// called.
TEST(JobDriver, OneVideoGroupWritesStraightToTheDestination) {
  halvo_test::ScratchDir dir("driver-one");
  const JobOutcome job = runJob(halvo_test::videoParamFile(1, dir.file("pano.mp4")).text(), {});
  EXPECT_EQ(job.result, 0);
  EXPECT_EQ(job.record.madeForType, 1);
  EXPECT_EQ(job.record.initDestinations, (std::vector<std::string>{dir.file("pano.mp4")}));
  EXPECT_EQ(job.record.merges, 0);
}

// The job's result is that of the merge, and the group files go whether the merge succeeds or
// fails.
TEST(JobDriver, ThreeVideoGroupsAreStitchedApartAndMergedOnce) {
  halvo_test::ScratchDir dir("driver-three");
  for (int32_t mergeResult : {0, -1}) {
    const JobOutcome job =
        runJob(halvo_test::videoParamFile(3, dir.file("pano.mp4")).text(), {}, mergeResult);
    // One stitcher serves all three groups and is initialised anew for each, so a stitcher must
    // not carry state from one group into the next.
    EXPECT_EQ(job.record.made, 1);
    EXPECT_EQ(job.record.initDestinations.size(), 3u);
    EXPECT_EQ(job.record.stitched, 3);
    EXPECT_EQ(job.record.merges, 1);
    EXPECT_EQ(job.record.mergedOutputs, job.record.initDestinations);
    EXPECT_EQ(job.record.mergeDestination, dir.file("pano.mp4"));
    EXPECT_EQ(job.result, mergeResult);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
  }
}

TEST(JobDriver, AFailingGroupStopsTheJobAndRemovesTheGroupFiles) {
  struct Case {
    const char* name;
    Script script;
    int32_t expectedResult;
    // Counts the group that fails as well: 2 means group 1 was tried and group 2 was not.
    int expectedInits;
  };
  // In the first row round 0 is stitched, round 1 is refused by initWithParam and the job ends
  // with -2. In the other two the -1 of stitch is the job's result.
  const std::vector<Case> cases = {
      {"second group does not initialise", {{{1, true}}}, -2, 2},
      {"second group fails to stitch", {{}, {{1, -1}}}, -1, 2},
      {"first group fails to stitch", {{}, {{0, -1}}}, -1, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    halvo_test::ScratchDir dir("driver-fail");
    const JobOutcome job = runJob(halvo_test::videoParamFile(3, dir.file("pano.mp4")).text(),
                                  row.script, 0);
    EXPECT_EQ(job.result, row.expectedResult);
    EXPECT_EQ(static_cast<int>(job.record.initDestinations.size()), row.expectedInits);
    EXPECT_EQ(job.record.merges, 0);
    // The file of a group that was finished before the failure is removed too, along with the one
    // the failing round wrote.
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
  }
}

// A cancel keeps the frames done so far: the finished groups and the
// cancelled one are joined into dst; a cancel in group 0 makes its file dst.
TEST(JobDriver, ACancelledGroupIsJoinedWithTheFinishedOnes) {
  halvo_test::ScratchDir dir("driver-cancel");
  Script script;
  // Group 1 of three is cancelled, so groups 0 and 1 are initialised and merged and group 2 is not
  // started.
  script.cancelledRound = 1;
  const JobOutcome job =
      runJob(halvo_test::videoParamFile(3, dir.file("pano.mp4")).text(), script, 0);
  EXPECT_EQ(job.result, 0);
  ASSERT_EQ(job.record.initDestinations.size(), 2u);
  EXPECT_EQ(job.record.merges, 1);
  EXPECT_EQ(job.record.mergedOutputs, job.record.initDestinations);
  EXPECT_EQ(dir.names(), std::vector<std::string>{});

  script.cancelledRound = 0;
  // The merge is set to return -1, so a job that called it by mistake would show in the result as
  // well as in the count.
  const JobOutcome first = runJob(halvo_test::videoParamFile(3, dir.file("first.mp4")).text(), script, -1);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.record.merges, 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"first.mp4"});
  // The text is what the stitcher wrote in round 0, which shows that its own file became dst.
  EXPECT_EQ(halvo_test::readFile(dir.file("first.mp4")), "group 0");

  // A cancel in the only group is a 0 as well.
  const JobOutcome single = runJob(halvo_test::videoParamFile(1, dir.file("one.mp4")).text(),
                                   Script{{}, {}, 0}, -1);
  EXPECT_EQ(single.result, 0);
  EXPECT_EQ(single.record.merges, 0);
}

// dst is "out.d/pano", with no extension of its own. Cutting the name at its last dot would cut
// inside the folder's name and put the group files beside out.d instead of in it.
TEST(JobDriver, GroupFilesGoBesideAFolderWithADot) {
  halvo_test::ScratchDir dir("driver-dot");
  ASSERT_EQ(mkdir(dir.file("out.d").c_str(), 0755), 0);
  const JobOutcome job = runJob(halvo_test::videoParamFile(2, dir.file("out.d/pano")).text(), {});
  ASSERT_EQ(job.record.initDestinations.size(), 2u);
  for (const auto& path : job.record.initDestinations) {
    EXPECT_EQ(path.rfind(dir.file("out.d/pano"), 0), 0u) << path;
  }
  EXPECT_EQ(job.record.mergeDestination, dir.file("out.d/pano"));
  EXPECT_EQ(job.result, 0);
}

TEST(JobDriver, CalibrationThatCannotRunEndsTheJobBeforeAnyGroupIsStitched) {
  halvo_test::ScratchDir dir("driver-calib");
  halvo_test::ParamFile file = halvo_test::videoParamFile(1, dir.file("pano.mp4"));
  // captureTime counts in seconds: the 1 here comes back as 1000 ms in the ERROR expected below.
  file.blend = "<blend><calibration captureTime=\"1\"/></blend>";
  const JobOutcome job = runJob(file.text(), {});
  EXPECT_EQ(job.result, -1);
  // The stitcher is made to check the job before the calibration, and not
  // given a group.
  EXPECT_EQ(job.record.made, 1);
  EXPECT_TRUE(job.record.initDestinations.empty());
  // The calibration's ERROR says why; the line tools look for follows as a
  // WARNING, not a second ERROR for the one fault.
  const auto errors = halvo_test::logTexts(job.output, "ERROR");
  ASSERT_FALSE(errors.empty()) << job.output;
  EXPECT_EQ(errors.back(), "calibration: no frame at 1000 ms in /in/g0_lens0.mp4") << job.output;
  const auto warnings = halvo_test::logTexts(job.output, "WARNING");
  ASSERT_FALSE(warnings.empty()) << job.output;
  EXPECT_EQ(warnings.back(), "calibration failed: no offsets to stitch with") << job.output;

  // A calibration that fails without a word leaves that line the ERROR.
  const JobOutcome silent = runJob(file.text(), {}, 0, [](StitchParam&) {});
  EXPECT_EQ(silent.result, -1);
  const auto silentErrors = halvo_test::logTexts(silent.output, "ERROR");
  ASSERT_FALSE(silentErrors.empty()) << silent.output;
  EXPECT_EQ(silentErrors.back(), "calibration failed: no offsets to stitch with") << silent.output;
}

// The XML is well formed but holds neither input nor output. The job gives up while reading it,
// before it asks the factory for a stitcher.
TEST(JobDriver, AnUnusableParameterFileIsMinusOneAndMakesNoStitcher) {
  const JobOutcome job = runJob("<stitchParam/>", {});
  EXPECT_EQ(job.result, -1);
  EXPECT_EQ(job.record.made, 0);
  const auto errors = halvo_test::logTexts(job.output, "ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "parse command line for stitching failed");
}

// The real binary: stitchers that are not built yet refuse the job with -2.
TEST(JobDriver, ProcessExitStatusesWithTheStitchersOfThisBuild) {
  halvo_test::ScratchDir dir("driver-process");
  const std::string path = dir.file("param.xml");
  struct Case {
    const char* name;
    std::string text;
    // A process can hand back only the low 8 bits of its status, so -2 is seen as 254 (256 - 2);
    // -1 would be seen as 255.
    int status;
  };
  halvo_test::ParamFile image;
  image.output = "<output dst=\"" + dir.file("pano.jpg") + "\"/>";
  halvo_test::ParamFile calibrated = halvo_test::videoParamFile(1, dir.file("pano.mp4"));
  calibrated.blend = "<blend><calibration/></blend>";
  const std::vector<Case> cases = {
      {"video", halvo_test::videoParamFile(2, dir.file("pano.mp4")).text(), 254},
      {"image", image.text(), 254},
      // Its clips are missing, which is found before the calibration reads them.
      {"calibration", calibrated.text(), 254},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    halvo_test::writeFile(path, row.text);
    const auto result = halvo_test::runProcess(
        halvo_test::stitcherBinary(), {"-w", "stitch", "-x", path, "-l", dir.file("log.txt")},
        dir.file("out.txt"));
    EXPECT_EQ(result.exitStatus, row.status) << result.output;
    EXPECT_FALSE(exists(dir.file("pano_0.mp4")));
  }
}

// Graph-cut records made by the calibration go with the job on every path
// (the leak check of the sanitizer build fails the suite otherwise).
TEST(JobDriver, GraphCutRecordsAreFreedAfterTheStitcher) {
  struct Case {
    const char* what;
    bool calibrated;  // the calibration produced offsets
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"stitched", true, 0},
      {"calibration failed", false, -1},
  };
  for (const Case& c : cases) {
    halvo_test::ScratchDir dir("driver-graphcut");
    halvo_test::ParamFile file;
    // The calibration's photos are read before it runs.
    for (int i = 0; i < 6; ++i) {
      cv::imwrite(dir.file("lens" + std::to_string(i) + ".jpg"), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(90)));
    }
    file.input = "<input type=\"image\"><imageGroup>" +
                 halvo_test::fileElements(6, dir.file("lens"), ".jpg") + "</imageGroup></input>";
    file.blend = "<blend><calibration/></blend>";
    file.output = "<output width=\"64\" height=\"32\" dst=\"" + dir.file("pano.jpg") + "\"/>";
    // Kept only to be counted. The job owns the maps and frees them, so these pointers must not be
    // followed once runJob has returned.
    std::vector<GraphCutMap*> made;
    const JobOutcome job = runJob(file.text(), {}, 0, [&](StitchParam& param) {
      // All three slots are filled, so a job that freed the pano map alone would still leak the
      // left and right ones.
      for (GraphCutMap** slot : {&param.blend.offset.panoGraphCutMap,
                                 &param.blend.offset.leftGraphCutMap,
                                 &param.blend.offset.rightGraphCutMap}) {
        *slot = new GraphCutMap();
        (*slot)->data = new uint8_t[64]();
        (*slot)->length = 64;
        made.push_back(*slot);
      }
      param.blend.offset.pano = "6_offset";
      // The calibration flag is what tells the two rows apart, as pano is set in both. Cleared, it
      // means the offsets are there and the job goes on to 0; left set, it means the calibration
      // failed and the job ends with -1.
      param.blend.calibration = !c.calibrated;
    });
    EXPECT_EQ(job.result, c.result) << c.what;
    // Three maps show that the calibrator ran exactly once; with none made, the test would pass
    // without checking any release.
    EXPECT_EQ(made.size(), 3u) << c.what;
  }
}
