// Faults the checks before any work can see in the files themselves, through
// the real program: a clip cut short, a dst this user cannot replace, a dst
// under a file, a fall-back that fails the job; and what must keep working:
// clean clips of every container, gyro files a job with gyro use off names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "jobcheck/CheckedJob.h"
#include "robust/RobustJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

namespace file_faults {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;
using checked_job::contents;
using checked_job::Job;
using checked_job::kAllTypes;

std::string clip(int lens) {
  return std::string(HALVO_FIXTURES_DIR) + "/video/clips6/lens_" + std::to_string(lens) + ".mp4";
}

// Whether one of `lines` holds every piece, "%folder%" in them being the row's folder.
bool anyHas(const std::vector<std::string>& lines, std::vector<std::string> pieces, const std::string& folder) {
  for (std::string& text : pieces) {
    for (size_t at; (at = text.find("%folder%")) != std::string::npos;) text.replace(at, 8, folder);
  }
  return checked_job::anyHas(lines, pieces);
}

// The file cut to `keep` of its bytes.
void cut(const std::string& path, uintmax_t keep) { fs::resize_file(path, keep); }

// chattr flags set for a row, taken off again whatever ends it, so that the
// scratch folder can be removed.
class Attributes {
 public:
  bool set(const std::string& path, const std::string& flag) {
    if (std::system(("chattr +" + flag + " '" + path + "' 2>/dev/null").c_str()) != 0) return false;
    set_.push_back({path, flag});
    return true;
  }
  ~Attributes() {
    for (const auto& [path, flag] : set_) {
      if (std::system(("chattr -" + flag + " '" + path + "'").c_str()) != 0) ADD_FAILURE() << "chattr -" << flag;
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> set_;
};

class FileFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
    fixtures = new ScratchDir("file-faults-fixtures");
    fs::create_directory(fixtures->file("photos"));
    photos = new std::vector<std::string>(halvo_robust::writePhotos(fixtures->file("photos"), "lens"));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete fixtures;
  }

  // A job of `kind` ("image", "stereo", ..., "video", "calibrating") that
  // would run, on copies of the fixtures in `folder`.
  static Job jobOf(const std::string& kind, const std::string& folder, int groups = 2) {
    return checked_job::jobOf(kind, folder, *photos, groups);
  }

  // The file the job would replace: dst, or a time-lapse's or burst's
  // panorama of its second group.
  static std::string replaced(const Job& job, const std::string& kind) {
    return kind == "timelapse" || kind == "burst" ? job.dst + "/output_1.jpg" : job.dst;
  }

  static ScratchDir* fixtures;
  static std::vector<std::string>* photos;
};

ScratchDir* FileFaults::fixtures = nullptr;
std::vector<std::string>* FileFaults::photos = nullptr;

// Where a row run as user nobody finds its program, its files and its log:
// the build tree may lie where only root may enter (a clone in root's home,
// mode 0700), so the program is copied into a folder of its own in the
// system's temporary folder, every folder above it open to others. `why`
// says why no such place could be made here (the rows are then skipped).
class NobodysPlace {
 public:
  NobodysPlace() {
    std::vector<std::string> bases;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) bases.push_back(tmp);
    bases.insert(bases.end(), {"/tmp", "/var/tmp"});
    for (const std::string& base : bases) {
      why = tryIn(base);
      if (why.empty()) return;
    }
  }
  ~NobodysPlace() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  NobodysPlace(const NobodysPlace&) = delete;
  NobodysPlace& operator=(const NobodysPlace&) = delete;

  std::string path;     // the folder, mode 0755
  std::string program;  // the program's copy in it
  std::string why;

