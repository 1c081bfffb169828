// Parameter files the job cannot use: the job names the problem in its ERROR
// lines and ends with -1, which the process turns into exit status 255. The
// table runs the job in this process (a program start costs more than the
// whole read); the process itself is run for the rows below it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "../support/TestSupport.h"
#include "ParamFiles.h"
#include "stitchargs.h"
#include "stitching.h"

using halvo_test::ParamFile;

namespace {

// Feeds broken, incomplete and odd parameter files to the stitch job and compares its log with the
// exact lines wanted. The first table is written row by row to a single path and run inside the
// test process, where the return value and the captured standard output come back together. The
// later tests start the real program and judge its exit status and output. Files are mostly built
// by editing a valid ParamFile, so that a row breaks just the part it names. Scratch paths appear
// in the expected messages, so they are fixed before each table is built.
struct MalformedCase {
  const char* name;
  std::string content;                // the parameter file
  std::vector<std::string> errors;    // every ERROR line, in order
  // The default lets a row leave the list off; of the rows below only the blend without offset or
  // calibration fills it.
  std::vector<std::string> infos = {};  // INFO lines that must appear
};

// Starts from the default parts, which make a complete image job, so an error in the result comes
// from the edit alone.
ParamFile with(std::function<void(ParamFile&)> edit) {
  ParamFile file;
  edit(file);
  return file;
}

// Runs "-w stitch -x <path>" as main does, in this process: the job's result
// and what it wrote to standard output.
std::pair<int32_t, std::string> runStitchJob(const std::string& path) {
  // These strings own the bytes that argv points into, so the vector must stay unchanged and alive
  // until the job has run.
  std::vector<std::string> words = {"HalvoStitcher", "-w", "stitch", "-x", path};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  StitchArgs args(static_cast<int>(argv.size()), argv.data());
  // A fatal ASSERT needs a void function, and this one returns a value, so a failed parse is
  // recorded and the run goes on.
  EXPECT_TRUE(args.parse());
  // Capture starts after the arguments are parsed, so the text returned holds only what the job
  // itself prints. GoogleTest allows one capture at a time, so each start needs its matching read.
  testing::internal::CaptureStdout();
  // The temporary Stitching is destroyed at the end of this statement, before the capture is read,
  // so anything printed while it goes away is still caught. It holds the address of args, which
  // must outlive it.
  const int32_t result = Stitching(&args).run();
  return {result, testing::internal::GetCapturedStdout()};
}

}  // namespace

