// The checks made before any work, through the real program, for every job
// type where a case applies: each refusal is its status and one ERROR of the
// program's own naming what it must, every file the job names stays as it
// was, and no work began (no pipe, no temporary file, no output).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "jobcheck/CheckedJob.h"
#include "robust/RobustJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;
using checked_job::anyHas;
using checked_job::contents;
using checked_job::Job;
using checked_job::kAllTypes;

class BeforeWork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The checks come before any blending: no OpenCL probe at each start.
    setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
    fixtures = new ScratchDir("before-work-fixtures");
    fs::create_directory(fixtures->file("photos"));
    photos = new std::vector<std::string>(halvo_robust::writePhotos(fixtures->file("photos"), "lens"));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete fixtures;
  }

  // A job of `kind` ("image", "stereo", ..., "video", "calibrating") that
  // would run, on copies of the fixtures in `folder`: `groups` groups (HDR:
  // exposures) of six files.
  static Job jobOf(const std::string& kind, const std::string& folder, int groups = 2) {
    return checked_job::jobOf(kind, folder, *photos, groups);
  }

  static ScratchDir* fixtures;
  static std::vector<std::string>* photos;
};

ScratchDir* BeforeWork::fixtures = nullptr;
std::vector<std::string>* BeforeWork::photos = nullptr;

struct Case {
  std::string name;
  std::vector<std::string> types;
  // Changes the job (files may be made in `folder`); returns the -l file, or
  // "" for the usual one outside the folder.
  std::function<std::string(Job& job, const std::string& folder, const std::string& type)> change;
  int status;
  // Pieces of the one ERROR of the program's own ("%folder%" for the row's folder).
  std::vector<std::string> error;
  std::vector<std::string> warning = {};  // pieces of a WARNING, when one is due
  // The log file's refusal: said on standard error as well as standard output.
  bool errorOnStandardError = false;
};

// The pieces with "%folder%" replaced by the row's folder.
std::vector<std::string> inFolder(std::vector<std::string> pieces, const std::string& folder) {
  for (std::string& text : pieces) {
    for (size_t at; (at = text.find("%folder%")) != std::string::npos;) text.replace(at, 8, folder);
  }
  return pieces;
}

// The offset with one field of lens 3 replaced, or its last field dropped.
std::string withField(const std::string& offset, size_t field, const std::string& value) {
  auto tokens = halvo_robust::splitOffset(offset);
  tokens[1 + 9 * 3 + field] = value;
  return halvo_robust::joinOffset(tokens);
}
std::string shortened(const std::string& offset) { return offset.substr(0, offset.rfind('_')); }