 private:
  std::string tryIn(const std::string& base) {
    for (fs::path up = fs::absolute(base); ; up = up.parent_path()) {
      struct stat info;
      if (stat(up.c_str(), &info) != 0) return base + ": " + up.string() + " cannot be read";
      if (!(info.st_mode & S_IXOTH)) return base + ": " + up.string() + " is closed to other users";
      if (up == up.root_path()) break;
    }
    struct statvfs system;
    if (statvfs(base.c_str(), &system) == 0 && (system.f_flag & ST_NOEXEC)) {
      return base + " is on a file system without execution (noexec)";
    }
    std::string pattern = base + "/halvo-as-nobody-XXXXXX";
    if (!mkdtemp(pattern.data())) return base + ": no folder can be made there";
    path = pattern;
    chmod(path.c_str(), 0755);
    program = path + "/HalvoStitcher";
    std::error_code failed;
    fs::copy_file(halvo_test::stitcherBinary(), program, failed);
    if (failed) return base + ": the program cannot be copied there: " + failed.message();
    chmod(program.c_str(), 0755);
    return "";
  }
};

struct Case {
  std::string name;
  std::vector<std::string> types;
  // Changes the job; false when the machine cannot make the case (then the
  // test fails, unless it runs without root, where it is skipped by name).
  std::function<bool(Job& job, const std::string& folder, const std::string& type, Attributes& attributes)> change;
  std::vector<std::string> error;  // pieces of the one ERROR of the program's own ("%folder%" the row's)
  bool asNobody = false;           // run as user nobody (root replaces anything in a sticky folder)
};