// Errors are expected from the innermost cause outwards: first the message with the detail, then
// the stage that gave up (input, blend, gyro or output), then the line that ends the job. A file
// that cannot be loaded or has the wrong root has no stage line.
TEST(MalformedParamFile, EndsTheJobWithItsErrorAndMinusOne) {
  halvo_test::ScratchDir dir("malformed");
  // Must be set before the table, because the expected texts are built from it.
  const std::string path = dir.file("param.xml");
  // The last ERROR line of every row in the table.
  const std::string failed = "parse command line for stitching failed";

  const std::vector<MalformedCase> cases = {
      {"not XML", "this is <not xml",
       {"cannot load xml file " + path +
            ": the file is not XML: it starts with text, not with '<' (line 1)",
        failed}},
      {"unclosed element", "<stitchParam><input type=\"image\">",
       {"cannot load xml file " + path + ": at the end of the file: Error reading Element value.",
        failed}},
      {"wrong root", "<params><input/></params>",
       {"root element is not stitchParam,file:" + path, failed}},
      {"no input",
       with([](ParamFile& f) { f.input.clear(); }).text(),
       {"no <input> element in <stitchParam> of " + path, "failed to  parse input", failed}},
      {"group with fewer files than lensCount",
       with([](ParamFile& f) {
         f.input = "<input type=\"image\"><imageGroup>" +
                   halvo_test::fileElements(5, "/a", ".jpg") + "</imageGroup></input>";
       }).text(),
       {"imageGroup 0 holds 5 file(s), lensCount is 6: no group holds a file for every lens, so there is "
        "nothing to stitch: imageGroup 0 (line 2) has no file for lens 5; lensCount 6 is the default: <input> "
        "(line 2) sets no lensCount",
        "failed to find any valid file group", "failed to  parse input", failed}},
      {"every group short of files",
       with([](ParamFile& f) {
         // Here lensCount is written out, so the expected message has no clause about a default.
         f.input = "<input type=\"video\" lensCount=\"2\">";
         // Five short groups: the message spells out groups 0 to 2 and sums up the other 5 - 3 = 2
         // as "2 more such groups". The empty group in the middle makes the wording cover two
         // missing lenses as well as one.
         for (int files : {1, 0, 1, 1, 1}) {
           f.input += "<videoGroup>" + halvo_test::fileElements(files, "/a", ".mp4") + "</videoGroup>";
         }
         f.input += "</input>";
       }).text(),
       {"videoGroup 0 holds 1 file(s), videoGroup 1 holds 0 file(s), videoGroup 2 holds 1 file(s) (and 2 more "
        "such groups), lensCount is 2: no group holds a file for every lens, so there is nothing to stitch: "
        "videoGroup 0 (line 2) has no clip for lens 1; videoGroup 1 (line 2) has no clip for lenses 0 and 1; "
        "videoGroup 2 (line 2) has no clip for lens 1",
        "failed to find any valid file group", "failed to  parse input", failed}},
      {"video job with image groups only",
       with([](ParamFile& f) {
         // Six files would satisfy the default lensCount, so the element's name is the only reason
         // the group is not taken.
         f.input = "<input type=\"video\"><imageGroup>" +
                   halvo_test::fileElements(6, "/a", ".mp4") + "</imageGroup></input>";
       }).text(),
       {"a video job takes <videoGroup> elements; its <imageGroup> elements are not read",
        "failed to find any valid file group", "failed to  parse input", failed}},
      {"image job with video groups only",
       with([](ParamFile& f) {
         // No type is given, yet the message speaks of a job of type "image", so the row covers
         // the default type too.
         f.input = "<input><videoGroup>" + halvo_test::fileElements(6, "/a", ".jpg") +
                   "</videoGroup></input>";
       }).text(),
       {"a job of type \"image\" takes <imageGroup> elements; its <videoGroup> elements are not "
        "read",
        "failed to find any valid file group", "failed to  parse input", failed}},
      {"blend without offset or calibration",
       with([](ParamFile& f) { f.blend = "<blend mode=\"pano\"/>"; }).text(),
       {"no <offset> or <calibration> element in <blend> of " + path, "failed to parse blend", failed},
       {"calibration or offset is required"}},
      {"no blend", with([](ParamFile& f) { f.blend.clear(); }).text(),
       {"no <blend> element in <stitchParam> of " + path, "failed to parse blend", failed}},
      {"stereo mode without both eye strings",
       with([](ParamFile& f) {
         // With <pano> and <stereoLeft> present, only <stereoRight> may be named as missing.
         f.blend = "<blend mode=\"stereo_top_left\"><offset><pano>p</pano>"
                   "<stereoLeft>l</stereoLeft></offset></blend>";
       }).text(),
       {"blend mode \"stereo_top_left\" needs <stereoLeft> and <stereoRight> in <offset>: "
        "<stereoRight> is missing (<pano> does not stand in for them)",
        "failed to parse blend", failed}},
      {"pano mode with an empty pano string",
       with([](ParamFile& f) {
         // The element is there but holds no text, so the message must say "is empty" and not "is
         // missing".
         f.blend = "<blend><offset><pano/><stereoLeft>l</stereoLeft></offset></blend>";
       }).text(),
       {"blend mode \"pano\" needs <pano> in <offset>: <pano> is empty", "failed to parse blend",
        failed}},
      {"bare gyro of a video job",
       with([](ParamFile& f) {
         // Replaces all the parts at once, so the blend and gyro edits have to come after it or
         // they would be lost.
         f = halvo_test::videoParamFile(1, "/out/pano.mp4");
         f.blend = "<blend><offset><pano>6_offset</pano></offset></blend>";
         f.gyro = "<gyro/>";
       }).text(),
       {"failed to parse gyro timeoffset: a gyro element without gyroData requires a timeOffset element "
        "(seconds from the video's clock to the gyro samples')",
        "failed to parse gyro", failed}},
      {"output without dst",
       with([](ParamFile& f) { f.output = "<output width=\"64\"/>"; }).text(),
       {"<output> needs a dst attribute naming the output file", "failed to parse output", failed}},
      {"output with an empty dst",
       with([](ParamFile& f) { f.output = "<output dst=\"\"/>"; }).text(),
       {"<output> needs a dst attribute naming the output file (it is empty)",
        "failed to parse output", failed}},
      {"no output", with([](ParamFile& f) { f.output.clear(); }).text(),
       {"no <output> element in <stitchParam> of " + path, "failed to parse output", failed}},
  };

  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // All rows share one path, since it is already part of their expected messages.
    halvo_test::writeFile(path, row.content);
    const auto [result, output] = runStitchJob(path);
    EXPECT_EQ(result, -1) << output;
    // Whole lists are compared, so an extra, missing or reordered ERROR line fails the row.
    EXPECT_EQ(halvo_test::logTexts(output, "ERROR"), row.errors) << output;
    const auto infos = halvo_test::logTexts(output, "INFO");
    for (const auto& info : row.infos) {
      // INFO lines are only searched for, since the job may print others that the row does not
      // list.
      EXPECT_NE(std::find(infos.begin(), infos.end(), info), infos.end()) << info;
    }
  }
}

