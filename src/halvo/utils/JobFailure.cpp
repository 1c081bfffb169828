#include "utils/JobFailure.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "OutOfMemory.h"
#include "llog.h"
#include "utils/JobEnding.h"

namespace job_failure {
namespace {

std::mutex making_mutex;
std::string making_what;  // guarded by making_mutex
// Memory set aside for the last words: a limit (address space, data segment)
// is usually what ran out, and writing the ERROR allocates.
void* reserve = nullptr;
constexpr size_t kReserve = 4 << 20;
// Set by the first allocation that failed: a noexcept function that allocates
// (std::deque's constructor) ends the process with no exception to look at.
std::atomic<bool> allocationFailed{false};

void onAllocationFailure() {
  allocationFailed = true;
  throw std::bad_alloc();
}

// glibc loads its own link to the unwinder the first time an exception
// passes through one of its frames (std::call_once is pthread_once). Should
// that first time come when memory has run out, the load fails and glibc
// aborts the process with "libgcc_s.so.1 must be installed", leaving files
// behind. One exception through std::call_once now loads it for good.
void loadUnwinderNow() {
  std::once_flag first;
  try {
    std::call_once(first, [] { throw 0; });
  } catch (int) {
  }
}

// Whether the ERROR that ends the job has been said (by sayEnd or the
// terminate handler).
std::atomic<bool> endSaid{false};

// True for the first caller only, whose thread then keeps the last word.
bool claimEnd() {
  if (endSaid.exchange(true)) return false;
  vlq::KeepErrorsOfThisThreadOnly();
  return true;
}

std::string making() {
  std::lock_guard<std::mutex> lock(making_mutex);
  return making_what;
}

[[noreturn]] void onTerminate() {
  // Two threads may fail at once: the first ends the job, the others wait.
  // A failure inside these last words ends it at once.
  static std::mutex ending;
  static thread_local bool here = false;
  if (here) _exit(255);
  here = true;
  ending.lock();
  std::free(reserve);
  reserve = nullptr;
  const std::exception_ptr error = std::current_exception();
  // Before the files go: a thread whose tool or file disappears under it
  // would otherwise blame them in ERRORs of its own.
  const bool first = claimEnd();
  // Files first: whatever else goes wrong now, none of them stays.
  job_ending::removeAllNow();
  try {
    if (!first) {
      // The job's end was said already; this is one more thread failing.
    } else if (error) {
      LLOG(ERROR) << describe(error, making());
    } else if (allocationFailed) {
      LLOG(ERROR) << "out of memory while making " << making();
    } else {
      LLOG(ERROR) << "internal error while making " << making();
    }
  } catch (...) {
    static const char kLine[] = "ERROR out of memory while writing the job's last ERROR\n";
    (void)!write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
  }
  // A stage may have made a file while the line was written.
  job_ending::removeAllNow();
  // Neither an exception nor memory: a fault of the program, the usual abort.
  if (!error && !allocationFailed) std::abort();
  _exit(255);
}

[[noreturn]] void onStartupFailure() {
  bool memory = false;
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::bad_alloc&) {
    memory = true;
  } catch (...) {
  }
  // Nothing of the program's runs yet, its log included.
  if (!memory) std::abort();
  static const char kLine[] = "ERROR out of memory while the program's libraries start\n";
  (void)!write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
  _exit(255);
}

}  // namespace

void installForStartup() { std::set_terminate(onStartupFailure); }

void install(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(making_mutex);
    making_what = what;
  }
  // A job that starts has said nothing yet (tests run several in a process).
  endSaid = false;
  vlq::KeepErrorsOfEveryThread();
  static std::once_flag once;
  std::call_once(once, [] {
    // Address space, not pages: the limits count the former.
    reserve = std::malloc(kReserve);
    std::set_new_handler(onAllocationFailure);
    std::set_terminate(onTerminate);
    loadUnwinderNow();
  });
}

void sayEnd(const std::string& line) {
  if (claimEnd()) LLOG(ERROR) << line;
}

bool outOfMemory(const std::exception_ptr& error) { return vlq::outOfMemory(error); }

std::string describe(const std::exception_ptr& error, const std::string& what) {
  if (outOfMemory(error)) return "out of memory while making " + what + vlq::outOfMemoryDetail(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what()) + " while making " + what;
  } catch (...) {
  }
  return "unknown error while making " + what;
}

}  // namespace job_failure
