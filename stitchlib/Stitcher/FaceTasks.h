#pragma once
// One wave of the stereo alignment: a task per cube face.

#include <future>
#include <string>
#include <vector>

#include "llog.h"

namespace vlq {

// Starts task(f) for f = 0 .. count - 1 with std::async (face 0 first), then
// waits for them in face order and calls after(f) once task f has finished,
// so that what task f read can be freed there. An exception stays in its
// task: it is logged as an ERROR naming `step` and the face, the other tasks
// run on, and the result is false.
template <typename Task, typename After>
bool runFaceTasks(const char* step, int count, const Task& task, const After& after) {
  std::vector<std::future<std::string>> tasks;
  tasks.reserve(count > 0 ? count : 0);
  for (int f = 0; f < count; ++f) {
    tasks.push_back(std::async([&task, f]() -> std::string {
      try {
        task(f);
        return std::string();
      } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
      } catch (...) {
        return "failed with an unknown exception";
      }
    }));
  }
  bool succeeded = true;
  for (int f = 0; f < count; ++f) {
    const std::string failure = tasks[f].get();
    if (!failure.empty()) {
      LLOG(ERROR) << "align offset: " << step << " of face " << f << " " << failure;
      succeeded = false;
    }
    after(f);
  }
  return succeeded;
}

}  // namespace vlq