TEST_F(BeforeWork, EachCaseIsRefusedBeforeAnyWorkWithOneErrorNamingIt) {
  const std::vector<std::string> noCalibration(kAllTypes.begin(), kAllTypes.end() - 1);
  const std::vector<Case> cases = {
      // The log never writes into a file the job names.
      {"-l is an input", kAllTypes, [](Job& job, const std::string&, const std::string&) { return job.groups[0][2]; },
       254, {"the log file", "g0_lens_2", "; the log would be written into it"}, {}, true},
      {"-l is a file of a later group", {"image", "timelapse", "video"},
       [](Job& job, const std::string&, const std::string&) { return job.groups[1][4]; }, 254,
       {"the log file", "g1_lens_4", "; the log would be written into it"}, {}, true},
      {"-l is the parameter file", {"image", "video", "calibrating"},
       [](Job&, const std::string& folder, const std::string&) { return folder + "/job.xml"; }, 254,
       {"the log file %folder%/job.xml is the parameter file"}, {}, true},
      {"-l is the output", {"image", "raw", "video"},
       [](Job& job, const std::string&, const std::string&) { return job.dst; }, 254,
       {"the log file", "is the output", "the job would write its panorama over its log"}, {}, true},
      {"-l is the gyro recording", {"video"},
       [](Job& job, const std::string& folder, const std::string&) {
         halvo_test::writeFile(folder + "/rig.gyro", std::string(640, '\0'));
         job.gyro = "<gyro version=\"2\" enable=\"true\"><timeOffset>0</timeOffset><files><file>" + folder +
                    "/rig.gyro</file></files></gyro>";
         return folder + "/rig.gyro";
       },
       254, {"the log file %folder%/rig.gyro is the gyro file"}, {}, true},
      // Every group is checked like the first.
      {"a JPEG named .tif in group 1", {"hdr", "timelapse", "burst"},
       [](Job& job, const std::string&, const std::string&) {
         fs::rename(job.groups[1][3], job.groups[1][3] + ".tif");
         job.groups[1][3] += ".tif";
         return std::string();
       },
       254, {"not an image file (by its name)", "g1_lens_3.jpg.tif", ".jpg, .jpeg, .png, .vlqp or .dng"}},
      {"a clip named as a photo of group 1", {"hdr", "timelapse", "burst"},
       [](Job& job, const std::string&, const std::string&) {
         fs::copy_file(std::string(HALVO_FIXTURES_DIR) + "/video/clips6/lens_3.mp4", job.groups[1][3],
                       fs::copy_options::overwrite_existing);
         return std::string();
       },
       254, {"cannot read", "g1_lens_3.jpg", "not a JPEG or PNG image"}},
      {"a missing file of group 1", {"hdr", "timelapse", "burst", "video"},
       [](Job& job, const std::string&, const std::string&) {
         fs::remove(job.groups[1][1]);
         return std::string();
       },
       254, {"cannot read", "g1_lens_1", "No such file or directory"}},
      // Offsets, lensCount, sizes and trims before work, video included.
      {"a field of the offset that is no number", noCalibration,
       [](Job& job, const std::string&, const std::string&) {
         job.pano = withField(job.pano, 3, "181.1x2");
         return std::string();
       },
       254, {"unusable offset in <pano>", "lens 3 (", "g0_lens_3", "yaw \"181.1x2\" is not a number"}},
      {"an offset one field short", {"image", "raw", "video"},
       [](Job& job, const std::string&, const std::string&) {
         job.pano = shortened(job.pano);
         return std::string();
       },
       254, {"unusable offset in <pano>", "6 lenses need 56 fields, the string has 55"}},
      {"an eye string one field short", {"stereo", "video"},
       [](Job& job, const std::string&, const std::string&) {
         job.mode = "stereo_top_left";
         job.height = 128;
         job.left = job.pano;
         job.right = shortened(job.pano);
         return std::string();
       },
       254, {"unusable offset in <stereoRight>", "the string has 55"}},
      {"lensCount 5 with six files", noCalibration,
       [](Job& job, const std::string&, const std::string&) {
         job.lensCount = 5;
         return std::string();
       },
       254, {"unusable offset in <pano>", "it describes 6 lens(es), the job has 5"},
       {"file(s) beyond lensCount 5 ignored, the first being", "g0_lens_5"}},
      {"an odd video size", {"video"},
       [](Job& job, const std::string&, const std::string&) {
         job.width = 1001;
         job.height = 501;
         return std::string();
       },
       254, {"output size 1001x501", "even width and height"}},
      {"a video too wide for the encoder", {"video"},
       [](Job& job, const std::string&, const std::string&) {
         job.width = 70000;
         job.height = 64;
         return std::string();
       },
       254, {"output size 70000x64", "libx264"}},
      {"a negative video height", {"video"},
       [](Job& job, const std::string&, const std::string&) {
         job.height = -1;
         return std::string();
       },
       254, {"output size 128x-1 is too small"}},
      // A side read as its leading digits would make a panorama of another size.
      {"a width with a letter O for a zero", kAllTypes,
       [](Job& job, const std::string&, const std::string&) {
         job.widthText = "2O48";
         return std::string();
       },
       254, {"<output> width \"2O48\" (line 2) is not a number of pixels: text follows its digits"}},
      {"a height with a thousands comma, a width with a unit", {"image", "video"},
       [](Job& job, const std::string&, const std::string&) {
         job.widthText = "2048px";
         job.heightText = "1,024";
         return std::string();
       },
       254, {"<output> width \"2048px\" and height \"1,024\" (line 2) are not numbers of pixels"}},
      {"a trim between two frames", {"video"},
       [](Job& job, const std::string&, const std::string&) {
         job.trim = "<trim start=\"0.11\" end=\"0.12\"/>";
         job.groups.resize(1);
         return std::string();
       },
       254, {"trim start=\"0.11\" end=\"0.12\" holds no picture of lens 0", "0.1 s and 0.133 s"}},
      // Outputs that do not exist yet are found by their path.
      {"dst is a file a later group names", {"image", "raw", "hdr", "video"},
       [](Job& job, const std::string&, const std::string&) {
         fs::remove(job.groups[1][5]);
         job.dst = job.groups[1][5];
         return std::string();
       },
       254, {"the output", "g1_lens_5", "is the input", "it would be overwritten"}},
      {"an output of the sequence is a file a later group names", {"timelapse", "burst"},
       [](Job& job, const std::string&, const std::string&) {
         job.groups[1][5] = job.dst + "/../out/output_0.jpg";
         return std::string();
       },
       254, {"the output %folder%/out/output_0.jpg of group 0 is the input photo"}},
  };

  ScratchDir dir("before-work");
  int row = 0;
  for (const Case& c : cases) {
    for (const std::string& type : c.types) {
      SCOPED_TRACE(c.name + " (" + type + ")");
      const std::string folder = dir.file("row" + std::to_string(row++));
      fs::create_directory(folder);
      Job job = jobOf(type, folder);
      std::string log = c.change(job, folder, type);
      if (log.empty()) log = folder + ".log";
      halvo_test::writeFile(folder + "/job.xml", job.xml());
      const auto before = contents(folder);
      const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                                 {"-w", "stitch", "-x", folder + "/job.xml", "-l", log},
                                                 folder + ".out", folder + ".err");
      const std::string all = result.output + result.error;
      EXPECT_EQ(result.exitStatus, c.status) << all;
      const auto own = halvo_test::ownErrors(c.errorOnStandardError ? result.error : result.output);
      EXPECT_EQ(own.size(), 1u) << all;
      EXPECT_TRUE(anyHas(own, inFolder(c.error, folder))) << all;
      // The same one ERROR where the host reads.
      if (c.errorOnStandardError) EXPECT_EQ(halvo_test::ownErrors(result.output), own) << all;
      if (!c.warning.empty()) EXPECT_TRUE(anyHas(halvo_test::logTexts(result.output, "WARNING"), c.warning)) << all;
      // Nothing the job names changed, nothing new beside it, no work begun.
      EXPECT_TRUE(contents(folder) == before) << all;
      EXPECT_EQ(all.find("save to dst"), std::string::npos);
      EXPECT_EQ(all.find("start calibration"), std::string::npos);
      EXPECT_EQ(all.find("Pipe prepare over"), std::string::npos);
    }
  }
}

