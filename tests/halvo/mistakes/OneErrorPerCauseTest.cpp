// One cause, one ERROR of the program's own, through the real program: each
// mistake a user makes ends with its status and one ERROR (beside the host's
// fixed texts) naming the value, the accepted words, the file or the folder;
// a value the reader replaced is named where the job then fails. Scripts run
// as the README shows them, or print their usage and end non-zero.
//
// A row: `make` writes what it needs into its own empty folder and returns
// the run (a job's parameter file, run as "-w stitch -x <folder>/job.xml -l
// <folder>/job.log" from `cwd`, or a command line); then the status, the
// pieces of the one ERROR of the program's own (none: no ERROR of its own),
// the pieces one WARNING holds, and pieces the whole output holds or lacks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::ScratchDir;

struct Start {
  std::string xml;                   // a job's parameter file
  std::vector<std::string> command;  // or a command line, program first
  std::string cwd;                   // where it starts; "" the row's folder
};

struct Row {
  std::string name;
  std::function<Start(const std::string& folder)> make;
  int status;
  std::vector<std::string> error;    // pieces of the one ERROR of the program's own
  std::vector<std::string> warning;  // pieces one WARNING holds, all of them
  std::vector<std::string> said = {};    // pieces the output holds
  std::vector<std::string> absent = {};  // pieces the output does not hold
};

// Six lenses of `size` px on a ring, 60 degrees apart.
std::string ringOffset(int size) { return halvo_test::ringOffset(6, size, size, size * 31 / 64, 12); }

std::string fileElements(const std::string& stem, const std::string& ending) {
  std::string out;
  for (int lens = 0; lens < 6; ++lens) out += "\n    <file src=\"" + stem + std::to_string(lens) + ending + "\"/>";
  return out;
}

// A parameter file line by line: <input> on line 3, each file on a line of
// its own, <blend> on line 12, <output> on line 13.
std::string job(const std::string& type, const std::string& group, const std::string& files, const std::string& blend,
                const std::string& output) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>\n<input type=\"" + type + "\"><" + group + ">" +
         files + "\n</" + group + "></input>\n<preference><blender type=\"cpu\"/></preference>\n" + blend + "\n" +
         output + "\n</stitchParam>\n";
}

// Inputs shared by the rows: six photos, six clips, six black photos.
class OneErrorPerCause : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("one-cause");
    cv::RNG rng(11);
    for (int lens = 0; lens < 6; ++lens) {
      cv::Mat photo(128, 128, CV_8UC3);
      rng.fill(photo, cv::RNG::UNIFORM, 0, 255);
      cv::imwrite(dir_->file("lens_" + std::to_string(lens) + ".jpg"), photo);
      cv::imwrite(dir_->file("black_" + std::to_string(lens) + ".png"), cv::Mat::zeros(240, 320, CV_8UC3));
    }
    clipsMade_ = halvo_test::runToolQuietly(
        "ffmpeg", {"-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=128x128:rate=10:duration=0.6", "-c:v",
                   "libx264", "-pix_fmt", "yuv420p", dir_->file("lens_0.mp4")});
    for (int lens = 1; lens < 6 && clipsMade_; ++lens) {
      std::filesystem::copy_file(dir_->file("lens_0.mp4"), dir_->file("lens_" + std::to_string(lens) + ".mp4"));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string inputs() { return dir_->path() + "/"; }

  static ScratchDir* dir_;
  static bool clipsMade_;
};

ScratchDir* OneErrorPerCause::dir_ = nullptr;
bool OneErrorPerCause::clipsMade_ = false;

bool holds(const std::string& text, const std::vector<std::string>& pieces) {
  return std::all_of(pieces.begin(), pieces.end(),
                     [&](const std::string& piece) { return text.find(piece) != std::string::npos; });
}

std::string script(const std::string& name) { return std::string(HALVO_SOURCE_DIR) + "/scripts/" + name; }