// Covers inputs that the table above cannot express, as there is no readable file to write: a path
// that leads nowhere, a directory, and no -x option at all. The process reports -1 as 255, the low
// byte of the value.
TEST(MalformedParamFile, MissingFileAndMissingOptionAlsoEndWith255) {
  halvo_test::ScratchDir dir("missing");
  // Nothing creates this file, so the load has to fail with the system's own text.
  const std::string missing = dir.file("none.xml");
  const std::string failed = "parse command line for stitching failed";
  struct Case {
    // The words after the program's name; the binary is passed to runProcess separately.
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{"-w", "stitch", "-x", missing, "-l", dir.file("log.txt")},
       {"cannot load xml file " + missing + ": No such file or directory", failed}},
      {{"-w", "stitch", "-x", dir.path(), "-l", dir.file("log.txt")},
       {"cannot load xml file " + dir.path() + ": not a regular file", failed}},
      {{"-w", "stitch", "-l", dir.file("log.txt")}, {"need param -x or --xml", failed}},
  };
  for (const auto& row : cases) {
    // Each argument list ends with "-l" and the log path, so the third word from the end is the
    // one before them: the path given to -x in the first two rows, and "stitch" in the last, which
    // has four words (4 - 3 = 1).
    SCOPED_TRACE(row.args[row.args.size() - 3]);
    const auto result =
        halvo_test::runProcess(halvo_test::stitcherBinary(), row.args, dir.file("out.txt"));
    EXPECT_EQ(result.exitStatus, 255) << result.output;
    EXPECT_EQ(halvo_test::logTexts(result.output, "ERROR"), row.errors) << result.output;
  }
  // The log file holds the same lines.
  EXPECT_NE(halvo_test::readFile(dir.file("log.txt")).find(failed), std::string::npos);
}