// Files beyond lensCount: one WARNING naming the first, in every job type and
// for every group; for HDR it says how brackets are grouped. The job goes on.
TEST_F(BeforeWork, FilesBeyondLensCountGetOneWarning) {
  ScratchDir dir("before-work-beyond");
  struct Row {
    std::string type;
    std::vector<std::string> warning;
  };
  const std::vector<Row> rows = {
      {"hdr", {"12 file(s) beyond lensCount 6 ignored, the first being", "g1_lens_0.jpg", "each <imageGroup> is one exposure"}},
      {"timelapse", {"1 file(s) beyond lensCount 6 ignored, the first being", "extra.jpg (group 1)", "one shot"}},
      {"burst", {"1 file(s) beyond lensCount 6 ignored, the first being", "extra.jpg (group 1)", "one shot"}},
      {"image", {"1 file(s) beyond lensCount 6 ignored, the first being", "extra.jpg"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    const std::string folder = dir.file(r.type);
    fs::create_directory(folder);
    Job job = jobOf(r.type, folder, r.type == "hdr" ? 3 : 2);
    if (r.type == "hdr") {
      // All 18 brackets in one group: the first six become the six lenses.
      for (size_t g = 1; g < job.groups.size(); ++g) {
        job.groups[0].insert(job.groups[0].end(), job.groups[g].begin(), job.groups[g].end());
      }
      job.groups.resize(1);
    } else {
      const size_t group = r.type == "image" ? 0 : 1;
      fs::copy_file(job.groups[group][0], folder + "/extra.jpg");
      job.groups[group].push_back(folder + "/extra.jpg");
    }
    halvo_test::writeFile(folder + "/job.xml", job.xml());
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
                                               folder + ".out");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("beyond lensCount") != std::string::npos; }),
              1)
        << result.output;
    EXPECT_TRUE(anyHas(warnings, r.warning)) << result.output;
  }
}

// The log's lines from before it was opened are in it, once the job knows it
// may write there.
TEST_F(BeforeWork, TheLogHoldsTheLinesFromBeforeItWasOpened) {
  ScratchDir dir("before-work-log");
  Job job = jobOf("image", dir.path(), 1);
  job.dst = dir.file("missing/pano.jpg");
  halvo_test::writeFile(dir.file("job.xml"), job.xml());
  // An earlier run's log: the log is appended only to one of its own.
  const std::string earlier = "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]an earlier run\n";
  halvo_test::writeFile(dir.file("job.log"), earlier);
  const auto result = halvo_test::runProcess(
      halvo_test::stitcherBinary(), {"-w", "stitch", "-x", dir.file("job.xml"), "-l", dir.file("job.log")},
      dir.file("job.out"));
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  const std::string log = halvo_test::readFile(dir.file("job.log"));
  EXPECT_EQ(log.rfind(earlier, 0), 0u) << log;
  // Every log line of standard output, the parameter file's first, in order.
  std::string logged;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[0x", 0) == 0) logged += line + "\n";
  }
  EXPECT_NE(logged.find("parameter file: " + dir.file("job.xml")), std::string::npos) << result.output;
  EXPECT_EQ(log.substr(earlier.size()), logged);
}

}  // namespace

