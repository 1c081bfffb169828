// The metadata tool's child process ends with the job, whatever moment a
// signal ends the job: also between its fork and its registration. The job
// kills and reaps it before it ends, so it is never left even as a zombie.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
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
#include <sstream>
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

// The process's parent and session from /proc/<pid>/stat (a zombie's
// included); false when it is gone.
bool parentAndSession(pid_t pid, pid_t& parent, pid_t& session) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // "<pid> (<name>) <state> <ppid> <pgrp> <session> ...": the name may hold
  // anything, so the fields are read after its last ')'.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(text.substr(name_end + 1));
  char state = 0;
  pid_t group = 0;
  return static_cast<bool>(fields >> state >> parent >> group >> session);
}

// Processes of the job's session (it is started in one of its own) whose
// parent is this test, ended ones (zombies) included: a child the job left is
// ours the moment the job has ended. What other tests left here is not
// counted.
std::vector<pid_t> childrenNow(pid_t job) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    pid_t parent = 0, session = 0;
    if (pid > 0 && parentAndSession(pid, parent, session) && parent == getpid() && session == job) {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

// The job's processes whose parent is this test (orphans come here: we are
// their subreaper), reaping those that have ended.
std::vector<pid_t> livingChildren(pid_t job) {
  for (pid_t pid : childrenNow(job)) waitpid(pid, nullptr, WNOHANG);
  return childrenNow(job);
}

// This process is the subreaper of what the jobs leave while the test runs,
// and no longer once it has ended: later tests see their orphans go where
// they always go.
class Subreaper {
 public:
  Subreaper() { on = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool on = false;
};

// The program started as the leader of a session of its own: every process
// it starts, and theirs, carries the job's pid as their session.
pid_t startInOwnSession(const std::vector<std::string>& args, const std::string& output) {
  const std::string program = halvo_test::stitcherBinary();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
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
  const pid_t job = startInOwnSession({"-w", "stitch", "-x", xml, "-l", out + ".log"}, out);
  if (job < 0) {
    ADD_FAILURE() << "cannot start the program";
    close(watch);
    return outcome;
  }
  if (panoramaWritten(watch, job)) {
    pid_t child;
    // The job must get on to its fork on a busy machine too.
    while ((child = firstChildOf(job)) == 0) sched_yield();
    if (child > 0) {
      kill(job, signal);
      outcome.signalled = true;
    }
  }
  bool hung = false;
  halvo_test::waitWithDeadline(job, 300, hung);
  EXPECT_FALSE(hung);
  close(watch);
  outcome.left = childrenNow(job);
  // Given a moment to end (each is killed below if it does not).
  for (int wait = 0; wait < 40; ++wait) {
    outcome.survivors = livingChildren(job);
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
  Subreaper subreaper;
  ASSERT_TRUE(subreaper.on);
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