TEST_F(OneErrorPerCause, EachMistakeGetsOneErrorNamingWhatToFix) {
  ASSERT_TRUE(clipsMade_);
  const std::string in = inputs();
  const std::string raw = std::string(HALVO_FIXTURES_DIR) + "/raw/";
  const std::string rawOffset = halvo_test::readFile(raw + "offset.txt");
  ASSERT_FALSE(rawOffset.empty());
  const std::string pano = "<blend samplingLevel=\"fast\"><offset><pano>" + ringOffset(128) + "</pano></offset></blend>";
  const auto usage = [](const std::string& name, std::vector<std::string> args, const std::string& said) {
    return Row{name, [=](const std::string&) {
                 std::vector<std::string> command = {"bash", script(args.front())};
                 command.insert(command.end(), args.begin() + 1, args.end());
                 return Start{"", command, ""};
               },
               2, {}, {}, {said}, {"unbound variable"}};
  };

  const std::vector<Row> rows = {
      // Unknown values: one WARNING with the line, the element and attribute
      // and the accepted words, the nearest first.
      {"a stereo mode written with dashes",
       [&](const std::string& folder) {
         return Start{job("image", "imageGroup", fileElements(in + "lens_", ".jpg"),
                        "<blend mode=\"stereo-top-left\"><offset><stereoLeft>" + ringOffset(128) +
                            "</stereoLeft><stereoRight>" + ringOffset(128) + "</stereoRight></offset></blend>",
                        "<output width=\"128\" height=\"128\" dst=\"" + folder + "/stereo.jpg\"/>")};
       },
       255,
       {"<pano> is missing", "<blend> mode \"stereo-top-left\" (line 12) was replaced by \"pano\""},
       {"unknown value \"stereo-top-left\" of <blend> mode (line 12), using \"pano\"",
        "did you mean \"stereo_top_left\"?", "takes \"stereo_top_left\", \"stereo_top_right\" or \"pano\""}},
      {"a job type in capitals",
       [&](const std::string& folder) {
         return Start{job("RAW", "imageGroup", fileElements(raw + "lens_", ".dng"),
                        "<blend><offset><pano>" + rawOffset + "</pano></offset></blend>",
                        "<output width=\"256\" height=\"128\" dst=\"" + folder + "/pano.dng\"/>")};
       },
       254,
       {raw + "lens_0.dng", "<input> type \"RAW\" (line 3) was replaced by \"image\""},
       {"unknown value \"RAW\" of <input> type (line 3), using \"image\"", "did you mean \"raw\"?",
        "Values are matched exactly, case included", "takes \"raw\", "}},
      {"a video job's type in capitals",
       [&](const std::string& folder) {
         return Start{job("Video", "videoGroup", fileElements(in + "lens_", ".mp4"), pano,
                          "<output width=\"64\" height=\"32\" dst=\"" + folder + "/pano.mp4\"><video/></output>")};
       },
       255,
       {"an image job takes <imageGroup> elements; its <videoGroup> elements are not read",
        "<input> type \"Video\" (line 3) was replaced by \"image\""},
       {"unknown value \"Video\" of <input> type (line 3), using \"image\"", "did you mean \"video\"?"}},
      {"a codec the program does not know",
       [&](const std::string& folder) {
         return Start{job("video", "videoGroup", fileElements(in + "lens_", ".mp4"), pano,
                        "<output width=\"64\" height=\"32\" dst=\"" + folder + "/pano.mp4\"><video codec=\"h266\"/></output>")};
       },
       0,
       {},
       {"unknown value \"h266\" of <video> codec (line 13), using \"h264\"", "did you mean \"h26",
        "takes \"h26", "\"hevc\"", "(in any case)"}},
      // A group short of a file: the reader drops it, and with no group left
      // its ERROR says which group, how many files it has and lensCount,
      // before the host's fixed lines.
      {"a group short of a file",
       [&](const std::string& folder) {
         std::string five = fileElements(in + "lens_", ".jpg");
         five.erase(five.rfind("\n    <file"));
         return Start{job("image", "imageGroup", five, pano,
                          "<output width=\"128\" height=\"64\" dst=\"" + folder + "/pano.jpg\"/>")};
       },
       255,
       {"imageGroup 0 holds 5 file(s)", "lensCount is 6"},
       {},
       {"failed to find any valid file group", "failed to  parse input"},
       {"dropped"}},
      // A still levels from its photo's Exif comment: no timeOffset needed
      // (the photos hold no reading, which is said, and the job goes on).
      {"a still job's gyro without gyroData or timeOffset",
       [&](const std::string& folder) {
         return Start{job("image", "imageGroup", fileElements(in + "lens_", ".jpg"), pano + "\n<gyro filter=\"ekf\"/>",
                          "<output width=\"128\" height=\"64\" dst=\"" + folder + "/pano.jpg\"/>")};
       },
       0,
       {},
       {"holds no gyro reading; its panorama is not levelled"},
       {"]wrote "},
       {"timeOffset"}},
      // Each eye of a stereo panorama is width x height/2.
      {"a stereo job with height = width/2",
       [&](const std::string& folder) {
         return Start{job("image", "imageGroup", fileElements(in + "lens_", ".jpg"),
                          "<blend mode=\"stereo_top_left\" samplingLevel=\"fast\"><offset><stereoLeft>" +
                              ringOffset(128) + "</stereoLeft><stereoRight>" + ringOffset(128) +
                              "</stereoRight></offset></blend>",
                          "<output width=\"128\" height=\"64\" dst=\"" + folder + "/stereo.jpg\"/>")};
       },
       0,
       {},
       {"<output> width 128 height 64 (line 13) gives each eye of the stereo panorama 128 x 32",
        "not 2:1: height=\"128\" gives two 2:1 eyes of 128 x 64"},
       {"]wrote "}},
      // A calibration refused by its verdict: its ERROR names the lens and
      // its file; the line tools look for follows as a WARNING.
      {"a calibration refused by its verdict",
       [&](const std::string& folder) {
         return Start{job("image", "imageGroup", fileElements(in + "black_", ".png"),
                        "<blend><calibration lensVersion=\"7\"/></blend>",
                        "<output width=\"128\" height=\"64\" dst=\"" + folder + "/pano.jpg\"/>")};
       },
       255,
       {"calibration failed for the pano offset: lens 0: 0 features", "lens 0 is " + in + "black_0.png"},
       {"calibration failed: no offsets to stitch with"}},
      // Scripts: as the README shows them, or their usage and status 2.
      {"sample-job.sh as the README shows it",
       [&](const std::string& folder) {
         const std::string out = folder + "/sample";
         EXPECT_TRUE(halvo_test::runToolQuietly("bash", {script("sample-job.sh"), HALVO_BIN_DIR, out, "128", "256"}));
         return Start{halvo_test::readFile(out + "/job.xml")};
       },
       0, {}, {}, {"]wrote "}},
      usage("sample-job.sh without arguments", {"sample-job.sh"}, "usage: scripts/sample-job.sh <bin dir> <out dir>"),
      usage("sample-job.sh without its tools", {"sample-job.sh", "/nowhere", "out"},
            "no program make_scene in /nowhere"),
      usage("sample-job.sh with a size that is no number", {"sample-job.sh", HALVO_BIN_DIR, "out", "big"},
            "fisheye size must be a whole number of at least 2, not \"big\""),
      usage("sample-video-job.sh without arguments", {"sample-video-job.sh"},
            "usage: scripts/sample-video-job.sh <bin dir> <out dir>"),
      usage("sample-rig.sh run on its own", {"sample-rig.sh"}, "is read by scripts/sample-job.sh"),
      usage("build.sh with a cmake setting first", {"build.sh", "-DHALVO_SANITIZE=address"},
            "usage: scripts/build.sh [build-dir]"),
      usage("demo.sh with an argument", {"demo.sh", "build"}, "usage: bash scripts/demo.sh (no arguments"),
      usage("test.sh with an argument", {"test.sh", "video"}, "usage: bash scripts/test.sh (no arguments"),
      usage("install-deps.sh with an argument", {"install-deps.sh", "ffmpeg"},
            "usage: scripts/install-deps.sh (no arguments"),
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir_->file("row-" + std::to_string(&row - rows.data()));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const Start start = row.make(folder);
    std::string program;
    std::vector<std::string> args;
    if (start.command.empty()) {
      halvo_test::writeFile(folder + "/job.xml", start.xml);
      program = halvo_test::stitcherBinary();
      args = {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + "/job.log"};
    } else {
      program = start.command.front();
      args.assign(start.command.begin() + 1, start.command.end());
    }
    // env -C: the program starts in the row's folder, or the one it names.
    args.insert(args.begin(), {"-C", start.cwd.empty() ? folder : start.cwd, program});
    const auto result = halvo_test::runProcess("env", args, dir_->file("row-" + std::to_string(&row - rows.data()) + ".out"));
    EXPECT_EQ(result.exitStatus, row.status) << result.output;

    const auto own = halvo_test::ownErrors(result.output);
    EXPECT_EQ(own.size(), row.error.empty() ? 0u : 1u) << result.output;
    if (!row.error.empty()) {
      ASSERT_FALSE(own.empty()) << result.output;
      EXPECT_TRUE(holds(own.front(), row.error)) << own.front();
    }
    if (!row.warning.empty()) {
      const auto warnings = halvo_test::logTexts(result.output, "WARNING");
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& warning) { return holds(warning, row.warning); }))
          << result.output;
    }
    EXPECT_TRUE(holds(result.output, row.said)) << result.output;
    for (const std::string& piece : row.absent) {
      EXPECT_EQ(result.output.find(piece), std::string::npos) << result.output;
    }
  }
}

