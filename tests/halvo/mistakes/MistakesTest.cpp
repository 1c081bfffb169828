// Mistakes a newcomer makes in a parameter file, run through the program:
// the job's status, and a WARNING or ERROR naming the value, the element, the
// file or the folder, beside the texts tools reading the log expect.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

#include "model/XmlNames.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::ScratchDir;

// Builds the offset text for six lenses: the count, nine fields per lens, then a closing 1. Only
// the fourth field changes, from 0 to 300 in steps of 60; lens 2 gives
// "62.000_64.000_64.000_120.000_0.000_0.000_128_128_12_". The 128_128 equals the size of the
// photos and clips made below, so change them together.
std::string ringOffset() {
  std::string offset = "6_";
  for (int lens = 0; lens < 6; ++lens) {
    offset += "62.000_64.000_64.000_" + std::to_string(60 * lens) + ".000_0.000_0.000_128_128_12_";
  }
  return offset + "1";
}

// Six photos, six clips and a scratch folder shared by every row.
class Mistakes : public testing::Test {
 protected:
  // Runs once before the first test of the suite, because making the clips is the slow part. Tests
  // may add files of their own but must leave the lens_ files as they are, since later rows read
  // them again.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("mistakes");
    // A fixed seed gives the same noise pictures on every run.
    cv::RNG rng(7);
    for (int lens = 0; lens < 6; ++lens) {
      cv::Mat photo(128, 128, CV_8UC3);
      rng.fill(photo, cv::RNG::UNIFORM, 0, 255);
      cv::imwrite(dir_->file("lens_" + std::to_string(lens) + ".jpg"), photo);
    }
    // Ten frames a second for 2 seconds: the expected messages and capture times below rest on
    // that length. -g 5 puts a key frame at least every half second, and -nostdin keeps ffmpeg
    // from reading the test's input. The result is kept in a flag that the tests using the clips
    // assert first.
    clipsMade_ = halvo_test::runToolQuietly(
        "ffmpeg", {"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=128x128:rate=10:duration=2",
                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5", dir_->file("lens_0.mp4")});
    // The other five clips are copies of the first. The loop is skipped when ffmpeg failed, as
    // copy_file would throw on the missing source.
    for (int lens = 1; lens < 6 && clipsMade_; ++lens) {
      std::filesystem::copy_file(dir_->file("lens_0.mp4"), dir_->file("lens_" + std::to_string(lens) + ".mp4"));
    }
    // Stays without photos or clips, so a relative src looked up from here finds nothing.
    std::filesystem::create_directory(dir_->file("elsewhere"));
  }
  // Deleting the ScratchDir here, after the last test, keeps the shared files alive for all of
  // them.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string files(const std::string& folder, const std::string& ext, const std::string& attribute = "src") {
    std::string out;
    for (int lens = 0; lens < 6; ++lens) {
      out += "\n    <file " + attribute + "=\"" + folder + "lens_" + std::to_string(lens) + ext + "\"/>";
    }
    return out;
  }

  // A pointer, so that the folder is made and removed by the suite's set-up and tear-down and not
  // at program start and exit.
  static ScratchDir* dir_;
  static bool clipsMade_;
};

ScratchDir* Mistakes::dir_ = nullptr;
bool Mistakes::clipsMade_ = false;

// A job file line by line, so that the rows' line numbers are plain.
struct Job {
  std::string input;
  std::string blend;
  std::string gyro;
  std::string output;
  std::string text() const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>\n" + input + "\n" +
           "<preference><blender type=\"cpu\"/></preference>\n" + blend + "\n" + gyro + "\n" + output +
           "\n</stitchParam>\n";
  }
};