// Each case is refused before any work: 254, one ERROR of the program's own
// naming what it must, every file in the job's folder as it was, and no work
// begun (no pipe, no calibration, no temporary file).
TEST_F(FileFaults, EachCaseIsRefusedBeforeAnyWork) {
  const bool root = geteuid() == 0;
  const auto earlier = [](const std::string& path) {
    halvo_test::writeFile(path, "an earlier panorama, kept as it is\n");
  };
  const std::vector<Case> cases = {
      {"a clip of group 1 cut to 60 % of its bytes", {"video"},
       [](Job& job, const std::string&, const std::string&, Attributes&) {
         cut(job.groups[1][2], fs::file_size(job.groups[1][2]) * 6 / 10);
         return true;
       },
       {"lens 2 clip %folder%/g1_lens_2.mp4 (video group 1) is cut short: its mdat box runs to byte"}},
      {"a cut clip named in groups 0 and 1, by another spelling of its path", {"video"},
       [](Job& job, const std::string& folder, const std::string&, Attributes&) {
         cut(job.groups[0][3], fs::file_size(job.groups[0][3]) - 64);
         job.groups[1][3] = folder + "/./g0_lens_3.mp4";
         return true;
       },
       {"lens 3 clip %folder%/g0_lens_3.mp4 (video groups 0 and 1) is cut short"}},
      {"six clips of group 1 cut alike", {"video"},
       [](Job& job, const std::string&, const std::string&, Attributes&) {
         for (const std::string& clip : job.groups[1]) cut(clip, fs::file_size(clip) * 6 / 10);
         return true;
       },
       {"6 clips are cut short alike: lens 0 clip %folder%/g1_lens_0.mp4 (video group 1), lens 1 clip "
        "%folder%/g1_lens_1.mp4 (video group 1), lens 2 clip %folder%/g1_lens_2.mp4 (video group 1) and 3 more; "
        "the first: its mdat box runs to byte "}},
      {"a fragmented clip cut right after a fragment's header", {"video"},
       [](Job& job, const std::string& folder, const std::string&, Attributes&) {
         const std::string whole = folder + "/fragmented.mp4";
         const std::string command = "ffmpeg -nostdin -v error -y -i '" + job.groups[0][2] +
                                     "' -c copy -movflags +empty_moov+default_base_moof -frag_duration 70000 '" +
                                     whole + "'";
         if (std::system(command.c_str()) != 0) return false;
         // The top-level boxes: the file is cut where its last moof ends.
         const std::string bytes = halvo_test::readFile(whole);
         uintmax_t at = 0, afterMoof = 0;
         while (at + 8 <= bytes.size()) {
           const auto byte = [&](size_t i) { return static_cast<uintmax_t>(static_cast<unsigned char>(bytes[at + i])); };
           const uintmax_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
           if (length < 8) return false;
           if (bytes.compare(at + 4, 4, "moof") == 0) afterMoof = at + length;
           at += length;
         }
         if (afterMoof == 0) return false;
         fs::rename(whole, job.groups[0][2]);
         cut(job.groups[0][2], afterMoof);
         return true;
       },
       {"lens 2 clip %folder%/g0_lens_2.mp4 (video group 0) is cut short: its last moof box ends the file at byte "}},
      {"dst is immutable", kAllTypes,
       [&](Job& job, const std::string&, const std::string& type, Attributes& attributes) {
         earlier(replaced(job, type));
         return attributes.set(replaced(job, type), "i");
       },
       {"output cannot be replaced: it is immutable (chattr +i): %folder%/"}},
      // The same check as above, another flag: one type per output road.
      {"dst is append-only", {"image", "video", "burst"},
       [&](Job& job, const std::string&, const std::string& type, Attributes& attributes) {
         earlier(replaced(job, type));
         return attributes.set(replaced(job, type), "a");
       },
       {"output cannot be replaced: it is append-only (chattr +a): %folder%/"}},
      {"the output folder is append-only", {"image", "video", "burst"},
       [&](Job& job, const std::string& folder, const std::string& type, Attributes& attributes) {
         const std::string place = folder + "/place";
         fs::create_directory(place);
         job.dst = place + (type == "video" ? "/pano.mp4" : "/pano.jpg");
         if (type == "burst") {
           job.dst = place;
           earlier(place + "/output_1.jpg");
         }
         return attributes.set(place, "a");
       },
       {"output folder %folder%/place is append-only (chattr +a): no file in it can be replaced or removed"}},
      {"the output folder is immutable", {"image"},
       [&](Job& job, const std::string& folder, const std::string&, Attributes& attributes) {
         const std::string place = folder + "/place";
         fs::create_directory(place);
         job.dst = place + "/pano.jpg";
         return attributes.set(place, "i");
       },
       {"output folder %folder%/place is immutable (chattr +i): no file can be made in it"}},
      {"the output folder is not ours to write", {"image", "video", "timelapse"},
       [&](Job& job, const std::string& folder, const std::string& type, Attributes&) {
         const std::string place = folder + "/place";
         fs::create_directory(place);
         job.dst = type == "timelapse" ? place : place + "/" + fs::path(job.dst).filename().string();
         return true;
       },
       {"output folder is not writable: Permission denied: %folder%/place/"},
       true},
      {"dst is another user's file in a sticky folder not ours", kAllTypes,
       [&](Job& job, const std::string& folder, const std::string& type, Attributes&) {
         // The folder and the file are root's; the job runs as nobody.
         const std::string sticky = folder + "/shared";
         fs::create_directory(sticky);
         chmod(sticky.c_str(), 01777);
         job.dst = sticky + "/" + fs::path(job.dst).filename().string();
         if (type == "timelapse" || type == "burst") {
           job.dst = sticky;
           earlier(sticky + "/output_1.jpg");
         } else {
           earlier(job.dst);
         }
         return true;
       },
       {"output cannot be replaced: it belongs to user root (uid 0) in the sticky folder %folder%/shared of user root",
        "the job runs as user nobody"},
       true},
      {"dst is under a file", kAllTypes,
       [](Job& job, const std::string& folder, const std::string&, Attributes&) {
         halvo_test::writeFile(folder + "/notes.txt", "notes\n");
         job.dst = folder + "/notes.txt/" + fs::path(job.dst).filename().string();
         return true;
       },
       {"%folder%/notes.txt is a file, not a folder"}},
      {"an input under a file", kAllTypes,
       [](Job& job, const std::string&, const std::string&, Attributes&) {
         std::string& input = job.groups[0][2];
         input = job.groups[0][1] + "/" + fs::path(input).filename().string();
         return true;
       },
       {"g0_lens_1", "/g0_lens_2", " is a file, not a folder"}},
      {"type Timelapse (a word the reader does not know) with a folder as dst", {"timelapse"},
       [](Job& job, const std::string&, const std::string&, Attributes&) {
         job.type = "Timelapse";
         return true;
       },
       {"output is an existing folder: %folder%/out (<input> type \"Timelapse\" (line 2) was replaced by \"image\")"}},
      {"codec h266 (a word the reader does not know) into .webm", {"video"},
       [](Job& job, const std::string& folder, const std::string&, Attributes&) {
         job.video = "<video bitrate=\"2000000\" codec=\"h266\"/>";
         job.dst = folder + "/pano.webm";
         return true;
       },
       {"a .webm file cannot hold h264 video (the video element's codec): %folder%/pano.webm (<video> codec "
        "\"h266\"",
        "was replaced by \"h264\")"}},
  };

  ScratchDir dir("file-faults");
  const std::string logs = dir.file("logs");
  fs::create_directory(logs);
  // Rows run as nobody have their folders, their log and the program there.
  std::unique_ptr<NobodysPlace> nobodys;
  if (root) {
    nobodys = std::make_unique<NobodysPlace>();
    if (nobodys->why.empty()) {
      fs::create_directory(nobodys->path + "/logs");
      chmod((nobodys->path + "/logs").c_str(), 0777);
    }
  }
  int row = 0;
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    for (const std::string& type : c.types) {
      SCOPED_TRACE(c.name + " (" + type + ")");
      if (c.asNobody && (!root || !nobodys->why.empty())) {
        skipped.push_back(c.name + (root ? " (no place user nobody can reach: " + nobodys->why + ")" : " (without root)"));
        continue;
      }
      const std::string home = c.asNobody ? nobodys->path : dir.path();
      const std::string folder = home + "/row" + std::to_string(row++);
      fs::create_directory(folder);
      Attributes attributes;
      Job job = jobOf(type, folder);
      if (!c.change(job, folder, type, attributes)) {
        if (root) ADD_FAILURE() << "the case cannot be made on the file system of " << folder;
        skipped.push_back(c.name);
        continue;
      }
      halvo_test::writeFile(folder + "/job.xml", job.xml());
      const auto before = contents(folder);
      const std::string log = (c.asNobody ? nobodys->path + "/logs" : logs) + "/row" + std::to_string(row) + ".log";
      std::vector<std::string> args = {"-w", "stitch", "-x", folder + "/job.xml", "-l", log};
      std::string program = halvo_test::stitcherBinary();
      if (c.asNobody) {
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", nobodys->program});
        program = "setpriv";
      }
      const auto result = halvo_test::runProcess(program, args, folder + ".out", folder + ".err");
      const std::string all = result.output + result.error;
      EXPECT_EQ(result.exitStatus, 254) << all;
      const auto own = halvo_test::ownErrors(result.output);
      EXPECT_EQ(own.size(), 1u) << all;
      EXPECT_TRUE(anyHas(own, c.error, folder)) << all;
      EXPECT_TRUE(halvo_test::ownErrors(result.error).empty()) << all;
      EXPECT_TRUE(contents(folder) == before) << all;
      EXPECT_EQ(all.find("save to dst"), std::string::npos);
      EXPECT_EQ(all.find("start calibration"), std::string::npos);
      EXPECT_EQ(all.find("Pipe prepare over"), std::string::npos);
    }
  }
  if (!skipped.empty()) std::cout << "[  SKIPPED ] " << skipped.front() << std::endl;
}