// The names users give the codecs are the codec they name: the video holds
// it, and no WARNING is given about the word.
TEST_F(OneErrorPerCause, CommonCodecNamesWriteTheCodecTheyName) {
  ASSERT_TRUE(clipsMade_);
  const std::string in = inputs();
  const std::string pano = "<blend samplingLevel=\"fast\"><offset><pano>" + ringOffset(128) + "</pano></offset></blend>";
  const std::pair<const char*, const char*> rows[] = {{"hevc", "hevc"}, {"AVC", "h264"}};
  for (const auto& [word, codec] : rows) {
    SCOPED_TRACE(word);
    const std::string folder = dir_->file(std::string("codec-") + word);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string dst = folder + "/pano.mp4";
    halvo_test::writeFile(folder + "/job.xml",
                          job("video", "videoGroup", fileElements(in + "lens_", ".mp4"), pano,
                              "<output width=\"64\" height=\"32\" dst=\"" + dst + "\"><video codec=\"" + word +
                                  "\"/></output>"));
    const auto result = halvo_test::runProcess(
        halvo_test::stitcherBinary(), {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + "/job.log"},
        folder + "/job.out", folder + "/job.err");
    ASSERT_EQ(result.exitStatus, 0) << result.output << result.error;
    for (const std::string& warning : halvo_test::logTexts(result.output, "WARNING")) {
      EXPECT_EQ(warning.find("codec"), std::string::npos) << warning;
      // No encoder option the encoder does not know (libx265 has no force-cfr).
      EXPECT_EQ(warning.find("Unknown option"), std::string::npos) << warning;
    }
    // The encoder's own banner and notes do not go to standard error.
    EXPECT_EQ(result.error.find("x265 ["), std::string::npos) << result.error;
    halvo_test::spawnAndWait("ffprobe",
                             {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                              "csv=p=0", dst},
                             folder + "/probe.txt");
    // The first field of the first line; the side data follow it.
    const std::string probed = halvo_test::readFile(folder + "/probe.txt");
    EXPECT_EQ(probed.substr(0, probed.find_first_of(",\n")), codec) << probed;
  }
}

}  // namespace