// The part must lie within a single line; text spread over two log lines does not match.
bool has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Each row writes its parameter file, runs the stitcher as a separate process, and compares the
// exit status and the WARNING and ERROR lines with what it expects. Rows may also state which
// texts must not appear and what becomes of the -l file. A failed expectation does not stop the
// loop, so one run reports every row that is wrong.
TEST_F(Mistakes, EachGetsAMessageThatLeadsToTheFix) {
  ASSERT_TRUE(clipsMade_);
  const std::string folder = dir_->path() + "/";
  const std::string elsewhere = dir_->file("elsewhere");
  const std::string images = "<input type=\"image\">\n  <imageGroup>" + files(folder, ".jpg") + "\n  </imageGroup>\n</input>";
  const std::string clips =
      "<input type=\"video\">\n  <videoGroup>" + files(folder, ".mp4") + "\n  </videoGroup>\n</input>";
  const std::string offset = "<blend samplingLevel=\"fast\"><offset><pano>" + ringOffset() + "</pano></offset></blend>";
  // Rows that use this share one dst and write over each other's picture. Rows that check that dst
  // is not named have a file name of their own, such as o.jpg.
  const std::string still = "<output width=\"64\" height=\"32\" dst=\"" + folder + "pano.jpg\"/>";
  const std::string video = "<output width=\"64\" height=\"32\" dst=\"" + folder + "pano.mp4\"><video/></output>";
  // Ends a message about one relative path. The folder shown is the one the job was started in,
  // not the one that holds the parameter file.
  const std::string fromElsewhere = " (a relative path, taken from the current folder " + elsewhere + ")";
  // Every photo of a job given relative to the parameter file's folder: one
  // ERROR names the first few and the folder they were looked for in.
  const auto allFromElsewhere = [&](const std::string& what, const std::string& ext) {
    // Three names and "and 3 more" make up the six files, so a different number of lenses would
    // change this text as well as the counts.
    return "ERROR cannot read 6 of the job's 6 " + what + ": No such file or directory: lens_0" + ext + ", lens_1" +
           ext + ", lens_2" + ext + " and 3 more (relative paths, taken from the current folder " + elsewhere + ")";
  };
  // `elements` with the src of its `lens`-th <file> made empty.
  const auto emptySrc = [](std::string elements, int lens) {
    // Takes its text by value, so the caller's string stays whole. For lens 2 the loop runs three
    // times and stops behind the third src=", which is five characters long; erasing up to the
    // next quote leaves src="". The text must hold more than `lens` such attributes, since a
    // failed search is not noticed.
    size_t at = 0;
    for (int i = 0; i <= lens; ++i) at = elements.find("src=\"", at) + 5;
    elements.erase(at, elements.find('"', at) - at);
    return elements;
  };
  // Files without a folder in front, for jobs that are started in elsewhere.
  const auto relative = [](const std::string& type, const std::string& group, const std::string& ext) {
    return "<input type=\"" + type + "\">\n  <" + group + ">" + files("", ext) + "\n  </" + group + ">\n</input>";
  };

  struct Case {
    // Shown when the row fails, and also read by the last check of the loop: a successful row with
    // "misspelt" in its name may produce "unknown" messages.
    const char* name;
    Job job;
    bool runElsewhere;        // started in another folder, the parameter file given by its full path
    // A set, so that a row can accept more than one exit status; the rows here name one each.
    std::set<int> status;
    // Parts of WARNING or ERROR lines on standard output, each in some line;
    // {xml} and {log} stand for the row's parameter file and -l file.
    std::vector<std::string> lines;
    // This member and those after it have defaults, so a row may stop after its lines.
    std::vector<std::string> absent = {};  // parts no WARNING or ERROR line holds
    // A row that names an existing file here, such as lens_3.jpg, depends on the program refusing
    // it: the photo is shared with the other rows.
    std::string log = "";      // -l as given (relative to where the job starts); "": a new file of the row's
    // Written before the job starts. A text beginning with "[0x" is taken by the checks below for
    // an earlier log, which must grow; any other text must stay exactly as it is.
    std::string logText = "";  // what the -l file holds before the job; "": it does not exist
    // Looked at only when 0 or 1. The check of the kept content sits under it, so a row with
    // logText needs 1 here.
    int logMade = -1;          // 1: the -l file exists after the job, 0: it does not, -1: either
  };
  // A job is given as input, blend, gyro, output. Line numbers follow from Job::text(): a width in
  // a one-line <output> is on 16, but on 17 when the attributes start a new line. Sides are judged
  // more strictly than other numbers: "64.0" and " 32 " pass silently and "64.5" is refused with
  // 254, while a trim start of "0,5" is read as 0 with a WARNING and the job goes on. The row with
  // five clips cuts the text of files() at its last line break, which drops lens 5.
  const std::vector<Case> cases = {
      // An output side is no leading number: the job is refused before work.
      // The parameter file is at fault, not dst: the ERROR names no other file.
      {"a letter O in a width", {images, offset, "", "<output width=\"2O48\" height=\"1024\" dst=\"" + folder + "o.jpg\"/>"},
       false, {254},
       {"ERROR <output> width \"2O48\" (line 16) is not a number of pixels: text follows its digits; write a size in "
        "digits alone in the parameter file {xml}"},
       {"read as 2", "o.jpg"}},
      {"a unit after a width, on a line of its own",
       {images, offset, "", "<output\n  width=\"1024px\" height=\"512\" dst=\"" + folder + "px.jpg\"/>"}, false, {254},
       {"ERROR <output> width \"1024px\" (line 17) is not a number of pixels: text follows its digits; write a size in "
        "digits alone in the parameter file {xml}"},
       {"px.jpg"}},
      {"a thousands comma in a height",
       {images, offset, "", "<output width=\"2048\" height=\"1,024\" dst=\"" + folder + "c.jpg\"/>"}, false, {254},
       {"ERROR <output> height \"1,024\" (line 16) is not a number of pixels: text follows its digits"},
       {"read as 1", "output size 2048x1"}},
      {"decimal commas in a trim",
       {"<input type=\"video\">\n  <videoGroup>\n    <trim start=\"0,5\" end=\"1,5\"/>" + files(folder, ".mp4") +
            "\n  </videoGroup>\n</input>",
        offset, "", video},
       false, {0},
       {"WARNING <trim> start \"0,5\" read as 0 (line 5): a number ends at a comma",
        "WARNING <trim> end \"1,5\" read as 1 (line 5): a number ends at a comma"}},
      {"a decimal comma in a gyro time offset",
       {images, offset, "<gyro><gyroData az=\"1\"/><timeOffset>0,25</timeOffset></gyro>", still}, false, {0},
       {"WARNING <timeOffset> \"0,25\" read as 0 (line 15)"}},
      {"a fraction in an output width",
       {images, offset, "", "<output width=\"64.5\" height=\"32\" dst=\"" + folder + "f.jpg\"/>"}, false, {254},
       {"ERROR <output> width \"64.5\" (line 16) is not a number of pixels"}, {"read as 64"}},
      {"a unit after a decimal",
       {clips, offset, "", "<output width=\"64.0\" height=\"32\" dst=\"" + folder + "f.mp4\"><video bitrate=\"8Mb\"/></output>"},
       false, {255},
       {"WARNING <video> bitrate \"8Mb\" read as 8 (line 16)",
        "ERROR output video bitrate=\"8\" cannot be used: the encoder takes 1000 to 2000000000 bits per second"},
       {"<output> width"}},
      // 3 s is beyond the 2-second clips: the job ends on the value read, before the calibration.
      {"a decimal comma in a calibration's capture time",
       {clips, "<blend><calibration lensVersion=\"7\" captureTime=\"3,5\"/></blend>", "",
        "<output width=\"64\" height=\"32\" dst=\"" + folder + "c.mp4\"><video/></output>"},
       false, {255},
       {"WARNING <calibration> captureTime \"3,5\" read as 3 (line 14): a number ends at a comma",
        "ERROR calibration captureTime=\"3,5\" cannot be used: it is beyond the end of the first group's clips (2 s)"}},
      {"integers written as decimals, blanks around numbers",
       {images, offset, "", "<output width=\"64.0\" height=\" 32 \" dst=\"" + folder + "d.jpg\"/>"}, false, {0},
       {},
       {"read as"}},
      // A refused parameter file makes no new -l file: its messages are on standard output.
      {"offsets for offset",
       {images, "<blend>\n  <offsets><pano>" + ringOffset() + "</pano></offsets>\n</blend>", "", still}, false, {255},
       {"WARNING unknown element <offsets> in <blend> (line 15); did you mean <offset>?",
        "ERROR no <offset> or <calibration> element in <blend> of ", "ERROR failed to parse blend",
        "ERROR parse command line for stitching failed",
        "WARNING the log file {log} is not written: a refused parameter file may name it; the log goes to standard "
        "output only"},
       {}, "", "", 0},
      // An earlier log of this program gets the refusal appended.
      {"offsets for offset, logged to an earlier log",
       {images, "<blend>\n  <offsets><pano>" + ringOffset() + "</pano></offsets>\n</blend>", "", still}, false, {255},
       {"ERROR parse command line for stitching failed"}, {"is not written"}, "",
       "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]an earlier job\n", 1},
      {"an end tag that closes another element",
       {images, offset, "", "<output width=\"64\" height=\"32\"\n  dst=\"" + folder + "tag.jpg\">\n  <video/>\n</outputs>"},
       false, {255},
       {"ERROR cannot load xml file {xml}: line 19, column ",
        ": Error reading end tag. </outputs> on line 19 does not close <output>, opened on line 16",
        "ERROR parse command line for stitching failed"}},
      {"a video group of five clips",
       {"<input type=\"video\">\n  <videoGroup>" + files(folder, ".mp4").substr(0, files(folder, ".mp4").rfind("\n")) +
            "\n  </videoGroup>\n</input>",
        offset, "", video},
       false, {255},
       {"ERROR videoGroup 0 holds 5 file(s), lensCount is 6: no group holds a file for every lens, so there is nothing "
        "to stitch: videoGroup 0 (line 4) has no clip for lens 5; lensCount 6 is the default: <input> (line 3) sets no "
        "lensCount",
        "ERROR failed to find any valid file group", "ERROR failed to  parse input"}},
      {"a photo group with an empty src, lensCount written",
       {"<input type=\"image\" lensCount=\"6\">\n  <imageGroup>" + emptySrc(files(folder, ".jpg"), 2) +
            "\n  </imageGroup>\n</input>",
        offset, "", still},
       false, {255},
       {"ERROR imageGroup 0 holds 5 file(s), lensCount is 6: no group holds a file for every lens, so there is nothing "
        "to stitch: imageGroup 0 (line 4) has no file for lens 2 (the <file> on line 7 has no src)"},
       {"the default"}},
      // Refusals of the -l file itself are on standard output, where the host reads.
      {"a log that is a file of notes", {images, offset, "", still}, false, {254},
       {"ERROR the log file {log} is not a log of this program; the log would be written into it: give -l a new file, "
        "an empty one or an earlier log"},
       {}, "", "my notes\n", 1},
      {"a log that is an input photo", {images, offset, "", still}, false, {254},
       {"ERROR the log file " + folder + "lens_3.jpg is the input photo " + folder +
        "lens_3.jpg; the log would be written into it: give -l a file of its own"},
       {}, folder + "lens_3.jpg"},
      {"a log in a folder that does not exist", {images, offset, "", still}, true, {0},
       {"ERROR cannot open the log file nologs/job.log: No such file or directory; the log goes to standard output "
        "only: its folder nologs does not exist (a relative path, taken from the current folder " + elsewhere + ")"},
       {}, "nologs/job.log", "", 0},
      {"imagegroup in lower case",
       {"<input type=\"image\">\n  <imagegroup>" + files(folder, ".jpg") + "\n  </imagegroup>\n</input>", offset, "", still},
       false, {255},
       {"WARNING unknown element <imagegroup> in <input> (line 4); did you mean <imageGroup>?",
        "ERROR no <imageGroup> element in <input>", "ERROR failed to find any valid file group",
        "ERROR failed to  parse input"}},
      {"path for src",
       {"<input type=\"image\">\n  <imageGroup>" + files(folder, ".jpg", "path") + "\n  </imageGroup>\n</input>", offset,
        "", still},
       false, {255},
       {"WARNING unknown attribute path of <file> in <imageGroup> (line 5, and 5 more); <file> takes src",
        "ERROR failed to find any valid file group"}},
      {"a misspelt attribute that changes nothing else",
       {images, "<blend samplinglevel=\"fast\" useOpticalflow=\"true\"><offset><pano>" + ringOffset() +
                    "</pano></offset></blend>",
        "", still},
       false, {0},
       {"WARNING unknown attribute samplinglevel of <blend> in <stitchParam> (line 14); did you mean samplingLevel?",
        "WARNING unknown attribute useOpticalflow of <blend> in <stitchParam> (line 14); did you mean "
        "useOpticalFlow?"}},
      {"relative photos of an image job", {relative("image", "imageGroup", ".jpg"), offset, "", still}, true, {254},
       {allFromElsewhere("input photos", ".jpg")}},
      {"relative photos of a raw job",
       {relative("raw", "imageGroup", ".dng"), offset, "", "<output dst=\"" + folder + "pano.dng\"/>"}, true, {254},
       {allFromElsewhere("raw photos", ".dng")}},
      {"relative brackets of an HDR job", {relative("hdr", "imageGroup", ".jpg"), offset, "", still}, true, {254},
       {allFromElsewhere("brackets", ".jpg")}},
      {"relative photos of a time-lapse",
       {relative("timelapse", "imageGroup", ".jpg"), offset, "", "<output dst=\"" + folder + "\"/>"}, true, {254},
       {allFromElsewhere("input photos", ".jpg")}},
      {"relative clips of a video job", {relative("video", "videoGroup", ".mp4"), offset, "", video}, true, {254},
       {allFromElsewhere("input clips", ".mp4")}},
      {"a relative gyro file",
       {clips, offset, "<gyro version=\"2\"><timeOffset>0</timeOffset><files><file>gyro.bin</file></files></gyro>",
        video},
       true, {255},
       {"ERROR unusable gyro data in gyro.bin: the file does not exist" + fromElsewhere}},
      {"relative photos of a calibration",
       {relative("image", "imageGroup", ".jpg"), "<blend><calibration lensVersion=\"7\"/></blend>", "", still}, true,
       // A missing photo ends a calibrating job before any work.
       {254},
       {allFromElsewhere("input photos", ".jpg")}},
      {"relative clips of a calibration",
       {relative("video", "videoGroup", ".mp4"), "<blend><calibration lensVersion=\"7\" captureTime=\"0.5\"/></blend>",
        "", video},
       true, {254},
       {allFromElsewhere("input clips", ".mp4")}},
  };

  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The row's position in the table, so row has to be a reference into cases: a copy would make
    // the pointer difference meaningless. Each row thus gets its own .xml, .log, .out and .err.
    const std::string name = "job" + std::to_string(&row - cases.data());
    const std::string xml = dir_->file(name + ".xml");
    halvo_test::writeFile(xml, row.job.text());
    const std::string log = row.log.empty() ? dir_->file(name + ".log") : row.log;
    // Has to be there before the job starts, as the program judges the file by what it already
    // holds.
    if (!row.logText.empty()) halvo_test::writeFile(log, row.logText);
    std::vector<std::string> args = {"-w", "stitch", "-x", xml, "-l", log};
    std::string program = halvo_test::stitcherBinary();
    if (row.runElsewhere) {
      // env -C changes the folder for the child alone, so the test process and the following rows
      // keep theirs. The arguments become -C, the folder, the stitcher, then its own options; the
      // parameter file is still found because its path is a full one.
      args.insert(args.begin(), {"-C", elsewhere, program});
      program = "env";
    }
    const auto result = halvo_test::runProcess(program, args, dir_->file(name + ".out"), dir_->file(name + ".err"));
    // Used for failure messages only. The expected lines are looked for in standard output, so a
    // message that went to standard error does not count.
    const std::string all = result.output + result.error;
    EXPECT_TRUE(row.status.count(result.exitStatus)) << "status " << result.exitStatus << "\n" << all;
    std::vector<std::string> lines;
    for (const char* level : {"WARNING", "ERROR"}) {
      // The level is put in front of the text so that a row can demand it: a message logged as
      // WARNING does not satisfy a part that starts with ERROR. All warnings come before the
      // errors, so the order of the log is lost here.
      for (const std::string& text : halvo_test::logTexts(result.output, level)) lines.push_back(std::string(level) + " " + text);
    }
    // Puts the row's own paths in place of {xml} and {log}, as they are not known when the table
    // is written. It works on a copy and repeats until no mark is left, which ends because the
    // paths do not contain the marks.
    const auto filled = [&](std::string part) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{xml}", xml}, {"{log}", log}}) {
        for (size_t at; (at = part.find(mark)) != std::string::npos;) part.replace(at, mark.size(), value);
      }
      return part;
    };
    // Order does not matter, and one line may satisfy several parts.
    for (const std::string& part : row.lines) {
      EXPECT_TRUE(has(lines, filled(part))) << "no line with \"" << filled(part) << "\" on standard output:\n" << all;
    }
    if (row.logMade >= 0) {
      // A relative -l path counts from the job's folder: "nologs/job.log" is looked for below
      // elsewhere, not below the folder the tests run in.
      const std::string where = row.runElsewhere && log[0] != '/' ? elsewhere + "/" + log : log;
      EXPECT_EQ(std::filesystem::exists(where), row.logMade == 1) << where;
      if (!row.logText.empty()) {
        const std::string text = halvo_test::readFile(where);
        // rfind with position 0 can only match at the start, so this asks whether the file still
        // begins with the earlier text.
        EXPECT_EQ(text.rfind(row.logText, 0), 0u) << "the earlier content is kept:\n" << text;
        // Appended to only when it is a log of this program.
        const bool earlierLog = row.logText.rfind("[0x", 0) == 0;
        // The two must agree: an earlier log has become longer, while "my notes" has exactly its
        // old length.
        EXPECT_EQ(text.size() > row.logText.size(), earlierLog) << text;
      }
    }
    // The marks are filled in here too, so an absent part may name the row's files.
    for (const std::string& part : row.absent) {
      EXPECT_FALSE(has(lines, filled(part))) << "a line with \"" << filled(part) << "\" in:\n" << all;
    }
    // A job that ends well says nothing of a name it does not know beyond the row's own.
    if (row.status == std::set<int>{0} && std::string(row.name).find("misspelt") == std::string::npos) {
      // Guards against the program complaining of names that are correct, which would teach users
      // to overlook the warning.
      EXPECT_FALSE(has(lines, "unknown")) << all;
    }
  }
}

