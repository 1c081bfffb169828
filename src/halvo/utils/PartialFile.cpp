#include "utils/PartialFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The handler may only touch lock-free atomics and fixed storage.
// A multi-group video job holds one file per group until the join.
constexpr int kPathSlots = PartialFile::kMaxRegistered;
constexpr int kChildSlots = 8;
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

// A file is named by its folder's descriptor and its name in it: removal
// still finds it when the folder was renamed meanwhile.
struct PathSlot {
  std::atomic<int> state{kFree};
  int folder = -1;
  char name[PATH_MAX];
};
PathSlot paths[kPathSlots];
// A child's pid, or kForking from just before its fork until its pid is known.
std::atomic<pid_t> children[kChildSlots];
constexpr pid_t kForking = -1;
std::atomic<unsigned> serials{0};

// How the job ends is decided once, by whichever comes first: a signal (or a
// failure) that ends it, or its destination being put in place, after which
// a signal is ignored. The low bits count the file steps in flight (a
// temporary file being made and registered, a rename onto its destination):
// the ending waits for them, so a file is either registered and removed or
// renamed whole, never half way.
constexpr unsigned kEnding = 1u << 31;
constexpr unsigned kCompleting = 1u << 30;
constexpr unsigned kStepMask = kCompleting - 1;
std::atomic<unsigned> jobState{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs lock-free slots");
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler needs a lock-free state");

bool isEnding() { return (jobState.load() & kEnding) != 0; }

enum class Start { kFirst, kAlready, kCompleted };

// Sets the ending unless the destination is being completed.
Start startEnding() {
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return Start::kAlready;
    if (state & kCompleting) return Start::kCompleted;
    if (jobState.compare_exchange_weak(state, state | kEnding)) return Start::kFirst;
  }
}

// False once the job is ending: the step must not be taken. The caller holds
// the job's signals off on its thread, so the handler never waits for itself.
bool beginFileStep() {
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return false;
    if (jobState.compare_exchange_weak(state, state + 1)) return true;
  }
}

void endFileStep() { jobState.fetch_sub(1); }

void sleepMs(long ms) {
  timespec pause = {0, ms * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long elapsedMs(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// How long the ending waits for a rename or a registration on another thread
// (a few microseconds unless the file system hangs).
constexpr long kStepWaitMs = 2000;

void waitForFileSteps() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while ((jobState.load() & kStepMask) != 0 && elapsedMs(start) < kStepWaitMs) sleepMs(1);
}

// A helper runs in a process group of its own (a wrapper script's children
// with it): the whole group is killed, and the ending waits a moment for its
// members to be gone, so none of them writes a file after it was removed.
constexpr long kGroupWaitMs = 200;

void killGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

void waitForGroupGone(pid_t pid) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (kill(-pid, 0) == 0 && elapsedMs(start) < kGroupWaitMs) sleepMs(1);
}

// SIGPIPE: the host closed its end of standard output (or error); the job
// then ends as on the others, since nobody hears how it goes.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// How long the handler waits for a fork in progress on another thread to
// give its pid (the fork may wait for a lock the interrupted thread holds).
constexpr long kForkWaitNs = 200 * 1000 * 1000;

pid_t forkedPid(std::atomic<pid_t>& child) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  while ((pid = child.load()) == kForking) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > kForkWaitNs) break;
  }
  return pid;
}

// Called with the ending set.
void removeRegistered() {
  waitForFileSteps();
  for (auto& child : children) {
    const pid_t pid = forkedPid(child);
    if (pid > 0) {
      killGroup(pid);
      waitpid(pid, nullptr, 0);
      waitForGroupGone(pid);
    }
  }
  for (auto& slot : paths) {
    if (slot.state.load() == kReady) unlinkat(slot.folder, slot.name, 0);
  }
}

[[noreturn]] void waitForever() {
  while (true) pause();
}

void onSignal(int signal) {
  const int savedErrno = errno;
  switch (startEnding()) {
    case Start::kCompleted:
      // The destination is being put in place: the job ends as a success.
      errno = savedErrno;
      return;
    case Start::kAlready:
      // Another thread is ending the job (by its signal or a failure); this
      // one may hold a lock that ending needs (the log's, for a SIGPIPE
      // taken while writing), so it ends the job too: the removal is safe
      // to run twice at once.
    case Start::kFirst:
      break;
  }
  removeRegistered();
  // The signal stays blocked until the handler returns and then ends the
  // process with its usual status.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof(fallback));
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  errno = savedErrno;
  raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A write beyond a file-size limit (ulimit -f) then fails with EFBIG, a
    // write error the job reports, instead of a signal that ends the job
    // without an ERROR and leaves its temporary files behind.
    signal(SIGXFSZ, SIG_IGN);
    for (int signal : kSignals) {
      struct sigaction previous;
      if (sigaction(signal, nullptr, &previous) != 0) continue;
      // A signal the caller chose to ignore (nohup) stays ignored. A SIGPIPE
      // ignored by inheritance would only turn the closed output into failed
      // writes the job goes on past: it ends the job all the same.
      if (previous.sa_handler == SIG_IGN && signal != SIGPIPE) continue;
      struct sigaction action;
      std::memset(&action, 0, sizeof(action));
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      for (int other : kSignals) sigaddset(&action.sa_mask, other);
      action.sa_flags = 0;
      sigaction(signal, &action, nullptr);
    }
  });
}

