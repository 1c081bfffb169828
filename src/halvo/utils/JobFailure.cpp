#include "utils/JobFailure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <system_error>

#include "llog.h"
#include "utils/PartialFile.h"

namespace job_failure {
namespace {

std::mutex making_mutex;
std::string making_what;  // guarded by making_mutex
// Memory set aside for the last words: the address space is usually what ran
// out, and writing the ERROR allocates.
void* reserve = nullptr;
constexpr size_t kReserve = 4 << 20;

std::string making() {
  std::lock_guard<std::mutex> lock(making_mutex);
  return making_what;
}

[[noreturn]] void onTerminate() {
  // Two threads may fail at once: the first ends the job, the others wait.
  static std::mutex ending;
  ending.lock();
  std::free(reserve);
  reserve = nullptr;
  const std::exception_ptr error = std::current_exception();
  // Files first: whatever else goes wrong now, none of them stays.
  PartialFile::removeAllNow();
  try {
    if (error) {
      LLOG(ERROR) << describe(error, making());
    } else {
      LLOG(ERROR) << "internal error while making " << making();
    }
  } catch (...) {
    static const char kLine[] = "ERROR out of memory while writing the job's last ERROR\n";
    (void)!write(STDOUT_FILENO, kLine, sizeof(kLine) - 1);
  }
  // A stage may have made a file while the line was written.
  PartialFile::removeAllNow();
  // Not an exception: a fault of the program, the usual abort.
  if (!error) std::abort();
  _exit(255);
}

}  // namespace

void install(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(making_mutex);
    making_what = what;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    // Address space, not pages: a limit on the former is what runs out.
    reserve = std::malloc(kReserve);
    std::set_terminate(onTerminate);
  });
}

bool outOfMemory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    // std::thread reports a thread it cannot start as EAGAIN.
    return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
  } catch (const cv::Exception& e) {
    // Its thread pool reports a thread it cannot start with its own text.
    return e.code == cv::Error::StsNoMem || e.err.find("pthread_create has failed") != std::string::npos;
  } catch (...) {
  }
  return false;
}

std::string describe(const std::exception_ptr& error, const std::string& what) {
  if (outOfMemory(error)) return "out of memory while making " + what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what()) + " while making " + what;
  } catch (...) {
  }
  return "unknown error while making " + what;
}

}  // namespace job_failure
