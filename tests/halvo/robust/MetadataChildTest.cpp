// The metadata tool's child process ends with the job, whatever moment a
// signal ends the job: also between its fork and its registration. The job
// kills and reaps it before it ends, so it is never left even as a zombie.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "RobustJob.h"
#include "support/GroupJob.h"

namespace {

using halvo_test::ScratchDir;

// Any child of the job's threads, or -1 once the job has ended (it stays
// unreaped here).
pid_t firstChildOf(pid_t job) {
  siginfo_t info = {};
  if (waitid(P_PID, job, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job) return -1;
  const std::string tasks = "/proc/" + std::to_string(job) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return -1;
  pid_t child = 0;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + entry->d_name + "/children");
    if (children >> child) break;
    child = 0;
  }
  closedir(folder);
  return child;
}

// Processes whose parent is this test, ended ones (zombies) included: a
// child the job left is ours the moment the job has ended.
std::vector<pid_t> childrenNow() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "PPid:") {
        pid_t parent = 0;
        status >> parent;
        if (parent == getpid()) children.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return children;
}

// Processes whose parent is this test (orphans come here: we are their
// subreaper), reaping those that have ended.
std::vector<pid_t> livingChildren() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return childrenNow();
}

struct Outcome {
  bool signalled = false;  // the signal came while a child existed
  std::vector<pid_t> left;  // children of the job when it had ended, reaped or not
  std::vector<pid_t> survivors;
};

// True once a temporary panorama in `folder` has been written and closed: the
// tool starts next. False when the job ended first.
bool panoramaWritten(int watch, pid_t job) {
  alignas(inotify_event) char buffer[4096];
  while (true) {
    pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) {
      siginfo_t info = {};
      if (waitid(P_PID, job, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job) return false;
      continue;
    }
    const ssize_t got = read(watch, buffer, sizeof(buffer));
    if (got <= 0) return false;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->len && std::string(event->name).find(".partial-") != std::string::npos) return true;
    }
  }
}

// Runs the job, sends `signal` as soon as a child of it exists (after its
// first panorama in `folder` is written), and gives that child a moment to
// end once the job has gone.
Outcome signalAtFirstChild(const std::string& xml, const std::string& out, const std::string& folder,
                           int signal) {
  Outcome outcome;
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE);
  halvo_robust::runStitcher(xml, out, 60, [&](pid_t job) {
    if (!panoramaWritten(watch, job)) return;
    pid_t child;
    // The job must get on to its fork on a busy machine too.
    while ((child = firstChildOf(job)) == 0) sched_yield();
    if (child > 0) {
      kill(job, signal);
      outcome.signalled = true;
    }
  });
  close(watch);
  outcome.left = childrenNow();
  for (int wait = 0; wait < 40; ++wait) {
    outcome.survivors = livingChildren();
    if (outcome.survivors.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : outcome.survivors) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The signal may come after the tool was done (the job then ends with it).
  for (const auto& name : halvo_test::listFolder(folder)) unlink((folder + "/" + name).c_str());
  return outcome;
}

TEST(MetadataChild, ASignalAsTheToolStartsLeavesNoProcess) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScratchDir dir("metadata-child");
  mkdir(dir.file("photos").c_str(), 0755);
  // Three lenses: the tool's child does not depend on the rig, and a smaller
  // rig is quicker to set up before each run reaches the tool.
  constexpr int kLenses = 3;
  const std::string offset = halvo_test::ringOffset(kLenses, halvo_robust::kPhotoSize, halvo_robust::kPhotoSize,
                                                    halvo_robust::kRadius, halvo_robust::kLensType);
  const auto photos = halvo_robust::writePhotos(dir.file("photos"), "lens", offset);

  halvo_robust::Job still;
  still.files = photos;
  still.offset = offset;
  still.lensCount = kLenses;
  mkdir(dir.file("still").c_str(), 0755);
  still.dst = dir.file("still/pano.jpg");
  halvo_test::writeFile(dir.file("still.xml"), still.xml());

  halvo_test::GroupJob sequence;
  sequence.groups.assign(2, photos);
  sequence.offset = offset;
  sequence.lensCount = kLenses;
  sequence.width = 128;
  sequence.height = 64;
  sequence.dst = dir.file("sequence");
  mkdir(sequence.dst.c_str(), 0755);
  halvo_test::writeFile(dir.file("sequence.xml"), sequence.xml());

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  constexpr int kRuns = 8;
  for (const char* kind : {"still", "sequence"}) {
    int signalled = 0;
    for (int run = 0; run < kRuns; ++run) {
      const Outcome outcome =
          signalAtFirstChild(dir.file(std::string(kind) + ".xml"), dir.file(std::string(kind) + ".out"),
                             dir.file(kind), signals[run % 3]);
      if (outcome.signalled) ++signalled;
      EXPECT_TRUE(outcome.survivors.empty())
          << kind << " run " << run << ": " << outcome.survivors.size()
          << " process(es) of the job outlived it";
      // Not even for a moment, as a zombie: the job reaps its child itself.
      EXPECT_TRUE(outcome.left.empty())
          << kind << " run " << run << ": " << outcome.left.size() << " child(ren) left when the job ended";
    }
    // A run whose tool was done before it was seen proves nothing; most must
    // have reached it.
    EXPECT_GE(signalled, kRuns / 2) << kind;
  }
}

}  // namespace