// The counterpart of the refusals: a valid file must not end in the reader's error. Its clips are
// invented paths under /in, so the job may still fail later, and the test only rules out the
// reader's own failure.
TEST(MalformedParamFile, ValidVideoFileGetsPastTheReader) {
  halvo_test::ScratchDir dir("valid");
  const std::string path = dir.file("param.xml");
  ParamFile file = halvo_test::videoParamFile(1, dir.file("pano.mp4"));
  // A video's gyro needs either a timeOffset or a reading; the empty gyroData element is enough to
  // get the file read.
  file.gyro = "<gyro><gyroData/></gyro>";
  halvo_test::writeFile(path, file.text());
  const auto result = halvo_test::runProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", path, "-l", dir.file("log.txt")},
      dir.file("out.txt"));
  const auto plain = halvo_test::plainLines(result.output);
  // Fatal, because the next two checks index the first two lines.
  ASSERT_GE(plain.size(), 2u) << result.output;
  EXPECT_EQ(plain[0], "typevideo");
  EXPECT_EQ(plain[1], "version1");
  const auto errors = halvo_test::logTexts(result.output, "ERROR");
  EXPECT_EQ(std::find(errors.begin(), errors.end(), "parse command line for stitching failed"),
            errors.end())
      << result.output;
  // Other statuses are allowed, zero or not; 255 alone would mean the reader had refused the file.
  EXPECT_NE(result.exitStatus, 255) << result.output;
}

namespace {

// The WARNING and ERROR lines of `output` in order, each as "LEVEL text".
std::vector<std::string> warningsAndErrors(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // Log lines begin with "[0x"; plain prints and the further lines of a longer message are
    // passed over.
    if (line.rfind("[0x", 0) != 0) continue;
    // The element is a std::string so that the + below joins text; two plain literals could not be
    // added.
    for (const std::string level : {"WARNING", "ERROR"}) {
      // Matches the end of one bracket and the start of the level's own. In "[0x7f][ERROR
      // a.cpp:5]text" this gives at = 5, the search for the closing bracket starts at 7 and finds
      // 20, and the result is "ERROR text".
      const size_t at = line.find("][" + level + " ");
      // A failed search is passed on as it is: adding 2 to npos would wrap round to 1 and search
      // the line from there.
      const size_t end = at == std::string::npos ? at : line.find(']', at + 2);
      if (end != std::string::npos) lines.push_back(level + " " + line.substr(end + 1));
    }
  }
  return lines;
}

}  // namespace