// Clean clips of every container the job takes, in H.264 and H.265 with
// audio, made here with ffmpeg from a fixture clip: a group of them is
// stitched; the same group with one of them cut short is refused before any
// work, whether the cut leaves 60 % of the file or all but its last bytes.
TEST_F(FileFaults, ClipsOfEveryContainerAreStitchedWholeAndRefusedCut) {
  ScratchDir dir("file-faults-containers");
  struct Variant {
    std::string name;       // the file's name
    std::string arguments;  // ffmpeg's, from the fixture clip (or the H.265 one)
    bool fromHevc;
  };
  const std::vector<Variant> variants = {
      {"h264.mp4", "-c copy", false},
      {"h264-faststart.mp4", "-c copy -movflags +faststart", false},
      {"h264.mov", "-c copy", false},
      {"h264.mkv", "-c copy", false},
      {"h264.flv", "-c copy", false},
      {"h265.mp4", "-c copy -tag:v hvc1", true},
      {"h265.mov", "-c copy -tag:v hvc1", true},
      {"h265.mkv", "-c copy", true},
  };
  const std::string hevc = dir.file("hevc-source.mp4");
  const auto ffmpeg = [](const std::string& input, const std::string& arguments, const std::string& output) {
    const std::string command =
        "ffmpeg -nostdin -v error -y -i '" + input + "' " + arguments + " '" + output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  ffmpeg(clip(0), "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a copy", hevc);
  for (const Variant& v : variants) ffmpeg(v.fromHevc ? hevc : clip(0), v.arguments, dir.file(v.name));

  const std::string offset = halvo_test::readFile(std::string(HALVO_FIXTURES_DIR) + "/video/offset.txt");
  const auto run = [&](const std::string& name, const std::vector<std::string>& files) {
    Job job;
    job.type = "video";
    job.videoGroups = true;
    job.pano = offset;
    job.groups = {files};
    job.dst = dir.file(name + ".mp4");
    halvo_test::writeFile(dir.file(name + ".xml"), job.xml());
    return halvo_test::runProcess(halvo_test::stitcherBinary(),
                                  {"-w", "stitch", "-x", dir.file(name + ".xml"), "-l", dir.file(name + ".log")},
                                  dir.file(name + ".out"));
  };
  // Whole: one job per codec, each lens a container of its own.
  for (bool hevcClips : {false, true}) {
    std::vector<std::string> files;
    for (const Variant& v : variants) {
      if (v.fromHevc == hevcClips) files.push_back(dir.file(v.name));
    }
    while (files.size() < 6) files.push_back(files[files.size() % 3]);
    files.resize(6);
    SCOPED_TRACE(hevcClips ? "h265" : "h264");
    const auto result = run(hevcClips ? "whole-h265" : "whole-h264", files);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(halvo_test::ownErrors(result.output).empty()) << result.output;
    EXPECT_TRUE(fs::exists(dir.file(hevcClips ? "whole-h265.mp4" : "whole-h264.mp4")));
  }
  // Cut: lens 2 of a group of whole clips; all but the last bytes for one
  // container of each kind.
  for (const Variant& v : variants) {
    const uintmax_t size = fs::file_size(dir.file(v.name));
    std::vector<uintmax_t> keeps = {size * 6 / 10};
    if (v.name == "h264.mp4" || v.name == "h264.mkv" || v.name == "h264.flv") keeps.push_back(size - 64);
    for (const uintmax_t keep : keeps) {
      const std::string name = "cut-" + std::to_string(keep) + "-" + v.name;
      SCOPED_TRACE(name);
      fs::copy_file(dir.file(v.name), dir.file(name));
      cut(dir.file(name), keep);
      const std::string whole = dir.file(v.name);
      const auto result = run(name, {whole, whole, dir.file(name), whole, whole, whole});
      EXPECT_EQ(result.exitStatus, 254) << result.output;
      const auto own = halvo_test::ownErrors(result.output);
      EXPECT_EQ(own.size(), 1u) << result.output;
      EXPECT_TRUE(anyHas(own, {"lens 2 clip " + dir.file(name) + " (video group 0) is cut short: ", "the file holds " +
                                   std::to_string(keep) + " bytes"},
                         ""))
          << result.output;
      EXPECT_EQ(result.output.find("save to dst"), std::string::npos);
    }
  }
}

// A job with gyro use off may name a gyro file that is not there, or one
// that is no gyro file: no ERROR, at most one WARNING, and the job ends 0
// (a video job read its files all the same and logged an ERROR).
TEST_F(FileFaults, GyroFilesAreNotReadWithGyroUseOff) {
  ScratchDir dir("file-faults-gyro");
  struct Row {
    std::string type;
    bool missing;  // no file at all, else a folder in its place
  };
  // One job type per stitcher (stereo and raw jobs are the image stitcher's,
  // a burst the time-lapse's); a calibrating job goes on as an image job.
  const std::vector<Row> rows = {
      {"image", true}, {"hdr", true}, {"timelapse", true}, {"video", true}, {"video", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type + (r.missing ? " (missing file)" : " (a folder)"));
    const std::string folder = dir.file(r.type + (r.missing ? "-missing" : "-folder"));
    fs::create_directory(folder);
    Job job = jobOf(r.type, folder, r.type == "hdr" ? 2 : 1);
    if (!r.missing) fs::create_directory(folder + "/rig.gyro");
    job.gyro = "<gyro version=\"2\" enable=\"false\"><timeOffset>0</timeOffset><files><file>" + folder +
               "/rig.gyro</file></files></gyro>";
    halvo_test::writeFile(folder + "/job.xml", job.xml());
    const auto result = halvo_test::runProcess(
        halvo_test::stitcherBinary(), {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
        folder + ".out");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(halvo_test::ownErrors(result.output).empty()) << result.output;
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    EXPECT_LE(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("gyro") != std::string::npos; }),
              1)
        << result.output;
  }
}

