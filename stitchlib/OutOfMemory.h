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

}  // namespace vlq
