#include "utils/PartialFile.h"

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The handler may only touch lock-free atomics and fixed storage.
constexpr int kPathSlots = 16;
constexpr int kChildSlots = 8;
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct PathSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
PathSlot paths[kPathSlots];
std::atomic<pid_t> children[kChildSlots];
std::atomic<unsigned> serials{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler needs lock-free slots");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal) {
  const int savedErrno = errno;
  for (auto& child : children) {
    const pid_t pid = child.load();
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  for (auto& slot : paths) {
    if (slot.state.load() == kReady) unlink(slot.path);
  }
  errno = savedErrno;
  // SA_RESETHAND restored the default action; the signal stays blocked until
  // the handler returns and then ends the process with its usual status.
  raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : kSignals) {
      struct sigaction previous;
      if (sigaction(signal, nullptr, &previous) != 0) continue;
      // A signal the caller chose to ignore (nohup) stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action;
      std::memset(&action, 0, sizeof(action));
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      for (int other : kSignals) sigaddset(&action.sa_mask, other);
      action.sa_flags = SA_RESETHAND;
      sigaction(signal, &action, nullptr);
    }
  });
}

int claimPath(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kPathSlots; ++i) {
    int expected = kFree;
    if (paths[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(paths[i].path, path.c_str(), path.size() + 1);
      paths[i].state.store(kReady);
      return i;
    }
  }
  return -1;
}

void releasePath(int slot) {
  if (slot < 0) return;
  paths[slot].state.store(kFilling);
  paths[slot].path[0] = '\0';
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
  temp = temporaryName(dst, serials.fetch_add(1));
  slot = claimPath(temp);
}

PartialFile::~PartialFile() {
  if (!done) unlink(temp.c_str());
  releasePath(slot);
}

bool PartialFile::commit(std::string& error) {
  done = true;
  if (std::rename(temp.c_str(), destination.c_str()) != 0) {
    error = std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

ChildGuard::ChildGuard(pid_t pid) {
  installHandlers();
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (children[i].compare_exchange_strong(expected, pid)) {
      slot = i;
      return;
    }
  }
}

ChildGuard::~ChildGuard() {
  if (slot >= 0) children[slot].store(0);
}
