// The metadata step of a panorama (the exiv2 tool) through the real program,
// with the tool slowed: a link to the program sits in a folder of its own
// beside a script named exiv2 (the tool is looked up beside the executable's
// real path), which can wait before it runs the real tool and say when it
// has started. A signal then ends the job like any signal before dst is in
// place; a panorama that cannot be put in place fails a time-lapse; a small
// stack limit is no fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "RobustJob.h"
#include "model/ImageMetadata.h"
#include "support/PanoramaTags.h"
#include "support/GroupJob.h"
#include "support/HostTexts.h"

using halvo_test::hasPanoramaTags;
using halvo_test::processGone;

namespace {

using halvo_test::ScratchDir;
namespace fs = std::filesystem;

// A folder holding a link to the program and the slowed tool. Before call
// <n> of the tool, a file "delay-at-<n>" makes it wait that many seconds (in
// a child of its own, whose pid it leaves in "sleeper-<n>"), a file
// "mkdir-at-<n>" makes it create the folder named there, and a file
// "die-at-<n>" makes it empty the panorama and die by SIGKILL, as a tool
// killed from outside half way through its rewrite, and "empty-at-<n>"
// makes it empty the panorama and say it succeeded. Each call adds a
// line to "calls" once it is about to wait.
struct SlowToolBin {
  std::string folder;

  explicit SlowToolBin(const std::string& path) : folder(path) {
    mkdir(folder.c_str(), 0755);
    const std::string program = folder + "/HalvoStitcher";
    if (link(halvo_test::stitcherBinary().c_str(), program.c_str()) != 0) {
      fs::copy_file(halvo_test::stitcherBinary(), program);
    }
    const std::string tool = fs::canonical(std::string(HALVO_BIN_DIR) + "/exiv2").string();
    halvo_test::writeFile(folder + "/exiv2",
                          "#!/bin/sh\n"
                          "here=$(dirname \"$0\")\n"
                          "n=$(( $(cat \"$here/calls\" 2>/dev/null | wc -l) + 1 ))\n"
                          "if [ -f \"$here/mkdir-at-$n\" ]; then mkdir \"$(cat \"$here/mkdir-at-$n\")\"; fi\n"
                          "if [ -f \"$here/empty-at-$n\" ]; then\n"
                          "  for file; do last=$file; done\n"
                          "  : > \"$last\"\n"
                          "  echo $n >> \"$here/calls\"\n"
                          "  exit 0\n"
                          "fi\n"
                          "if [ -f \"$here/die-at-$n\" ]; then\n"
                          "  for file; do last=$file; done\n"
                          "  : > \"$last\"\n"
                          "  kill -9 $$\n"
                          "fi\n"
                          "if [ -f \"$here/delay-at-$n\" ]; then\n"
                          "  sleep \"$(cat \"$here/delay-at-$n\")\" &\n"
                          "  echo $! > \"$here/sleeper-$n\"\n"
                          "  echo $n >> \"$here/calls\"\n"
                          "  wait $!\n"
                          "else\n"
                          "  echo $n >> \"$here/calls\"\n"
                          "fi\n"
                          "exec " + tool + " \"$@\"\n");
    chmod((folder + "/exiv2").c_str(), 0755);
  }

  std::string program() const { return folder + "/HalvoStitcher"; }
  void at(int call, const std::string& what, const std::string& value) const {
    halvo_test::writeFile(folder + "/" + what + "-at-" + std::to_string(call), value);
  }
  int calls() const {
    const std::string text = halvo_test::readFile(folder + "/calls");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  pid_t sleeper(int call) const {
    const std::string text = halvo_test::readFile(folder + "/sleeper-" + std::to_string(call));
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
  }
  void reset() const {
    for (const auto& name : halvo_test::listFolder(folder)) {
      if (name != "HalvoStitcher" && name != "exiv2") unlink((folder + "/" + name).c_str());
    }
  }
};

struct MetadataStepJobs {
  ScratchDir dir{"metadata-signal"};
  std::vector<std::string> photos;
  SlowToolBin bin{dir.file("bin")};

  MetadataStepJobs() {
    mkdir(dir.file("photos").c_str(), 0755);
    photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  }

