#pragma once
// Helpers shared by the halvo test suites: scratch folders, files, running the
// HalvoStitcher binary, and picking log lines out of captured output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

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
    // Only our own folder, removed through an argument vector, not a shell.
    pid_t pid;
    const char* argv[] = {"rm", "-rf", "--", path_.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status;
      waitpid(pid, &status, 0);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessResult {
  int exitStatus = -1;  // 0..255, or -1 when the process did not exit normally
  std::string output;   // standard output and standard error together
};

// Starts `program` (looked up on PATH) with `args`, no shell, standard input
// closed; with an `outputFile`, standard output and error go there. Returns the
// exit status (0..255), -1 when the process did not exit normally, or -2 when
// it could not be started.
// The argument vector for posix_spawn: program, args, a final null; it points
// into the strings, which must outlive it.
inline std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

inline int spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                        const std::string& outputFile) {
  std::vector<char*> argv = argumentVector(program, args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `program` and collects what it writes; `outputFile` holds the output
// while it runs.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& outputFile) {
  const int status = spawnAndWait(program, args, outputFile);
  if (status == -2) throw std::runtime_error("cannot start " + program);
  ProcessResult result;
  result.exitStatus = status;
  result.output = readFile(outputFile);
  return result;
}

// Runs a tool; true when it exits with status 0.
inline bool runTool(const std::string& tool, const std::vector<std::string>& args) {
  return spawnAndWait(tool, args, "") == 0;
}

inline std::string stitcherBinary() { return std::string(HALVO_BIN_DIR) + "/HalvoStitcher"; }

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
