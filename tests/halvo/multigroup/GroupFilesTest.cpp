// The files of a multi-group video job through the program: its group files
// are its own (never a file that was there, never an input), and whatever
// ends the job (success, cancel, failure, a signal) the folder of dst holds
// dst and nothing else the job made. The 6-frame clips serve as every group.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "merger/MergeProbe.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace group_files_test {
namespace {

namespace fs = std::filesystem;
using halvo_test::listFolder;
using halvo_test::logTexts;
using halvo_test::ScratchDir;

constexpr double kFrameSeconds = 1.0 / 30;

// The jobs run on three lenses of the clips' ring: what is looked at here
// does not depend on the rig.
std::vector<std::string> lensFiles(const std::string& folder) { return video_test::threeLensFiles(folder); }

// A video job on `groups` (one folder of lens_<i>.mp4 clips each) into dst,
// at a small panorama: what is looked at here does not depend on its size.
std::string jobXml(const std::vector<std::string>& groups, const std::string& dst) {
  video_test::VideoJob job = video_test::threeLensJobOn(groups.front(), dst);
  job.width = 128;
  job.height = 64;
  // One thread per codec: less to coordinate for so few frames.
  job.encode = "<encode threads=\"1\"/><decode threads=\"1\"/>";
  std::string xml = job.xml();
  std::string more;
  for (size_t g = 1; g < groups.size(); ++g) {
    more += "<videoGroup>";
    for (const auto& file : lensFiles(groups[g])) more += "<file src=\"" + file + "\"/>";
    more += "</videoGroup>";
  }
  const std::string end = "</videoGroup>";
  xml.insert(xml.find(end) + end.size(), more);
  return xml;
}

// A started job: parameter file, standard output and log in `dir`, its
// standard input a pipe the test may write to.
struct Started {
  pid_t pid = -1;
  std::string outFile;
  std::unique_ptr<halvo_test::InputPipe> input;
};

// With `stopAt` ("<n>:<text>") the job stops itself right after the n-th line
// of its output holding <text> (tests/support/stop_at_line.c).
Started start(const ScratchDir& dir, const std::string& name, const std::string& xml,
              const std::string& stopAt = "") {
  Started job;
  const std::string xmlFile = dir.file(name + ".xml");
  halvo_test::writeFile(xmlFile, xml);
  job.outFile = dir.file(name + ".out");
  job.input = std::make_unique<halvo_test::InputPipe>();
  // The job's environment is this process's (startProcess): set for the start only.
  const char* before = getenv("LD_PRELOAD");
  const std::string preload = before ? before : "";
  if (!stopAt.empty()) {
    setenv("LD_PRELOAD", HALVO_STOP_AT_LINE, 1);
    setenv("HALVO_STOP_AT", stopAt.c_str(), 1);
  }
  job.pid = halvo_test::startProcess(halvo_test::stitcherBinary(),
                                     {"-w", "stitch", "-x", xmlFile, "-l", dir.file(name + ".log")},
                                     halvo_test::Redirect{job.outFile, "", job.input->readEnd()});
  if (!stopAt.empty()) {
    if (before) {
      setenv("LD_PRELOAD", preload.c_str(), 1);
    } else {
      unsetenv("LD_PRELOAD");
    }
    unsetenv("HALVO_STOP_AT");
  }
  job.input->closeReadEnd();
  return job;
}

int finish(Started& job, std::string& output) {
  bool hung = false;
  const int status = halvo_test::waitWithDeadline(job.pid, 300, hung);
  output = halvo_test::readFile(job.outFile);
  EXPECT_FALSE(hung) << output;
  return status;
}

int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

double lastProgress(const std::string& output) {
  double last = -1;
  for (const auto& line : halvo_test::plainLines(output)) {
    const auto at = line.find("progress ");
    if (at != std::string::npos) last = std::stod(line.substr(at + 9));
  }
  return last;
}

// A joined video starts at 0 with its sound and lasts its frames / fps
// (within one frame); returns the number of frames.
size_t expectWholeVideo(const std::string& path) {
  const auto joined = merge_test::probe(path);
  EXPECT_TRUE(joined.opened) << path;
  if (joined.videoPts.empty()) return 0;
  const double first = *std::min_element(joined.videoPts.begin(), joined.videoPts.end());
  const double last = *std::max_element(joined.videoPts.begin(), joined.videoPts.end());
  EXPECT_NEAR(first, 0.0, 1e-3) << path;
  EXPECT_NEAR(last + kFrameSeconds - first, joined.videoPts.size() * kFrameSeconds, kFrameSeconds) << path;
  if (!joined.audioPts.empty()) {
    EXPECT_NEAR(*std::min_element(joined.audioPts.begin(), joined.audioPts.end()), first, kFrameSeconds) << path;
  }
  return joined.videoPts.size();
}

// Waits until `ready` holds or the job has ended; true when it held. `ready`
// is asked again whenever `watched` (a file or folder) changes, not on a timer:
// a test process re-reading the output every few ms takes a core from the job.
bool awaitEvent(Started& job, const std::string& watched, const std::function<bool()>& ready) {
  const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(changes, 0);
  EXPECT_GE(inotify_add_watch(changes, watched.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0)
      << watched;
  bool held = false;
  for (;;) {
    if (ready()) {
      held = true;
      break;
    }
    siginfo_t info = {};
    if (waitid(P_PID, job.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job.pid) break;
    // The timeout only notices a job that ended without a change.
    pollfd wait = {changes, POLLIN, 0};
    if (poll(&wait, 1, 100) > 0) {
      alignas(inotify_event) char buffer[4096];
      while (read(changes, buffer, sizeof buffer) > 0) {
      }
    }
  }
  close(changes);
  return held;
}

class MultiGroupFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(video_test::clipFolder(6) + "/lens_5.mp4")) << "the fixture clips are missing";
  }
};

