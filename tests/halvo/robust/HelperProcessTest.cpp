// The helper-process runner: status and words, and its end with the job's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"
#include "utils/HelperProcess.h"
#include "utils/PartialFile.h"

namespace {

// Status, refusal and arguments passed word for word (no shell between).
TEST(GuardedProcess, ReturnsTheStatusAndPassesWordsAsTheyAre) {
  halvo_test::ScratchDir dir("guarded");
  std::string error;
  EXPECT_EQ(runGuardedProcess("/bin/sh", {"-c", "exit 3"}, error), 3);
  EXPECT_EQ(runGuardedProcess("/bin/true", {}, error), 0);
  EXPECT_EQ(runGuardedProcess(dir.file("absent"), {}, error), -1);
  EXPECT_NE(error.find("absent"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  const std::string out = dir.file("words");
  const std::string word = "a b;$(touch " + dir.file("injected") + ")";
  ASSERT_EQ(runGuardedProcess("/bin/sh", {"-c", "printf %s \"$1\" > \"$2\"", "sh", word, out},
                              error),
            0)
      << error;
  EXPECT_EQ(halvo_test::readFile(out), word);
  EXPECT_NE(access(dir.file("injected").c_str(), F_OK), 0);
}

// A signal that ends the job while the helper runs kills and reaps the helper
// and removes the temporary file; the job ends by that signal.
TEST(GuardedProcess, ASignalStopsTheHelperAndRemovesTheFile) {
  halvo_test::ScratchDir dir("guarded_signal");
  const std::string dst = dir.file("pano.jpg");
  const std::string helperPid = dir.file("helper.pid");
  const pid_t job = fork();
  ASSERT_GE(job, 0);
  if (job == 0) {
    PartialFile file(dst);
    std::ofstream(file.path()) << "unfinished";
    std::string error;
    runGuardedProcess("/bin/sh", {"-c", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30",
                                  "sh", helperPid},
                      error);
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access(helperPid.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string pidText = halvo_test::readFile(helperPid);
  ASSERT_FALSE(pidText.empty());
  const pid_t helper = std::stoi(pidText);
  kill(job, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(job, &status, 0), job);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Reaped by the job before it ended: the pid no longer exists.
  EXPECT_NE(kill(helper, 0), 0);
  EXPECT_EQ(halvo_test::listFolder(dir.file("")), std::vector<std::string>{"helper.pid"});
}

}  // namespace