int claimPath(int folder, const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kPathSlots; ++i) {
    int expected = kFree;
    if (paths[i].state.compare_exchange_strong(expected, kFilling)) {
      paths[i].folder = folder;
      std::memcpy(paths[i].name, name.c_str(), name.size() + 1);
      paths[i].state.store(kReady);
      return i;
    }
  }
  return -1;
}

void releasePath(int slot) {
  if (slot < 0) return;
  paths[slot].state.store(kFilling);
  paths[slot].name[0] = '\0';
  paths[slot].folder = -1;
  paths[slot].state.store(kFree);
}

}  // namespace

std::string PartialFile::temporaryName(const std::string& destination, unsigned serial) {
  const auto slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
  const std::string name = destination.substr(folder.size());
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos;
  std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : "";
  std::string suffix = ".partial-" + std::to_string(getpid());
  if (serial > 0) suffix += "-" + std::to_string(serial);
  suffix += extension;
  constexpr size_t kNameMax = 255;
  if (stem.size() + suffix.size() > kNameMax) {
    stem.resize(suffix.size() < kNameMax ? kNameMax - suffix.size() : 0);
  }
  return folder + stem + suffix;
}

PartialFile::PartialFile(const std::string& dst) : destination(dst) {
  installHandlers();
  sigset_t jobSignals;
  sigset_t previous;
  sigemptyset(&jobSignals);
  for (int signal : kSignals) sigaddset(&jobSignals, signal);
  // The folder is held open: the file is made and removed in it by name even
  // when the folder is renamed while the job runs.
  const auto slash = dst.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
  folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) why = std::strerror(errno);
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries && slot < 0 && folder >= 0; ++attempt) {
    const std::string name = temporaryName(dst, serials.fetch_add(1));
    if (name.size() >= PATH_MAX) {
      why = std::strerror(ENAMETOOLONG);
      break;
    }
    const std::string leaf = name.substr(slash == std::string::npos ? 0 : slash + 1);
    // Registered before a signal can see the file, never before it is ours:
    // a signal on this thread waits, one on another thread waits for the step.
    pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
    if (!beginFileStep()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      waitForTheEnd();
    }
    const int fd = openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int openErrno = errno;
    if (fd >= 0) {
      close(fd);
      slot = claimPath(folder, leaf);
      if (slot < 0) unlinkat(folder, leaf.c_str(), 0);
    }
    endFileStep();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd >= 0 && slot < 0) {
      why = "too many temporary files at once";
      break;
    }
    if (fd >= 0) {
      temp = name;
      tempName = leaf;
    } else if (openErrno != EEXIST) {
      why = std::strerror(openErrno);
      break;
    }
  }
  if (slot < 0 && why.empty()) why = "every temporary name is taken";
  if (slot < 0) done = true;  // nothing of ours to remove
}

PartialFile::~PartialFile() {
  discard();
  if (folder >= 0) close(folder);
}

void PartialFile::discard() {
  if (!done) unlinkat(folder, tempName.c_str(), 0);
  done = true;
  // Released before the folder is closed: the handler uses its descriptor.
  releasePath(slot);
  slot = -1;
}

bool PartialFile::commit(std::string& error) {
  if (temp.empty()) {  // no file was made
    error = why;
    return false;
  }
  // Once the job is ending no file is put in place; a rename begun before
  // is waited for, so the file is whole at the destination or removed.
  sigset_t jobSignals;
  sigset_t previous;
  sigemptyset(&jobSignals);
  for (int signal : kSignals) sigaddset(&jobSignals, signal);
  pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
  if (!beginFileStep()) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    waitForTheEnd();
  }
  done = true;
  const bool renamed = std::rename(temp.c_str(), destination.c_str()) == 0;
  const int renameErrno = errno;
  endFileStep();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!renamed) {
    error = std::strerror(renameErrno);
    unlinkat(folder, tempName.c_str(), 0);
    return false;
  }
  return true;
}

void PartialFile::removeAllNow() {
  jobState.fetch_or(kEnding);
  removeRegistered();
}