// Clips named lens_0.mp4 ... beside dst="lens.mp4": the names the job used
// for its group files. They stay untouched and the joined video is whole.
TEST_F(MultiGroupFiles, FilesBesideTheDestinationAreNeverTouched) {
  ScratchDir dir("group-names");
  const std::string folder = dir.file("v");
  fs::create_directory(folder);
  std::vector<std::string> sums;
  for (const auto& clip : lensFiles(video_test::clipFolder(6))) {
    fs::copy_file(clip, folder + "/" + fs::path(clip).filename().string());
    sums.push_back(halvo_test::readFile(clip));
  }
  const auto before = listFolder(folder);
  Started job = start(dir, "job", jobXml({folder, folder}, folder + "/lens.mp4"));
  std::string output;
  ASSERT_EQ(finish(job, output), 0) << output;

  auto expected = before;
  expected.push_back("lens.mp4");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listFolder(folder), expected);
  const auto inputs = lensFiles(folder);
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(halvo_test::readFile(inputs[i]) == sums[i]) << inputs[i];
  EXPECT_EQ(expectWholeVideo(folder + "/lens.mp4"), 12u);
  EXPECT_EQ(lastProgress(output), 1.0) << output;
}

// Three jobs at once in one folder: two two-group jobs with one dst, and a
// one-group job whose dst is what the first two once named their group 0.
TEST_F(MultiGroupFiles, JobsSharingAFolderKeepTheirOutputs) {
  ScratchDir dir("group-shared");
  const std::string folder = dir.file("v");
  fs::create_directory(folder);
  const std::string clips = video_test::clipFolder(6);
  std::vector<Started> jobs;
  jobs.push_back(start(dir, "a", jobXml({clips, clips}, folder + "/p.mp4")));
  jobs.push_back(start(dir, "b", jobXml({clips, clips}, folder + "/p.mp4")));
  jobs.push_back(start(dir, "c", jobXml({clips}, folder + "/p_0.mp4")));
  for (auto& job : jobs) {
    std::string output;
    EXPECT_EQ(finish(job, output), 0) << output;
  }
  EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"p.mp4", "p_0.mp4"}));
  EXPECT_EQ(expectWholeVideo(folder + "/p.mp4"), 12u);
  EXPECT_EQ(merge_test::probe(folder + "/p_0.mp4").videoPts.size(), 6u);
}

