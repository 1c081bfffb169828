#pragma once
// Running programs from tests: the one way every suite starts a tool or the
// program under test. Always an argument vector, never a shell, standard input
// closed unless the test hands one over. Every suite has this folder on its
// include path.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvo_test {

struct ProcessResult {
  int exitStatus = -1;  // 0..255, or -1 when the process did not exit normally
  std::string output;   // standard output (and standard error unless kept apart)
  std::string error;    // standard error, when an error file was given
};

// Where a started program's standard output and error go. Empty `output`
// leaves both streams as the test's own; with `output` and no `error` both go
// into `output`; with both, they are kept apart. `input` may be the read end
// of an InputPipe.
struct Redirect {
  std::string output;
  std::string error;
  int input = -1;  // a descriptor the program reads as standard input; -1: none
};

// Starts `program` (a path, or a name looked up on PATH) with `args` without
// waiting for it. Returns its pid, or -1 when it could not be started.
inline pid_t startProcess(const std::string& program, const std::vector<std::string>& args,
                          const Redirect& redirect = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (redirect.input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, redirect.input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!redirect.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, redirect.output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (redirect.error.empty()) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, redirect.error.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  }
  pid_t pid;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// A pipe for a started program's standard input: give `readEnd()` as
// Redirect::input, call closeReadEnd() once the program runs, write to
// `writeEnd()`. Both ends are closed on destruction, so the child never keeps
// the pipe open by inheriting the write end (the pipe is close-on-exec).
class InputPipe {
 public:
  InputPipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~InputPipe() {
    closeReadEnd();
    if (ends_[1] >= 0) close(ends_[1]);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  bool ok() const { return ends_[0] >= 0 && ends_[1] >= 0; }
  int readEnd() const { return ends_[0]; }
  int writeEnd() const { return ends_[1]; }
  void closeReadEnd() {
    if (ends_[0] >= 0) close(ends_[0]);
    ends_[0] = -1;
  }
  // Writes all of `text`; false when the pipe refuses it.
  bool write(const std::string& text) {
    return ::write(ends_[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  int ends_[2];
};

// Waits for a started process; one still running after `seconds` is killed
// and `hung` set. Returns the exit status (0..255), or 128 + the number of the
// signal that ended it, as a shell reports it.
inline int waitWithDeadline(pid_t pid, int seconds, bool& hung) {
  hung = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `program` (a path, or a name looked up on PATH) with `args` and
// waits for it. Returns its exit status (0..255), -1 when it did not exit
// normally (a signal), or -2 when it could not be started.
inline int spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                        const Redirect& redirect = {}) {
  const pid_t pid = startProcess(program, args, redirect);
  if (pid < 0) return -2;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pre-Redirect form: `outputFile` takes standard output and error together.
inline int spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                        const std::string& outputFile) {
  return spawnAndWait(program, args, Redirect{outputFile, ""});
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` and collects what it writes; the files hold the streams
// while it runs. Throws when the program cannot be started.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& outputFile, const std::string& errorFile = "") {
  const int status = spawnAndWait(program, args, Redirect{outputFile, errorFile});
  if (status == -2) throw std::runtime_error("cannot start " + program);
  ProcessResult result;
  result.exitStatus = status;
  result.output = readWholeFile(outputFile);
  if (!errorFile.empty()) result.error = readWholeFile(errorFile);
  return result;
}

// Runs a tool with the test's own standard streams; true when it exits with 0.
inline bool runTool(const std::string& tool, const std::vector<std::string>& args) {
  return spawnAndWait(tool, args) == 0;
}

// Runs a tool with its output thrown away; true when it exits with 0.
inline bool runToolQuietly(const std::string& tool, const std::vector<std::string>& args) {
  return spawnAndWait(tool, args, Redirect{"/dev/null", ""}) == 0;
}

}  // namespace halvo_test