bool PartialFile::claimCompletion() {
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return false;
    if (jobState.compare_exchange_weak(state, state | kCompleting)) return true;
  }
}

void PartialFile::waitForTheEnd() { waitForever(); }

void PartialFile::watchSignals() { installHandlers(); }

namespace {

void closeBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Only async-signal-safe calls between fork and exec (the parent has threads).
// The child ends with its parent: it holds no write end of `go`, so the read
// sees the end of the pipe once the parent is gone, and the parent-death
// signal also stops the program it becomes.
[[noreturn]] void execWhenRegistered(int go, int goWriteEnd, int failed, pid_t parent,
                                     const char* program, char* const argv[]) {
  close(goWriteEnd);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the death signal was armed.
  if (getppid() != parent) _exit(127);
  // A group of its own, killed as one by the job. Only the job decides its
  // end: the tool ignores the job's signals (a group signal, a terminal's
  // Ctrl-C), and never stops on the terminal as a background group.
  setpgid(0, 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigaction(signal, &action, nullptr);
  }
  // A tool that meets a file-size limit half way through its rewrite must
  // end by it (the job then writes the file again): ignored, as the job
  // ignores it, a tool may carry on past the failed write and say it succeeded.
  struct sigaction sizeLimit;
  std::memset(&sizeLimit, 0, sizeof(sizeLimit));
  sizeLimit.sa_handler = SIG_DFL;
  sigaction(SIGXFSZ, &sizeLimit, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char byte;
  ssize_t got;
  do {
    got = read(go, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // No byte: the parent ended before it registered us.
  if (got != 1) _exit(127);
  execv(program, argv);
  const int reason = errno;
  (void)!write(failed, &reason, sizeof(reason));
  _exit(127);
}

}  // namespace

int runGuardedProcess(const std::string& program, const std::vector<std::string>& args,
                      std::string& error) {
  installHandlers();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int go[2];
  int failed[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (pipe2(failed, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    closeBoth(go);
    return -1;
  }
  // The child must not run our handler before it has reset it, and a signal
  // for this thread waits until the child is registered, so the handler finds
  // it (other threads may still take one: then the child ends with us).
  sigset_t jobSignals;
  sigset_t previous;
  sigemptyset(&jobSignals);
  for (int signal : kSignals) sigaddset(&jobSignals, signal);
  pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
  // The slot is taken before the fork, so that a signal handled on another
  // thread meanwhile waits for the pid and kills and reaps the child too.
  int slot = -1;
  for (int i = 0; i < kChildSlots && slot < 0; ++i) {
    pid_t expected = 0;
    if (children[i].compare_exchange_strong(expected, kForking)) slot = i;
  }
  if (isEnding()) {
    if (slot >= 0) children[slot].store(0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closeBoth(go);
    closeBoth(failed);
    PartialFile::waitForTheEnd();
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) execWhenRegistered(go[0], go[1], failed[1], parent, argv[0], argv.data());
  const int forkErrno = errno;
  // Here too, so the group exists whichever of the two runs first.
  if (pid > 0) setpgid(pid, pid);
  if (slot >= 0) children[slot].store(pid < 0 ? 0 : pid);
  close(go[0]);
  close(failed[1]);
  if (pid < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    error = std::strerror(forkErrno);
    close(go[1]);
    close(failed[0]);
    return -1;
  }

  // Unregistered once reaped below, whatever way this function returns.
  struct Unregister {
    int slot;
    ~Unregister() {
      if (slot >= 0) children[slot].store(0);
    }
  } unregister{slot};
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  int reason = 0;
  ssize_t got;
  do {
    got = read(failed[0], &reason, sizeof(reason));
  } while (got < 0 && errno == EINTR);
  close(failed[0]);

  // Whatever the tool left running in its group (a wrapper's children) goes
  // with it, killed while its pid still names the group (before the reap).
  siginfo_t info;
  int waited;
  do {
    waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  if (waited == 0) {
    kill(-pid, SIGKILL);
    // Ended: the handler has nothing more to kill, and must not kill the
    // pid once it is reaped below and free for another process.
    if (slot >= 0) children[slot].store(0);
    unregister.slot = -1;
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (waited == 0) waitForGroupGone(pid);
  // The ending killed it: the job ends now, without blaming the tool.
  if (isEnding()) PartialFile::waitForTheEnd();
  if (got == static_cast<ssize_t>(sizeof(reason))) {
    error = std::string("cannot run ") + program + ": " + std::strerror(reason);
    return -1;
  }
  if (reaped != pid || !WIFEXITED(status)) {
    error = program + " did not exit normally";
    if (reaped == pid && WIFSIGNALED(status)) {
      error += " (ended by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
    }
    return kEndedAbnormally;
  }
  return WEXITSTATUS(status);
}