// What the job needs is checked before group 0 is stitched; the ERROR names
// the file at fault and never an internal name.
TEST_F(MultiGroupFiles, ProblemsOfALaterGroupOrTheOutputAreFoundBeforeAnyWork) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>& groups, std::string& dst, const ScratchDir& dir)> spoil;
    std::string named;  // in an ERROR line ("%dir%/" for the scratch folder)
  };
  const std::vector<Case> cases = {
      {"missing clip in group 1",
       [](auto& groups, auto&, const auto& dir) {
         fs::create_directory(dir.file("g1"));
         for (int i = 0; i < 2; ++i) fs::copy_file(lensFiles(groups[0])[i], lensFiles(dir.file("g1"))[i]);
         groups[1] = dir.file("g1");
       },
       "%dir%/g1/lens_4.mp4"},
      {"text file as a clip of group 1",
       [](auto& groups, auto&, const auto& dir) {
         fs::create_directory(dir.file("g1"));
         for (int i = 0; i < 2; ++i) fs::copy_file(lensFiles(groups[0])[i], lensFiles(dir.file("g1"))[i]);
         halvo_test::writeFile(dir.file("g1/lens_4.mp4"), "not a video");
         groups[1] = dir.file("g1");
       },
       "%dir%/g1/lens_4.mp4"},
      {"missing output folder", [](auto&, auto& dst, const auto& dir) { dst = dir.file("nowhere/pano.mp4"); },
       "%dir%/nowhere/pano.mp4"},
      {"unknown ending", [](auto&, auto& dst, const auto& dir) { dst = dir.file("out/pano.abcxyz"); },
       "%dir%/out/pano.abcxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("group-check");
    fs::create_directory(dir.file("out"));
    std::vector<std::string> groups = {video_test::clipFolder(6), video_test::clipFolder(6)};
    std::string dst = dir.file("out/pano.mp4");
    c.spoil(groups, dst, dir);
    Started job = start(dir, "job", jobXml(groups, dst));
    std::string output;
    EXPECT_EQ(finish(job, output), 254) << output;
    EXPECT_EQ(count(output, "Pipe prepare over;"), 0) << output;
    const std::string named = dir.path() + c.named.substr(5);
    const auto errors = logTexts(output, "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find(named) != std::string::npos;
    })) << output;
    for (const auto& error : errors) EXPECT_EQ(error.find(".partial-"), std::string::npos) << error;
    EXPECT_EQ(listFolder(dir.file("out")), std::vector<std::string>{});
  }
}

// Each group's file is kept until the join: a job of more groups than can be
// kept at once is refused before group 0 is stitched, saying how many fit.
TEST_F(MultiGroupFiles, TooManyGroupsAreRefusedBeforeAnyWork) {
  ScratchDir dir("group-count");
  fs::create_directory(dir.file("out"));
  const std::string dst = dir.file("out/pano.mp4");
  // 255: one more than fit. Each group's clips are probed before the count is
  // checked: the later groups are tiny clips, cheap to probe.
  std::vector<std::string> groups(255, std::string(HALVO_FIXTURES_DIR) + "/video/tiny6");
  groups[0] = video_test::clipFolder(6);
  Started job = start(dir, "job", jobXml(groups, dst));
  std::string output;
  EXPECT_EQ(finish(job, output), 254) << output;
  EXPECT_EQ(count(output, "Pipe prepare over;"), 0) << output;
  const auto errors = logTexts(output, "ERROR");
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "the job has 255 video groups; at most 254 can be joined into " + dst),
            1)
      << output;
  EXPECT_EQ(listFolder(dir.file("out")), std::vector<std::string>{});
}

