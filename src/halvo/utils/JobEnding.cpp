#include "utils/JobEnding.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace job_ending {

namespace {

std::atomic<bool> armed{false};

// The handler may only touch lock-free atomics and fixed storage.
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct PathSlot {
  std::atomic<int> state{kFree};
  int folder = -1;
  char name[PATH_MAX];
};
PathSlot paths[kMaxFiles];
// A child's pid, or kForking from just before its fork until its pid is known.
std::atomic<pid_t> children[kMaxHelpers];
constexpr pid_t kForking = -1;

// How the job ends is decided once, by whichever comes first: a signal (or a
// failure) that ends it, or its destination being put in place, after which
// a signal is ignored. The signal that started the ending is kept with it (0
// for a failure): a later one, however close, does not change the status.
// The low bits count the file steps in flight: the ending waits for them.
constexpr unsigned kEnding = 1u << 31;
constexpr unsigned kCompleting = 1u << 30;
constexpr unsigned kSignalShift = 24;
constexpr unsigned kSignalMask = 0x3fu << kSignalShift;
constexpr unsigned kStepMask = (1u << kSignalShift) - 1;
std::atomic<unsigned> jobState{0};
static_assert(NSIG <= 65, "a signal's number must fit beside the ending");

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs lock-free slots");
static_assert(std::atomic<unsigned>::is_always_lock_free, "the signal handler needs a lock-free state");

enum class Start { kFirst, kAlready, kCompleted };

// Sets the ending by `signal` unless the destination is being completed.
Start startEnding(int signal) {
  const unsigned ending = kEnding | (static_cast<unsigned>(signal) << kSignalShift);
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return Start::kAlready;
    if (state & kCompleting) return Start::kCompleted;
    if (jobState.compare_exchange_weak(state, state | ending)) return Start::kFirst;
  }
}

// The signal that started the ending; 0 when a failure did.
int endingSignal() { return static_cast<int>((jobState.load() & kSignalMask) >> kSignalShift); }

bool claimCompletion() {
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return false;
    if (jobState.compare_exchange_weak(state, state | kCompleting)) return true;
  }
}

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
  switch (startEnding(signal)) {
    case Start::kCompleted:
      // The destination is being put in place: the job ends as a success.
      errno = savedErrno;
      return;
    case Start::kAlready:
      // Another thread is ending the job (by its signal or a failure); this
      // one may hold a lock that ending needs (the log's, for a SIGPIPE
      // taken while writing), so it ends the job too: the removal is safe
      // to run twice at once. Whichever thread ends the process, it ends by
      // the first signal.
    case Start::kFirst:
      break;
  }
  removeRegistered();
  const int first = endingSignal();
  const int ending = first != 0 ? first : signal;
  // The signal stays blocked until the handler returns (the handler blocks
  // the job's signals) and then ends the process with its usual status.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof(fallback));
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(ending, &fallback, nullptr);
  errno = savedErrno;
  raise(ending);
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

}  // namespace

void arm() { armed = true; }

void destinationCompleting() {
  if (!armed) return;
  // A signal that came first ends the job: nothing is put in place.
  if (!claimCompletion()) waitForTheEnd();
  // Ignored rather than blocked: any thread of the job may take a signal.
  // A closed standard output then only fails the last lines' writes.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal, &ignore, nullptr);
  }
}

void watchSignals() { installHandlers(); }

void removeAllNow() {
  jobState.fetch_or(kEnding);
  removeRegistered();
}

bool isEnding() { return (jobState.load() & kEnding) != 0; }

void waitForTheEnd() { waitForever(); }

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

bool beginFileStep() {
  unsigned state = jobState.load();
  while (true) {
    if (state & kEnding) return false;
    if (jobState.compare_exchange_weak(state, state + 1)) return true;
  }
}

void endFileStep() { jobState.fetch_sub(1); }

int registerFile(int folder, const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxFiles; ++i) {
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

void releaseFile(int slot) {
  if (slot < 0) return;
  paths[slot].state.store(kFilling);
  paths[slot].name[0] = '\0';
  paths[slot].folder = -1;
  paths[slot].state.store(kFree);
}

int reserveHelper() {
  for (int i = 0; i < kMaxHelpers; ++i) {
    pid_t expected = 0;
    if (children[i].compare_exchange_strong(expected, kForking)) return i;
  }
  return -1;
}

void setHelper(int slot, pid_t pid) {
  if (slot >= 0) children[slot].store(pid);
}

void releaseHelper(int slot) {
  if (slot >= 0) children[slot].store(0);
}

void waitForGroupGone(pid_t pid) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (kill(-pid, 0) == 0 && elapsedMs(start) < kGroupWaitMs) sleepMs(1);
}

}  // namespace job_ending