  // A still job, or a time-lapse of `groups` groups, into folder `name`.
  std::string job(const std::string& name, const std::string& type, int groups, std::string& folder) const {
    folder = dir.file(name);
    mkdir(folder.c_str(), 0755);
    halvo_test::GroupJob job;
    job.type = type;
    job.groups.assign(groups, photos);
    job.offset = halvo_robust::tinyOffset();
    job.width = 128;
    job.height = 64;
    job.dst = type == "timelapse" || type == "burst" ? folder : folder + "/pano.jpg";
    const std::string xml = dir.file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    return xml;
  }

  halvo_robust::Run run(const std::string& xml, const std::string& out, const std::function<void(pid_t)>& onStart,
                        const std::string& program = "") const {
    halvo_robust::Run run;
    const pid_t pid = halvo_test::startProcess(program.empty() ? bin.program() : program,
                                               {"-w", "stitch", "-x", xml, "-l", out + ".log"},
                                               halvo_test::Redirect{out, ""});
    if (pid < 0) return run;
    onStart(pid);
    run.status = halvo_test::waitWithDeadline(pid, 300, run.hung);
    run.output = halvo_test::readFile(out);
    return run;
  }

  // Waits until the tool's call `n` has started (or the job has ended).
  void waitForCall(pid_t job, int n) const {
    // Only a guard against a job that hangs: a loaded machine may take
    // minutes to reach a late call, and a signal sent early proves nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (bin.calls() < n && std::chrono::steady_clock::now() < deadline) {
      siginfo_t info = {};
      if (waitid(P_PID, job, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// A signal while the tool adds a panorama's tags ends the job by that
// signal: the panorama in hand is removed, the tool and what it started are
// gone, no ERROR blames the tool; a time-lapse keeps the panoramas finished
// before it, each with its tags, and begins none after it. A second signal
// once the first has started the ending (it may still be stopping the tool)
// does not change the status: the first decides.
TEST(SignalEnding, ASignalDuringTheMetadataStepEndsTheJobByIt) {
  MetadataStepJobs f;
  struct Case {
    std::string name;
    std::string type;
    int groups;
    int call;  // of the tool, during which the signal comes
    int signal;
    std::vector<std::string> kept;
    int second = 0;  // sent once the first has started the ending
  };
  const std::vector<Case> cases = {
      {"still-term", "image", 1, 1, SIGTERM, {}},
      {"middle-int", "timelapse", 3, 2, SIGINT, {"output_0.jpg"}},
      {"middle-term", "burst", 3, 2, SIGTERM, {"output_0.jpg"}},
      {"last-term", "timelapse", 3, 3, SIGTERM, {"output_0.jpg", "output_1.jpg"}},
      {"last-int", "timelapse", 3, 3, SIGINT, {"output_0.jpg", "output_1.jpg"}},
      {"still-int-then-term", "image", 1, 1, SIGINT, {}, SIGTERM},
      {"middle-hup-then-int", "timelapse", 3, 2, SIGHUP, {"output_0.jpg"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.bin.reset();
    f.bin.at(c.call, "delay", "3");
    std::string folder;
    const std::string xml = f.job(c.name, c.type, c.groups, folder);
    const auto run = f.run(xml, f.dir.file(c.name + ".out"), [&](pid_t job) {
      f.waitForCall(job, c.call);
      kill(job, c.signal);
      if (c.second == 0) return;
      // The ending has begun once it has killed the tool's group (the tool's
      // own sleep would last seconds); it may still be waiting for the group.
      const pid_t sleeper = f.bin.sleeper(c.call);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (sleeper > 0 && !processGone(sleeper) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(job, c.second);
    });
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 128 + c.signal) << run.output;
    EXPECT_EQ(f.bin.calls(), c.call) << run.output;
    EXPECT_EQ(halvo_test::listFolder(folder), c.kept) << run.output;
    for (const auto& name : c.kept) {
      EXPECT_TRUE(hasPanoramaTags(folder + "/" + name)) << name;
      EXPECT_EQ(cv::imread(folder + "/" + name).size(), cv::Size(128, 64)) << name;
    }
    EXPECT_EQ(halvo_test::ownErrors(run.output), std::vector<std::string>{}) << run.output;
    // What the tool started went with it (it would sleep on for seconds).
    const pid_t sleeper = f.bin.sleeper(c.call);
    ASSERT_GT(sleeper, 0);
    bool gone = false;
    for (int wait = 0; wait < 50 && !(gone = processGone(sleeper)); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the tool's child " << sleeper << " outlived the job";
    if (!gone) kill(sleeper, SIGKILL);
  }
}

// A job started with SIGINT ignored (a script's background job) leaves the
// tool alone on a SIGINT to the whole group: the tool finishes, dst is in
// place with its tags and the job ends as a success.
TEST(SignalEnding, AGroupSignalTheJobIgnoresLeavesTheToolAlone) {
  MetadataStepJobs f;
  f.bin.at(1, "delay", "1");
  std::string folder;
  const std::string xml = f.job("ignored", "image", 1, folder);
  const std::string out = f.dir.file("ignored.out");
  const pid_t job = fork();
  ASSERT_GE(job, 0);
  if (job == 0) {
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(output, 1);
    dup2(output, 2);
    const std::string program = f.bin.program();
    execl(program.c_str(), program.c_str(), "-w", "stitch", "-x", xml.c_str(), "-l", (out + ".log").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(job, job);
  f.waitForCall(job, 1);
  kill(-job, SIGINT);
  bool hung = false;
  const int status = halvo_test::waitWithDeadline(job, 60, hung);
  const std::string output = halvo_test::readFile(out);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano.jpg"});
  EXPECT_TRUE(hasPanoramaTags(folder + "/pano.jpg"));
  EXPECT_EQ(halvo_test::ownErrors(output), std::vector<std::string>{}) << output;
}

// A tool that did not leave the panorama whole is not believed: one ended
// from outside may have left it half rewritten, and one that says it
// succeeded may have left it cut short (a write it did not check). The
// panorama is written again, whole, without its tags, with one ERROR saying
// so; the job goes on.
TEST(SignalEnding, AToolThatDidNotLeaveAWholePanoramaIsNotBelieved) {
  struct Row {
    std::string name;
    std::string tool;  // what the tool does at its first call
    std::vector<std::string> error;
  };
  const std::vector<Row> rows = {
      {"killed-tool", "die", {"ended by signal 9", "written again without spherical metadata"}},
      {"emptied", "empty", {"cut short or damaged"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MetadataStepJobs f;
    f.bin.at(1, row.tool, "");
    std::string folder;
    const std::string xml = f.job(row.name, "image", 1, folder);
    const auto run = f.run(xml, f.dir.file(row.name + ".out"), [](pid_t) {});
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano.jpg"});
    EXPECT_EQ(cv::imread(folder + "/pano.jpg").size(), cv::Size(128, 64));
    EXPECT_FALSE(hasPanoramaTags(folder + "/pano.jpg"));
    const auto errors = halvo_test::ownErrors(run.output);
    ASSERT_EQ(errors.size(), 1u) << run.output;
    for (const std::string& piece : row.error) EXPECT_NE(errors[0].find(piece), std::string::npos) << errors[0];
  }
}

// A time-lapse panorama that cannot be put in place (a folder took its name
// while it was made) fails the job with its one ERROR; the panoramas before
// it stay, none is begun after it, and the folder is left as it is.
TEST(SequenceWriteFailure, APanoramaThatCannotBeWrittenFailsTheJob) {
  MetadataStepJobs f;
  std::string folder;
  const std::string xml = f.job("blocked", "timelapse", 3, folder);
  f.bin.at(2, "mkdir", folder + "/output_1.jpg");
  const auto run = f.run(xml, f.dir.file("blocked.out"), [](pid_t) {});
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_EQ(halvo_test::listFolder(folder), (std::vector<std::string>{"output_0.jpg", "output_1.jpg"}));
  EXPECT_TRUE(fs::is_directory(folder + "/output_1.jpg"));
  EXPECT_TRUE(fs::is_empty(folder + "/output_1.jpg"));
  EXPECT_TRUE(hasPanoramaTags(folder + "/output_0.jpg"));
  const auto errors = halvo_test::ownErrors(run.output);
  ASSERT_EQ(errors.size(), 1u) << run.output;
  EXPECT_NE(errors[0].find(folder + "/output_1.jpg"), std::string::npos) << errors[0];
}

// Under a file-size limit (ulimit -f) a write beyond it is the job's write
// error, never a signal that leaves the temporary file: a panorama that does
// not fit fails the job with one ERROR and nothing left; one whose tags do
// not fit ends the tool by the limit and is written again without them.
TEST(FileSizeLimit, AWriteBeyondTheLimitIsAWriteError) {
  MetadataStepJobs f;
  const auto runUnder = [&](const std::string& name, long limit, std::string& folder) {
    folder = f.dir.file(name);
    mkdir(folder.c_str(), 0755);
    halvo_test::GroupJob job;
    job.type = "image";
    job.groups.assign(1, f.photos);
    job.offset = halvo_robust::tinyOffset();
    // Large enough that the job's own output stays far below the limit.
    job.width = 1024;
    job.height = 512;
    job.dst = folder + "/pano.jpg";
    const std::string xml = f.dir.file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const std::string out = f.dir.file(name + ".out");
    std::vector<std::string> args = {halvo_test::stitcherBinary(), "-w", "stitch", "-x", xml, "-l", out + ".log"};
    if (limit > 0) args.insert(args.begin(), "--fsize=" + std::to_string(limit));
    const pid_t pid = halvo_test::startProcess(limit > 0 ? "prlimit" : halvo_test::stitcherBinary(),
                                               limit > 0 ? args : std::vector<std::string>(args.begin() + 1, args.end()),
                                               halvo_test::Redirect{out, ""});
    bool hung = false;
    const int status = pid > 0 ? halvo_test::waitWithDeadline(pid, 60, hung) : -1;
    EXPECT_FALSE(hung);
    return std::make_pair(status, halvo_test::readFile(out));
  };
  std::string folder;
  const auto whole = runUnder("no-limit", 0, folder);
  ASSERT_EQ(whole.first, 0) << whole.second;
  const long tagged = static_cast<long>(fs::file_size(folder + "/pano.jpg"));

  const auto tagsDoNotFit = runUnder("tags-do-not-fit", tagged - 1, folder);
  EXPECT_EQ(tagsDoNotFit.first, 0) << tagsDoNotFit.second;
  EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano.jpg"});
  EXPECT_EQ(cv::imread(folder + "/pano.jpg").size(), cv::Size(1024, 512));
  EXPECT_FALSE(hasPanoramaTags(folder + "/pano.jpg"));
  auto errors = halvo_test::ownErrors(tagsDoNotFit.second);
  ASSERT_EQ(errors.size(), 1u) << tagsDoNotFit.second;
  EXPECT_NE(errors[0].find("written again without spherical metadata"), std::string::npos) << errors[0];

  const auto panoramaDoesNotFit = runUnder("pano-does-not-fit", tagged / 4, folder);
  EXPECT_EQ(panoramaDoesNotFit.first, 255) << panoramaDoesNotFit.second;
  EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{});
  errors = halvo_test::ownErrors(panoramaDoesNotFit.second);
  ASSERT_EQ(errors.size(), 1u) << panoramaDoesNotFit.second;
  EXPECT_NE(errors[0].find("File too large"), std::string::npos) << errors[0];
}

// Under a 64 KiB stack limit the job and its threads get stacks of their
// own size: each job type ends as without the limit, leaving only dst.
TEST(SmallStack, JobsRunUnderA64KiBStackLimit) {
  MetadataStepJobs f;
  struct Case {
    std::string name;
    std::string type;
    int groups;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"still", "image", 1, {"pano.jpg"}},
      {"hdr", "hdr", 2, {"pano.jpg"}},
      {"timelapse", "timelapse", 2, {"output_0.jpg", "output_1.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder;
    const std::string xml = f.job(c.name, c.type, c.groups, folder);
    const std::string out = f.dir.file(c.name + ".out");
    const pid_t job = halvo_test::startProcess(
        "prlimit", {"--stack=65536", halvo_test::stitcherBinary(), "-w", "stitch", "-x", xml, "-l", out + ".log"},
        halvo_test::Redirect{out, ""});
    ASSERT_GT(job, 0);
    bool hung = false;
    const int status = halvo_test::waitWithDeadline(job, 60, hung);
    const std::string output = halvo_test::readFile(out);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(halvo_test::listFolder(folder), c.written) << output;
    for (const auto& name : c.written) EXPECT_TRUE(hasPanoramaTags(folder + "/" + name)) << name;
    EXPECT_EQ(halvo_test::ownErrors(output), std::vector<std::string>{}) << output;
  }
}

}  // namespace
