#pragma once
// Helpers shared by the halvo test suites: scratch folders, files, running the
// HalvoStitcher binary, and picking log lines out of captured output.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TestProcess.h"

namespace halvo_test {

// A fresh folder under the build tree, removed with its content at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    std::string pattern = std::string(HALVO_BINARY_DIR) + "/test-scratch-" + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) { return readWholeFile(path); }

// The names in any folder (without "." and ".."), sorted; none when it cannot
// be read.
inline std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> result;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    result.push_back(entry.path().filename().string());
  }
  std::sort(result.begin(), result.end());
  return result;
}

inline std::string stitcherBinary() { return std::string(HALVO_BIN_DIR) + "/HalvoStitcher"; }

// Runs a stitch job: `xml` written to <name>.xml in `dir`, the log to
// <name>.log, standard output and error to <name>.out.
inline ProcessResult runStitchJob(const ScratchDir& dir, const std::string& name,
                                  const std::string& xml) {
  const std::string file = dir.file(name + ".xml");
  writeFile(file, xml);
  return runProcess(stitcherBinary(), {"-w", "stitch", "-x", file, "-l", dir.file(name + ".log")},
                    dir.file(name + ".out"));
}

// The texts of the log lines of one level ("ERROR", "INFO", ...) in `output`,
// with the "[thread][LEVEL date time file:line]" prefix removed.
inline std::vector<std::string> logTexts(const std::string& output, const std::string& level) {
  std::vector<std::string> texts;
  std::istringstream lines(output);
  std::string line;
  const std::string head = "][" + level + " ";
  while (std::getline(lines, line)) {
    if (line.rfind("[0x", 0) != 0 || line.find(head) == std::string::npos) continue;
    const auto end = line.find(']', line.find(head) + 2);
    if (end == std::string::npos) continue;
    texts.push_back(line.substr(end + 1));
  }
  return texts;
}

// The lines of `output` that are not log lines.
inline std::vector<std::string> plainLines(const std::string& output) {
  std::vector<std::string> result;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[0x", 0) != 0) result.push_back(line);
  }
  return result;
}

}  // namespace halvo_test