// Files a newcomer writes, run through the program: each message says what is
// wrong and where, beside the fixed texts that tools reading the log expect.
TEST(MalformedParamFile, TheProgramSaysWhatIsWrongAndWhere) {
  halvo_test::ScratchDir dir("named");
  const std::string path = dir.file("job.xml");
  const std::string failed = "ERROR parse command line for stitching failed";
  // The level is part of the text here, because warningsAndErrors puts it in front of each line.
  const std::string load = "ERROR cannot load xml file " + path + ": ";
  // Names for six photos that are never created, so a file that gets past the reader still ends in
  // a failed job.
  const std::string six = halvo_test::fileElements(6, dir.file("lens"), ".jpg");
  std::string utf16 = "\xFF\xFE";
  // Each ASCII byte followed by a zero byte is its UTF-16 little-endian form, matching the byte
  // order mark above. The zero is added as a char, since a "\0" literal would add nothing.
  for (const char c : ParamFile().text()) utf16 += std::string(1, c) + '\0';

  struct Case {
    const char* name;
    std::string content;
    // In these rows 255 goes with a file the reader refuses, and 254 with one that is read with
    // warnings and whose job is refused afterwards.
    int status;
    std::vector<std::string> lines;  // among the WARNING and ERROR lines, in this order
  };
  const std::vector<Case> cases = {
      {"broken end tag", "<stitchParam>\n  <input>\n  </inpt>\n</stitchParam>\n", 255,
       {load + "line 3, column 3: Error reading end tag. </inpt> on line 3 does not close <input>, opened on line 2",
        failed}},
      {"stereo job with only the pano string",
       with([](ParamFile& f) {
         // Neither eye string is given, so one message must list both as missing.
         f.blend = "<blend mode=\"stereo_top_right\"><offset><pano>p</pano></offset></blend>";
       }).text(),
       255,
       {"ERROR blend mode \"stereo_top_right\" needs <stereoLeft> and <stereoRight> in <offset>: "
        "<stereoLeft> is missing, <stereoRight> is missing (<pano> does not stand in for them)",
        "ERROR failed to parse blend", failed}},
      {"video job with an image group",
       with([&](ParamFile& f) {
         f.input = "<input type=\"video\"><imageGroup>" + six + "</imageGroup></input>";
       }).text(),
       255,
       {"ERROR a video job takes <videoGroup> elements; its <imageGroup> elements are not read",
        "ERROR failed to find any valid file group", "ERROR failed to  parse input", failed}},
      {"numbers that cannot be read",
       with([&](ParamFile& f) {
         // The unreadable count falls back to 6, which the six files satisfy, so reading goes on
         // to the later parts and their warnings.
         f.input = "<input lensCount=\"six\"><imageGroup>" + six + "</imageGroup></input>";
         f.gyro = "<gyro version=\"two\" type=\"\"><gyroData gx=\"fast\"/></gyro>";
         // Only the width is unreadable; the height is a proper number and gets no warning.
         f.output = "<output width=\"abc\" height=\"1024\" dst=\"" + dir.file("pano.jpg") + "\"/>";
       }).text(),
       254,
       {"WARNING unknown value \"six\" of <input> lensCount (line 2), using \"6\"; <input> lensCount takes an integer",
        "WARNING unknown value \"two\" of <gyro> version (line 2), using \"1\"; <gyro> version takes an integer",
        "WARNING unknown value \"\" of <gyro> type (line 2), using \"3\"; <gyro> type takes an integer",
        "WARNING unknown value \"fast\" of <gyroData> gx (line 2), using \"0\"; <gyroData> gx takes a number",
        "WARNING unknown value \"abc\" of <output> width (line 2), using \"1920\"; <output> width takes an integer"}},
      {"numbers of a calibrating time-lapse that cannot be read",
       with([&](ParamFile& f) {
         f.input = "<input type=\"timelapse\"><imageGroup>" + six +
                   "</imageGroup><timelapse interval=\"often\"/></input>";
         f.blend = "<blend><calibration lensVersion=\"seven\" lensType=\"12x\" "
                   "captureTime=\"soon\"/></blend>";
       }).text(),
       254,  // its photos are missing: refused before the calibration reads them
       {"WARNING unknown value \"often\" of <timelapse> interval (line 2), using \"3\"; <timelapse> interval takes a number",
        "WARNING unknown value \"seven\" of <calibration> lensVersion (line 2), using \"0\"; <calibration> lensVersion takes an integer",
        "WARNING unknown value \"soon\" of <calibration> captureTime (line 2), using \"0\"; <calibration> captureTime takes a number of seconds"}},
      {"DOCTYPE with entities",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE stitchParam [\n  <!ENTITY dir \"/in\">\n]>\n" +
           ParamFile().text().substr(ParamFile().text().find('\n') + 1),
       255,
       {load + "a DOCTYPE with declarations (line 2) is not accepted: entities and DTDs are not "
               "read",
        failed}},
      {"UTF-16", utf16, 255,
       {load + "the file is not UTF-8: it starts with a UTF-16 byte order mark", failed}},
      {"a photo given as the parameter file",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0@", 20), 255,
       {load + "the file is not XML: it holds a control byte (0x1a at line 2), as binary "
               "files do", failed}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    halvo_test::writeFile(path, row.content);
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", path}, dir.file("out.txt"));
    EXPECT_EQ(result.exitStatus, row.status) << result.output;
    const auto lines = warningsAndErrors(result.output);
    auto at = lines.begin();
    for (const auto& expected : row.lines) {
      // Each search starts from the last match, so the expected lines must come in this order
      // while unlisted lines may stand between them.
      at = std::find(at, lines.end(), expected);
      if (at == lines.end()) {
        ADD_FAILURE() << "no \"" << expected << "\" in order in:\n" << result.output;
        // Once at has reached the end, each later search would fail too and bury the first
        // failure.
        break;
      }
    }
  }
}