namespace {

// Several inputs missing for one cause, and outputs named as the user wrote
// them: one ERROR of the program's own that leads to the fix.
TEST_F(BeforeWork, OneCauseGetsOneErrorNamingTheFolderOrTheFile) {
  ScratchDir dir("before-work-names");
  struct Row {
    std::string name;
    std::string type;
    // Changes the job; the program runs in `cwd` ("" the row's folder's parent).
    std::function<void(Job& job, const std::string& folder, std::string& cwd)> change;
    std::vector<std::string> error;  // "%folder%" for the row's folder
    std::vector<std::string> warning = {};
  };
  // Every input given relative to the row's folder, the job run from `elsewhere`.
  const auto relative = [&](Job& job, const std::string& folder, std::string& cwd) {
    for (auto& group : job.groups) {
      for (auto& file : group) file = fs::path(file).filename().string();
    }
    cwd = folder + "/elsewhere";
    fs::create_directory(cwd);
  };
  std::vector<Row> rows;
  for (const auto& [type, what, ending] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"image", "input photos", ".jpg"}, {"raw", "raw photos", ".dng"}, {"hdr", "brackets", ".jpg"},
           {"timelapse", "input photos", ".jpg"}, {"video", "input clips", ".mp4"}}) {
    const size_t files = type == "image" || type == "raw" ? 6 : 12;
    rows.push_back({"relative paths from another folder", type, relative,
                    {"cannot read " + std::to_string(files) + " of the job's " + std::to_string(files) + " " + what +
                         ": No such file or directory: g0_lens_0" + ending + ", g0_lens_1" + ending + ", g0_lens_2" +
                         ending + " and " + std::to_string(files - 3) + " more (relative paths, taken from the "
                         "current folder %folder%/elsewhere)"},
                    {"they are in the folder of the parameter file, %folder%"}});
  }
  rows.push_back({"a folder that is not there", "timelapse",
                  [](Job& job, const std::string& folder, std::string&) {
                    for (auto& file : job.groups[1]) file = folder + "/card2/" + fs::path(file).filename().string();
                  },
                  {"cannot read 6 of the job's 12 input photos: No such file or directory: %folder%/card2/g1_lens_0.jpg",
                   "; their folder %folder%/card2 does not exist"}});
  rows.push_back({"a relative output folder that is not there", "image",
                  [](Job& job, const std::string& folder, std::string& cwd) {
                    job.dst = "out/pano.jpg";
                    cwd = folder;
                  },
                  {"output folder does not exist (a relative path, taken from the current folder %folder%): "
                   "out/pano.jpg"}});
  rows.push_back({"an output of the sequence that is a FIFO", "burst",
                  [](Job& job, const std::string&, std::string&) {
                    ASSERT_EQ(mkfifo((job.dst + "/output_1.jpg").c_str(), 0644), 0);
                  },
                  {"output is not a regular file: %folder%/out/output_1.jpg"}});
  rows.push_back({"dst without an ending", "image",
                  [](Job& job, const std::string& folder, std::string&) { job.dst = folder + "/pano"; },
                  {"unknown output image type: the name has no ending; accepted endings (any case): .jpg, .jpeg, "
                   ".png"}});
  rows.push_back({"h265 into .m4v", "video",
                  [](Job& job, const std::string& folder, std::string&) {
                    job.dst = folder + "/pano.m4v";
                    job.gyro = "";
                  },
                  {"a .m4v file cannot hold h265 video (the video element's codec): %folder%/pano.m4v"}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " (" + r.type + ")");
    const std::string folder = dir.file(std::to_string(&r - rows.data()));
    fs::create_directory(folder);
    Job job = jobOf(r.type, folder);
    std::string cwd;
    r.change(job, folder, cwd);
    std::string xml = job.xml();
    if (r.name == "h265 into .m4v") xml.replace(xml.find("<video "), 7, "<video codec=\"h265\" ");
    halvo_test::writeFile(folder + "/job.xml", xml);
    std::vector<std::string> args = {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"};
    std::string program = halvo_test::stitcherBinary();
    if (!cwd.empty()) {
      args.insert(args.begin(), {"-C", cwd, program});
      program = "env";
    }
    const auto result = halvo_test::runProcess(program, args, folder + ".out");
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    const auto own = halvo_test::ownErrors(result.output);
    EXPECT_EQ(own.size(), 1u) << result.output;
    EXPECT_TRUE(anyHas(own, inFolder(r.error, folder))) << result.output;
    if (!r.warning.empty()) {
      EXPECT_TRUE(anyHas(halvo_test::logTexts(result.output, "WARNING"), inFolder(r.warning, folder))) << result.output;
    }
  }
}

}  // namespace
