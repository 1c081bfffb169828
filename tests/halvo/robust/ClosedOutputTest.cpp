// The host stops reading the job's standard output (it crashed, or closed its
// end) while the job runs: the job ends as on SIGTERM, by the signal that
// says so (SIGPIPE), with nothing it made left beside dst, group files and
// join included, whatever the host's own SIGPIPE setting was.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

// Starts the program with standard output and error on a pipe, reads until
// `trigger` shows, closes the pipe and waits. Returns the status as a shell
// gives it (128 + signal), with what was read before the close in `heard`.
int runAndStopReading(const std::vector<std::string>& args, const std::string& trigger, bool ignorePipe,
                      std::string& heard) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  const std::string program = halvo_test::stitcherBinary();
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  // A host that ignores SIGPIPE hands that on to the programs it starts.
  struct sigaction previous;
  struct sigaction ignore = {};
  ignore.sa_handler = ignorePipe ? SIG_IGN : SIG_DFL;
  sigaction(SIGPIPE, &ignore, &previous);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t got;
  while (heard.find(trigger) == std::string::npos && (got = read(ends[0], buffer, sizeof(buffer))) > 0) {
    heard.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  bool hung = false;
  return halvo_test::waitWithDeadline(pid, 120, hung);
}

TEST(ClosedOutput, AJobWhoseOutputIsClosedEndsByTheSignalAndLeavesNothing) {
  struct Case {
    std::string name;
    int groups;
    bool ignorePipe;
  };
  const std::vector<Case> cases = {
      {"three groups", 3, false},
      {"three groups, SIGPIPE ignored by the host", 3, true},
      {"one group", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("closed-output");
    fs::create_directory(dir.file("out"));
    // 60 frames a group: the job still has lines to write when the pipe closes.
    video_test::VideoJob job = video_test::threeLensJobOn(video_test::clipFolder(60), dir.file("out/pano.mp4"));
    job.width = 128;
    job.height = 64;
    job.groups = c.groups;
    halvo_test::writeFile(dir.file("job.xml"), job.xml());

    std::string heard;
    // The first progress line comes when the first group's pipe starts: every
    // group file is made by then.
    const int status = runAndStopReading({"-w", "stitch", "-x", dir.file("job.xml"), "-l", dir.file("job.log")},
                                         "progress ", c.ignorePipe, heard);
    EXPECT_EQ(status, 128 + SIGPIPE) << heard << halvo_test::readFile(dir.file("job.log"));
    EXPECT_NE(heard.find("progress "), std::string::npos) << heard;
    EXPECT_EQ(halvo_test::listFolder(dir.file("out")), std::vector<std::string>{})
        << halvo_test::readFile(dir.file("job.log"));
  }
}

}  // namespace
