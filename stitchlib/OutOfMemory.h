#pragma once
// Whether an exception says that memory ran out, in any of the forms the
// libraries give it: std::bad_alloc; a thread that cannot start
// (std::system_error EAGAIN, ENOMEM); OpenCV's out-of-memory error, or its
// thread pool's failed pthread_create. Code that turns other exceptions into a
// failed result throws these on, so that the job reports memory, once.

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>

namespace vlq {

// Memory that ran out for something the job can name (a photo too large for
// the memory left): what() says for what, e.g. "for the 419430400 bytes of
// huge.jpg", and the job's one ERROR adds it.
class OutOfMemoryFor : public std::bad_alloc {
 public:
  explicit OutOfMemoryFor(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

inline bool outOfMemory(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem || e.err.find("pthread_create has failed") != std::string::npos;
  } catch (const std::exception& e) {
    // OpenCV's thread pool throws a plain std::runtime_error too.
    return std::string(e.what()).find("pthread_create has failed") != std::string::npos;
  } catch (...) {
  }
  return false;
}

// The exception being handled.
inline bool outOfMemory() { return outOfMemory(std::current_exception()); }

// ": <what>" for an OutOfMemoryFor, else empty: the end of the job's ERROR.
inline std::string outOfMemoryDetail(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const OutOfMemoryFor& e) {
    return std::string(": ") + e.what();
  } catch (...) {
  }
  return "";
}

}  // namespace vlq