// captureTime="0" (or none) is no first frame: the calibration's time is kept
// half a second from either end of lens 0's clip (here 2 s long), as the
// parameter file page says. Standard output names the time each clip gives
// its frame at.
TEST_F(Mistakes, ACaptureTimeIsKeptHalfASecondFromTheClipsEnds) {
  // Without clips no capture line could appear, and each row would fail for a reason that has
  // nothing to do with the time.
  ASSERT_TRUE(clipsMade_);
  const std::string folder = dir_->path() + "/";
  struct Row {
    const char* name;
    std::string attribute;  // captureTime="…", or none
    // The expected time in whole milliseconds, as the log prints it.
    int ms;
  };
  // For the 2 s clip the allowed range is 0.5 s to 1.5 s: 0 is raised to 500 ms, 1.2 lies inside
  // and stays 1200, and 1.9 is lowered to 1500.
  const std::vector<Row> rows = {
      {"none", "", 500},
      {"0", " captureTime=\"0\"", 500},
      {"inside the clips", " captureTime=\"1.2\"", 1200},
      {"in the last half second", " captureTime=\"1.9\"", 1500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The prefix keeps these files apart from the job0, job1 and so on of the test above.
    const std::string name = std::string("capture-") + std::to_string(&row - rows.data());
    Job job;
    // Three frames stitched: the calibration's frames are all this row looks at.
    job.input = "<input type=\"video\">\n  <videoGroup>\n    <trim start=\"0\" end=\"0.3\"/>" + files(folder, ".mp4") +
                "\n  </videoGroup>\n</input>";
    // The row's attribute brings its own leading blank, so an empty one still gives a well-formed
    // element.
    job.blend = "<blend><calibration lensVersion=\"7\" useDefaultOffset=\"true\" useDefaultCircle=\"true\"" +
                row.attribute + "/></blend>";
    job.output = "<output width=\"64\" height=\"32\" dst=\"" + dir_->file(name + ".mp4") + "\"><video/></output>";
    const std::string xml = dir_->file(name + ".xml");
    halvo_test::writeFile(xml, job.text());
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "stitch", "-x", xml},
                                               dir_->file(name + ".out"), dir_->file(name + ".err"));
    // Every lens must report the same time, although the limits come from the clip of lens 0. The
    // text runs from "time:" to the line end, so 500 cannot match part of a longer number.
    for (int lens = 0; lens < 6; ++lens) {
      const std::string line = "get captured image:" + folder + "lens_" + std::to_string(lens) +
                               ".mp4; time:" + std::to_string(row.ms) + "ms\n";
      EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output << result.error;
    }
  }
}

