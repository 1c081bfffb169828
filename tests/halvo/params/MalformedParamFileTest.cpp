// Parameter files the job cannot use: the job names the problem in its ERROR
// lines and ends with -1, which the process turns into exit status 255. The
// table runs the job in this process (a program start costs more than the
// whole read); the process itself is run for the rows below it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../support/TestSupport.h"
#include "ParamFiles.h"
#include "stitchargs.h"
#include "stitching.h"

using halvo_test::ParamFile;

namespace {

struct MalformedCase {
  const char* name;
  std::string content;                // the parameter file
  std::vector<std::string> errors;    // every ERROR line, in order
  std::vector<std::string> infos = {};  // INFO lines that must appear
};

ParamFile with(std::function<void(ParamFile&)> edit) {
  ParamFile file;
  edit(file);
  return file;
}

// Runs "-w stitch -x <path>" as main does, in this process: the job's result
// and what it wrote to standard output.
std::pair<int32_t, std::string> runStitchJob(const std::string& path) {
  std::vector<std::string> words = {"HalvoStitcher", "-w", "stitch", "-x", path};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  StitchArgs args(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(args.parse());
  testing::internal::CaptureStdout();
  const int32_t result = Stitching(&args).run();
  return {result, testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(MalformedParamFile, EndsTheJobWithItsErrorAndMinusOne) {
  halvo_test::ScratchDir dir("malformed");
  const std::string path = dir.file("param.xml");
  const std::string failed = "parse command line for stitching failed";

  const std::vector<MalformedCase> cases = {
      {"not XML", "this is <not xml",
       {"cannot load xml fileError document empty.,file:" + path, failed}},
      {"unclosed element", "<stitchParam><input type=\"image\">",
       {"cannot load xml fileError reading Element value.,file:" + path, failed}},
      {"wrong root", "<params><input/></params>",
       {"root element is not stitchParam,file:" + path, failed}},
      {"no input",
       with([](ParamFile& f) { f.input.clear(); }).text(),
       {"failed to  parse input", failed}},
      {"group with fewer files than lensCount",
       with([](ParamFile& f) {
         f.input = "<input type=\"image\"><imageGroup>" +
                   halvo_test::fileElements(5, "/a", ".jpg") + "</imageGroup></input>";
       }).text(),
       {"failed to find any valid file group", "failed to  parse input", failed}},
      {"video job with image groups only",
       with([](ParamFile& f) {
         f.input = "<input type=\"video\"><imageGroup>" +
                   halvo_test::fileElements(6, "/a", ".mp4") + "</imageGroup></input>";
       }).text(),
       {"failed to find any valid file group", "failed to  parse input", failed}},
      {"blend without offset or calibration",
       with([](ParamFile& f) { f.blend = "<blend mode=\"pano\"/>"; }).text(),
       {"failed to parse blend", failed},
       {"calibration or offset is required"}},
      {"no blend", with([](ParamFile& f) { f.blend.clear(); }).text(),
       {"failed to parse blend", failed}},
      {"stereo mode without both eye strings",
       with([](ParamFile& f) {
         f.blend = "<blend mode=\"stereo_top_left\"><offset><pano>p</pano>"
                   "<stereoLeft>l</stereoLeft></offset></blend>";
       }).text(),
       {"failed to parse blend", failed}},
      {"bare gyro", with([](ParamFile& f) { f.gyro = "<gyro/>"; }).text(),
       {"failed to parse gyro timeoffset: a gyro element without gyroData requires a timeOffset element "
        "(seconds from the video's clock to the gyro samples')",
        "failed to parse gyro", failed}},
      {"output without dst",
       with([](ParamFile& f) { f.output = "<output width=\"64\"/>"; }).text(),
       {"failed to parse output", failed}},
      {"output with an empty dst",
       with([](ParamFile& f) { f.output = "<output dst=\"\"/>"; }).text(),
       {"failed to parse output", failed}},
      {"no output", with([](ParamFile& f) { f.output.clear(); }).text(),
       {"failed to parse output", failed}},
  };

  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    halvo_test::writeFile(path, row.content);
    const auto [result, output] = runStitchJob(path);
    EXPECT_EQ(result, -1) << output;
    EXPECT_EQ(halvo_test::logTexts(output, "ERROR"), row.errors) << output;
    const auto infos = halvo_test::logTexts(output, "INFO");
    for (const auto& info : row.infos) {
      EXPECT_NE(std::find(infos.begin(), infos.end(), info), infos.end()) << info;
    }
  }
}

TEST(MalformedParamFile, MissingFileAndMissingOptionAlsoEndWith255) {
  halvo_test::ScratchDir dir("missing");
  const std::string missing = dir.file("none.xml");
  const std::string failed = "parse command line for stitching failed";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{"-w", "stitch", "-x", missing, "-l", dir.file("log.txt")},
       {"cannot load xml fileFailed to open file,file:" + missing, failed}},
      {{"-w", "stitch", "-x", dir.path(), "-l", dir.file("log.txt")},
       {"cannot load xml fileNot a regular file.,file:" + dir.path(), failed}},
      {{"-w", "stitch", "-l", dir.file("log.txt")}, {"need param -x or --xml", failed}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.args[row.args.size() - 3]);
    const auto result =
        halvo_test::runProcess(halvo_test::stitcherBinary(), row.args, dir.file("out.txt"));
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    EXPECT_EQ(halvo_test::logTexts(result.output, "ERROR"), row.errors) << result.output;
  }
  // The log file holds the same lines.
  EXPECT_NE(halvo_test::readFile(dir.file("log.txt")).find(failed), std::string::npos);
}

TEST(MalformedParamFile, ValidVideoFileGetsPastTheReader) {
  halvo_test::ScratchDir dir("valid");
  const std::string path = dir.file("param.xml");
  ParamFile file = halvo_test::videoParamFile(1, dir.file("pano.mp4"));
  file.gyro = "<gyro><gyroData/></gyro>";
  halvo_test::writeFile(path, file.text());
  const auto result = halvo_test::runProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", path, "-l", dir.file("log.txt")},
      dir.file("out.txt"));
  const auto plain = halvo_test::plainLines(result.output);
  ASSERT_GE(plain.size(), 2u) << result.output;
  EXPECT_EQ(plain[0], "typevideo");
  EXPECT_EQ(plain[1], "version1");
  const auto errors = halvo_test::logTexts(result.output, "ERROR");
  EXPECT_EQ(std::find(errors.begin(), errors.end(), "parse command line for stitching failed"),
            errors.end())
      << result.output;
  EXPECT_NE(result.exitStatus, 255) << result.output;
}