// A symbolic link at dst, or at a time-lapse's or burst's output_<n>.jpg, is
// replaced by the panorama wherever it leads: to a folder, a file or nothing.
// What it led to is left as it was.
TEST_F(FileFaults, ALinkAtAnOutputIsReplacedWhereverItLeads) {
  ScratchDir dir("file-faults-links");
  for (const std::string type : {"image", "timelapse", "burst"}) {
    for (const std::string target : {"a folder", "a file", "nothing"}) {
      SCOPED_TRACE(type + ", a link to " + target);
      const std::string folder = dir.file(type + "-" + target.substr(target.find(' ') + 1));
      fs::create_directory(folder);
      Job job = jobOf(type, folder);
      const std::string elsewhere = folder + "/elsewhere";
      if (target == "a folder") {
        fs::create_directory(elsewhere);
        halvo_test::writeFile(elsewhere + "/kept.txt", "kept\n");
      } else if (target == "a file") {
        halvo_test::writeFile(elsewhere, "kept\n");
      }
      const std::string link = replaced(job, type);
      fs::create_symlink(elsewhere, link);
      const auto kept = fs::exists(elsewhere) ? contents(folder) : std::map<std::string, std::string>();
      halvo_test::writeFile(folder + "/job.xml", job.xml());
      const auto result = halvo_test::runProcess(
          halvo_test::stitcherBinary(), {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
          folder + ".out");
      EXPECT_EQ(result.exitStatus, 0) << result.output;
      EXPECT_TRUE(halvo_test::ownErrors(result.output).empty()) << result.output;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << result.output;
      EXPECT_FALSE(cv::imread(link).empty());
      if (target == "nothing") {
        EXPECT_FALSE(fs::exists(elsewhere));
      } else {
        const auto after = contents(folder);
        for (const auto& [path, bytes] : kept) {
          if (path.rfind(elsewhere, 0) == 0) EXPECT_EQ(after.at(path), bytes) << path;
        }
      }
    }
  }
}

}  // namespace file_faults