// The parameter file page's names, every one of them, read without a WARNING
// about a name (the job stops at its missing clips).
TEST_F(Mistakes, EveryDocumentedNameIsKnown) {
  // A name added to the parameter file page belongs in this text as well; left out, nothing here
  // would notice that the program does not know it.
  const std::string xml = dir_->file("all.xml");
  halvo_test::writeFile(
      xml,
      "<stitchParam>"
      "<input type=\"video\" lensCount=\"6\"><timelapse interval=\"3\"/>"
      "<imageGroup><file src=\"/missing/a.jpg\"/></imageGroup>"
      "<videoGroup><trim start=\"0\" end=\"0\"/>" +
          files("/missing/", ".mp4") +
          "</videoGroup></input>"
          "<preference><encode useHardware=\"0\" threads=\"4\"/><decode useHardware=\"0\" threads=\"2\" "
          "count=\"6\"/><blender type=\"cpu\"/></preference>"
          "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\">"
          "<calibration lensVersion=\"7\" lensType=\"12\" captureTime=\"0\" useDefaultCircle=\"false\" "
          "useDefaultOffset=\"false\"/>"
          "<offset><pano>p</pano><stereoLeft>l</stereoLeft><stereoRight>r</stereoRight></offset></blend>"
          "<gyro version=\"2\" type=\"3\" filter=\"ekf\" enable=\"true\"><gyroData gx=\"0\" gy=\"0\" gz=\"0\" "
          "ax=\"0\" ay=\"0\" az=\"1\"/><timeOffset>0</timeOffset><files><file>/missing/g.bin</file></files></gyro>"
          "<output width=\"64\" height=\"32\" dst=\"" +
          dir_->file("all.mp4") + "\"><video fps=\"0\" bitrate=\"3e7\" codec=\"h264\"/></output>"
          "</stitchParam>");
  const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "stitch", "-x", xml},
                                             dir_->file("all.out"));
  // The same status as the rows above whose clips cannot be found. The rows whose file is refused
  // while parsing end with 255, and then names further down might never have been looked at.
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  // Any WARNING fails, not only one about a name, so the values in the text must be acceptable
  // too.
  EXPECT_TRUE(halvo_test::logTexts(result.output, "WARNING").empty()) << result.output;
}

