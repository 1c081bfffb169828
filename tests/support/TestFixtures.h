#pragma once
// Test data shared by every test process of one build folder: made by the
// first test that needs it, kept in the build's fixture folder, and found there
// by every later test (ctest starts each test in a process of its own, so data
// made in a process or a test suite's set-up is otherwise made again for every
// test). For data a build tool can make, halvo_test_fixture in
// cmake/HalvoTargets.cmake makes it at build time instead.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace halvo_test {

// A fixture name that changes whenever the arguments that make it change:
// "<stem>-<hash of args><extension>", e.g. "clips/h264_aac-1f2e3d4c.mp4".
inline std::string fixtureName(const std::string& stem, const std::vector<std::string>& args,
                               const std::string& extension) {
  std::string joined;
  for (const auto& arg : args) joined += arg + '\x1f';
  // FNV-1a: the same in every process and every build, unlike std::hash.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : joined) hash = (hash ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return stem + "-" + text + extension;
}

// The path of the shared fixture `name` (relative to the build's fixture
// folder), made by `make(path)` when it does not exist yet; "" when `make`
// fails. `make` writes a temporary path (a file or a folder) with the same
// file name ending (tools choose formats by it); the result is renamed into
// place, so tests running at the same time never see a half-made one. The name must change whenever what
// `make` produces changes (see fixtureName).
inline std::string sharedFixture(const std::string& name,
                                 const std::function<bool(const std::string& path)>& make) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(HALVO_FIXTURES_DIR) / name;
  std::error_code error;
  if (fs::exists(path, error)) return path.string();
  fs::create_directories(path.parent_path(), error);
  const fs::path temp =
      path.parent_path() / (".making-" + std::to_string(getpid()) + "-" + path.filename().string());
  if (!make(temp.string())) {
    fs::remove_all(temp, error);
    return "";
  }
  fs::rename(temp, path, error);
  if (error) {
    // A folder cannot replace one that another test process put in place
    // meanwhile: theirs is as good as ours.
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return fs::exists(path, ignored) ? path.string() : "";
  }
  return path.string();
}

}  // namespace halvo_test
