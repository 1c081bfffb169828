/*
 * Prepares a blender's output image and runs the two eyes of a stereo panorama in parallel, each
 * thread writing only its own result and exception slot, which are read after both joins.
 */
#include "SeamlessBlender/StereoOutput.h"

#include <exception>
#include <thread>

#include "OutOfMemory.h"
#include "llog.h"

namespace vlq::stereo_output {

bool holdsImage(cv::InputOutputArray output, int width, int height, int type) {
  return !output.empty() && output.total() != 0 && output.cols() == width &&
         output.rows() == height && output.type() == type;
}

void createZero(cv::InputOutputArray output, int width, int height, int type) {
  // Released first so that create allocates a new buffer instead of reusing a matching one that
  // another header may share.
  output.release();
  output.create(height, width, type);
  output.setTo(cv::Scalar::all(0));
}

bool runEyes(const std::function<bool(int)>& eye, const char* who) {
  bool results[2] = {false, false};
  // Memory that ran out is the job's, not the eye's: the caller reports it.
  std::exception_ptr memory[2];
  auto run = [&](int e) {
    try {
      results[e] = eye(e);
    } catch (const std::exception& ex) {
      if (outOfMemory()) {
        memory[e] = std::current_exception();
        return;
      }
      LLOG(ERROR) << who << ": eye " << e << " failed: " << ex.what();
      results[e] = false;
    } catch (...) {
      LLOG(ERROR) << who << ": eye " << e << " failed with an unknown exception";
      results[e] = false;
    }
  };
  std::thread first(run, 0);
  std::thread second;
  try {
    second = std::thread(run, 1);
  } catch (...) {
    // Destroying a joinable std::thread terminates the program, and eye 0 still uses this frame's
    // locals, so it must finish first.
    first.join();
    throw;
  }
  first.join();
  second.join();
  for (const std::exception_ptr& error : memory) {
    if (error) std::rethrow_exception(error);
  }
  return results[0] && results[1];
}

}  // namespace vlq::stereo_output