// nearest() gives the known name to suggest in "did you mean", or an empty string when none is
// close. A wrong suggestion misleads more than none, so the rows cover both sides of the limit.
TEST(XmlNamesNearest, OffersOnlyANameCloseEnoughToBeASlip) {
  const std::vector<std::string> group = {"file", "trim"};
  const std::vector<std::string> input = {"imageGroup", "videoGroup", "timelapse"};
  const std::vector<std::string> video = {"fps", "bitrate", "codec"};
  const std::vector<std::string> blend = {"samplingLevel", "mode", "useOpticalFlow"};
  struct Case {
    std::string name;
    // Points to one of the lists above, which must live as long as the cases.
    const std::vector<std::string>* known;
    std::string nearest;
  };
  // Case does not count as distance: IMAGEGROUP differs from imageGroup in nine letters and is
  // still offered. Slips of a letter or two pass, such as the swap in "fsp", the extra s in
  // "modes" or the missing "al" in "useOpticFlow". "sampling" lacks five letters of samplingLevel
  // and gets no offer, and neither does "path", which is a different word from file and trim.
  const std::vector<Case> cases = {
      {"imagegroup", &input, "imageGroup"},  // case first
      {"IMAGEGROUP", &input, "imageGroup"},
      {"imageGroups", &input, "imageGroup"},
      {"vidoeGroup", &input, "videoGroup"},  // two letters swapped
      {"fsp", &video, "fps"},
      {"bitRate", &video, "bitrate"},
      {"files", &group, "file"},
      {"path", &group, ""},
      {"src", &group, ""},
      {"image", &input, ""},
      {"sampling", &blend, ""},
      {"useOpticFlow", &blend, "useOpticalFlow"},
      {"modes", &blend, "mode"},
      {"x", &video, ""},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(XmlNames::nearest(row.name, *row.known), row.nearest) << row.name;
  }
}

}  // namespace