// Each ending, at a moment seen in the job's output: a signal while group 1
// is stitched, while the groups are joined or in the pause after the join;
// "cancel" on standard input while group 1 is stitched; group 1 failing; the
// disk too small for the join.
TEST_F(MultiGroupFiles, EveryEndingLeavesOnlyTheDestination) {
  ScratchDir shared("group-endings");
  // Group 1 of the failing job: lens 2 at another size than its siblings.
  const std::string odd = shared.file("odd");
  fs::create_directory(odd);
  for (const auto& clip : lensFiles(video_test::clipFolder(6))) {
    fs::copy_file(clip, odd + "/" + fs::path(clip).filename().string());
  }
  fs::remove(odd + "/lens_2.mp4");
  ASSERT_TRUE(halvo_test::runToolQuietly(
      "ffmpeg", {"-nostdin", "-y", "-i", video_test::clipFolder(6) + "/lens_2.mp4", "-vf", "scale=256:256", "-c:v",
                 "libx264", "-preset", "ultrafast", odd + "/lens_2.mp4"}));

  struct Case {
    std::string name;
    std::string secondGroup;
    std::string when;    // the output piece that triggers the action ...
    int times;           // ... at its n-th appearance (the job waits there)
    int signal;          // 0: write "cancel" instead
    std::vector<int> statuses;
    bool keepsFrames;    // dst holds a whole video afterwards
    rlim_t fileLimit = RLIM_INFINITY;  // bytes a file of the job may hold
  };
  const std::string clips6 = video_test::clipFolder(6);
  const std::vector<Case> cases = {
      // Group 1's output is chosen: its stitching starts.
      {"SIGTERM in group 1", clips6, "save to dst:", 2, SIGTERM, {128 + SIGTERM}, false},
      {"SIGINT in the join", clips6, "start right src:", 1, SIGINT, {128 + SIGINT}, false},
      {"SIGHUP after the join", clips6, "pipe run over...", 3, SIGHUP, {128 + SIGHUP, 0}, false},
      // Group 1 runs from 0.33 to 0.67: cancelled within its first half second.
      {"cancel in group 1", video_test::clipFolder(60), "progress 0.4", 1, 0, {0}, true},
      {"group 1 fails", odd, "", 0, 0, {254, 255}, false},
      // A full disk at the join: each group file fits (~40 KB), the join does not.
      {"no room for the join", clips6, "", 0, 0, {255}, false, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("group-ending");
    const std::string folder = dir.file("v");
    fs::create_directory(folder);
    const std::string dst = folder + "/pano.mp4";
    // Over the limit a write fails (EFBIG) instead of ending the process.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    const std::string stopAt = c.when.empty() ? "" : std::to_string(c.times) + ":" + c.when;
    Started job = start(dir, "job", jobXml({clips6, c.secondGroup}, dst), stopAt);
    sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_GT(job.pid, 0);
    const rlimit limit = {c.fileLimit, c.fileLimit};
    ASSERT_EQ(prlimit(job.pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    bool acted = c.when.empty();
    if (!acted) {
      // Stopped at its line, or ended without it (left for finish to reap).
      siginfo_t info = {};
      ASSERT_EQ(waitid(P_PID, job.pid, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
      if (info.si_code == CLD_STOPPED) {
        if (c.signal != 0) {
          kill(job.pid, c.signal);  // taken as the job goes on
        } else {
          ASSERT_TRUE(job.input->write("cancel\n"));
        }
        acted = true;
        kill(job.pid, SIGCONT);
      }
    }
    std::string output;
    const int status = finish(job, output);
    EXPECT_TRUE(acted) << "the job ended before " << c.when << "\n" << output;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << "status " << status << "\n" << output;
    // A message about the output names dst, never one of the job's own files.
    for (const auto& error : logTexts(output, "ERROR")) EXPECT_EQ(error.find(".partial-"), std::string::npos) << error;
    const auto left = listFolder(folder);
    if (c.keepsFrames) {
      EXPECT_EQ(left, std::vector<std::string>{"pano.mp4"}) << output;
      if (left != std::vector<std::string>{"pano.mp4"}) continue;
      const size_t frames = expectWholeVideo(dst);
      EXPECT_GT(frames, 6u);
      EXPECT_LT(frames, 66u);
      EXPECT_EQ(lastProgress(output), 1.0) << output;
    } else if (!left.empty()) {
      // A signal once dst is in place ends the job as a success.
      EXPECT_EQ(left, std::vector<std::string>{"pano.mp4"}) << output;
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(count(output, "wrote " + dst), 1) << output;
      EXPECT_EQ(expectWholeVideo(dst), 12u);
    }
  }
}

// The output folder renamed while group 0 is stitched: the job cannot go on
// (its later files are named by the old path) and ends 255, and the files it
// made are gone from the renamed folder too.
TEST_F(MultiGroupFiles, ARenamedOutputFolderKeepsNoFileOfTheJob) {
  ScratchDir dir("group-renamed");
  const std::string folder = dir.file("v");
  const std::string renamed = dir.file("moved");
  fs::create_directory(folder);
  const std::string clips = video_test::clipFolder(60);
  Started job = start(dir, "job", jobXml({clips, clips}, folder + "/pano.mp4"));
  ASSERT_GT(job.pid, 0);
  const bool moved =
      awaitEvent(job, job.outFile,
                 [&] { return count(halvo_test::readFile(job.outFile), "Pipe prepare over;") >= 1; });
  if (moved) EXPECT_EQ(rename(folder.c_str(), renamed.c_str()), 0);
  std::string output;
  const int status = finish(job, output);
  ASSERT_TRUE(moved) << "the job ended before group 0 started\n" << output;
  EXPECT_EQ(status, 255) << output;
  EXPECT_EQ(listFolder(renamed), std::vector<std::string>{}) << output;
  EXPECT_FALSE(fs::exists(folder)) << output;
}

// "cancel" written when the job's own output shows a moment: after group 0
// was read to its end while its last frames are still blended and encoded
// (its last lens reports its length), between two groups (group 0's pipe is
// over), during a join (it has reached group 1's file), and in the pause
// after a join that is not the last. Each time the job stops there: status 0,
// dst holds what was done so far (no later group, no later join) as a whole
// video, and nothing else is left.
TEST_F(MultiGroupFiles, CancelIsObeyedAtEveryMoment) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    std::string when;  // the output piece ...
    int times;         // ... at its n-th appearance
    int prepared;      // groups whose pipe was built
    size_t fewest, most;  // frames at dst; 0 fewest: there may be no dst
    // The word is read by the job's listener while the job goes on: on a busy
    // machine it may be taken a moment later. The job then says where it took
    // it (this line), and is held to that moment instead: one group more
    // prepared, `lateMost` frames at most.
    std::string lateLine = "";
    size_t lateMost = 0;
  };
  const std::string clips6 = video_test::clipFolder(6);
  const std::string clips12 = video_test::clipFolder(12);
  const std::vector<Case> cases = {
      // Three lenses: the third length report ends group 0's reading. The
      // frames still queued may all be dropped: then nothing is left at dst.
      {"group 0 read to its end", {clips12, clips6}, "estimate video frame duration:", 3, 1, 0, 12},
      {"between two groups", {clips6, clips6}, "pipe run over...", 1, 1, 6, 6, "video job cancelled in group 1", 12},
      // A join cut short keeps its left input whole (group 0); a join of six
      // frames may be over before the word is read (then the pause keeps it).
      {"during a join", {clips6, clips6}, "start right src:", 1, 2, 6, 12},
      // Groups 0, 1 and 2, then the join of 0 and 1 end their pipes.
      {"in the pause after a join", {clips6, clips6, clips6}, "pipe run over...", 4, 3, 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("group-cancel");
    const std::string folder = dir.file("v");
    fs::create_directory(folder);
    const std::string dst = folder + "/pano.mp4";
    Started job = start(dir, "job", jobXml(c.groups, dst));
    ASSERT_GT(job.pid, 0);
    const bool acted = awaitEvent(
        job, job.outFile, [&] { return count(halvo_test::readFile(job.outFile), c.when) >= c.times; });
    if (acted) EXPECT_TRUE(job.input->write("cancel\n"));
    std::string output;
    const int status = finish(job, output);
    ASSERT_TRUE(acted) << "the job ended before " << c.when << "\n" << output;
    EXPECT_EQ(status, 0) << output;
    const bool late = !c.lateLine.empty() && count(output, c.lateLine) == 1;
    EXPECT_EQ(count(output, "Pipe prepare over;"), c.prepared + (late ? 1 : 0)) << output;
    EXPECT_EQ(lastProgress(output), 1.0) << output;
    if (c.fewest == 0 && listFolder(folder).empty()) {
      EXPECT_EQ(count(output, "cancelled before any frame was written; nothing is left at"), 1) << output;
      continue;
    }
    ASSERT_EQ(listFolder(folder), std::vector<std::string>{"pano.mp4"}) << output;
    const size_t frames = expectWholeVideo(dst);
    EXPECT_GE(frames, c.fewest) << output;
    EXPECT_LE(frames, late ? c.lateMost : c.most) << output;
  }
}

// A signal as soon as dst is in place: the job still ends as a success, with
// its "wrote" line, and leaves dst whole and nothing else. A signal before
// that (in the pause after the last join) ends it with no dst at all.
TEST_F(MultiGroupFiles, ASignalOnceDstIsCompleteEndsTheJobAsASuccess) {
  ScratchDir dir("group-signal-end");
  const std::string folder = dir.file("v");
  fs::create_directory(folder);
  const std::string dst = folder + "/pano.mp4";
  const std::string clips6 = video_test::clipFolder(6);
  Started job = start(dir, "job", jobXml({clips6, clips6}, dst));
  ASSERT_GT(job.pid, 0);
  const bool acted = awaitEvent(job, folder, [&] { return fs::exists(dst); });
  if (acted) kill(job.pid, SIGTERM);
  std::string output;
  const int status = finish(job, output);
  ASSERT_TRUE(acted) << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(count(output, "wrote " + dst), 1) << output;
  EXPECT_EQ(listFolder(folder), std::vector<std::string>{"pano.mp4"});
  EXPECT_EQ(expectWholeVideo(dst), 12u);
}

}  // namespace
}  // namespace group_files_test
