#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <vector>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "TestProcess.h"
#include "llog.h"

namespace {

std::chrono::system_clock::time_point atMillis(int64_t millis) {
  // A fixed instant plus the given milliseconds; the prefix shows only the part
  // within the second, so the base must sit on a whole second.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000LL + millis));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LinePrefix, MillisecondsHaveNoLeadingZeros) {
  struct Case {
    int64_t millis;
    const char* expected;
  } cases[] = {{0, ".0 "}, {5, ".5 "}, {7, ".7 "}, {42, ".42 "}, {420, ".420 "}, {999, ".999 "}};
  for (const auto& c : cases) {
    std::string prefix = vlq::FormatLinePrefix(atMillis(c.millis), 0xabc, "INFO", "a/b.cpp", 12);
    EXPECT_NE(prefix.find(c.expected), std::string::npos) << c.millis << ": " << prefix;
  }
}

TEST(LinePrefix, LayoutAndBaseName) {
  const std::regex layout(R"(\[0x1f\]\[WARNING \d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3} (.*):77\])");
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"/src/x/stitching.cpp", "stitching.cpp"}, {"plain.cpp", "plain.cpp"}, {"dir/", ""}};
  for (const auto& c : cases) {
    std::string prefix = vlq::FormatLinePrefix(atMillis(1), 0x1f, "WARNING", c.path, 77);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, layout)) << prefix;
    EXPECT_EQ(m[1].str(), c.base);
  }
}

TEST(Configuration, LevelNamesAreCaseSensitive) {
  auto& config = vlq::Configuration::GetInstance();
  config.threshold = vlq::LLOG_LEVEL_VERBOSE;
  config.Configure(0, "info");
  EXPECT_EQ(config.threshold, vlq::LLOG_LEVEL_VERBOSE);
  config.Configure(0, "WARNING");
  EXPECT_EQ(config.threshold, vlq::LLOG_LEVEL_WARNING);

  testing::internal::CaptureStdout();
  LLOG(INFO) << "hidden";
  LLOG(ERROR) << "shown";
  std::string out = testing::internal::GetCapturedStdout();
  config.threshold = vlq::LLOG_LEVEL_VERBOSE;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("]shown\n"), std::string::npos);
}

TEST(Configuration, SkippedStatementDoesNotEvaluateItsOperands) {
  auto& config = vlq::Configuration::GetInstance();
  config.threshold = vlq::LLOG_LEVEL_ERROR;
  int evaluated = 0;
  LLOG(INFO) << ++evaluated;
  config.threshold = vlq::LLOG_LEVEL_VERBOSE;
  EXPECT_EQ(evaluated, 0);
}

// Nothing closes the process's log file but its exit, so the file is opened
// in a child process: the suite's own log stays on standard output alone.
TEST(LogFileDeathTest, AppendsAndKeepsEarlierContent) {
  std::string path = testing::TempDir() + "llog_append_" + std::to_string(getpid()) + ".log";
  {
    std::ofstream earlier(path);
    earlier << "earlier line\n";
  }
  EXPECT_EXIT(
      {
        if (!vlq::Configuration::GetInstance().Configure(1, path)) std::exit(3);
        LLOG(INFO) << "first\nsecond";
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::string text = readFile(path);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("]first\nsecond\n"), std::string::npos) << text;
  std::remove(path.c_str());
}

TEST(LogFile, UnopenableFileReportsOnStandardError) {
  testing::internal::CaptureStderr();
  bool opened = vlq::LLog::Instance().DupLogToFile("/nonexistent-dir/x/log.txt");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " open log file err........\n");
  EXPECT_FALSE(opened);
}

// A FIFO log whose reader falls behind stalls the loggers once, for
// kStallSeconds in all, however many threads log: the thread that gives the
// file up closes it before another can wait for it again. A reader that
// reads, however slowly, is not said to have stopped. Each row runs in a
// child process of its own (the log file stays open until the process ends),
// all rows at once.
//
// The stall is timed between two marks the child sees: every logger waiting
// in a log call at once (they can be so only while the file is full), and
// the file given up (its writing end closed: the reader's end hangs up). A row
// whose loggers were never all waiting has not met the fault and fails.
TEST(LogFileFifo, AReaderThatFallsBehindStallsTheLoggersOnce) {
  struct Row {
    std::string name;
    int bytesPerTick;  // read every 20 ms; 0: never, -1: all there is
    std::string warning;  // the start of the WARNING's text after the path; empty: none
  };
  const std::vector<Row> rows = {
      {"stops reading", 0, "took no log line for 5 s (its reader stopped reading: it read 0 of the "},
      {"reads slowly", 64, "kept the job waiting 5 s in all (its reader reads more slowly than the job logs: "},
      {"keeps up", -1, ""},
  };
  constexpr int kThreads = 8, kLines = 40;
  const std::string line(200, 'x');
  std::string pattern = testing::TempDir() + "llog-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  std::vector<pid_t> children;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string base = folder + "/row" + std::to_string(r);
    ASSERT_EQ(mkfifo((base + ".fifo").c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child > 0) {
      children.push_back(child);
      continue;
    }
    // The child: its reader, its loggers, its standard output in a file. On
    // one processor a logger woken as another releases the file takes the
    // processor from it at once: the moment a file given up too late is
    // written to again.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
    const int reader = open((base + ".fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (reader < 0 || out < 0 || dup2(out, 1) < 0) _exit(2);
    // The smallest pipe: a few lines fill it.
    fcntl(reader, F_SETPIPE_SZ, 4096);
    std::atomic<bool> done{false};
    std::string got;
    std::thread reading([&] {
      char buffer[65536];
      while (!done && rows[r].bytesPerTick != 0) {
        pollfd ready{reader, POLLIN, 0};
        poll(&ready, 1, 20);
        if (rows[r].bytesPerTick > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t want = rows[r].bytesPerTick > 0 ? static_cast<size_t>(rows[r].bytesPerTick) : sizeof(buffer);
        const ssize_t n = read(reader, buffer, want);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
      }
    });
    if (!vlq::LLog::Instance().DupLogToFile(base + ".fifo")) _exit(3);
    // The marks, as steady-clock times; 0 until seen.
    using Clock = std::chrono::steady_clock;
    const auto now = [] { return Clock::now().time_since_epoch().count(); };
    std::atomic<int> inside{0};  // loggers inside a log call
    std::atomic<Clock::rep> allWaiting{0}, givenUp{0};
    std::thread watching([&] {
      while (!done && givenUp == 0) {
        if (allWaiting == 0 && inside == kThreads) allWaiting = now();
        // No events asked for: poll wakes for the hang-up alone.
        pollfd ready{reader, 0, 0};
        if (poll(&ready, 1, 2) > 0 && (ready.revents & POLLHUP)) givenUp = now();
      }
    });
    const auto start = Clock::now();
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([&] {
        for (int i = 0; i < kLines; ++i) {
          ++inside;
          LLOG(INFO) << line;
          --inside;
        }
      });
    }
    for (std::thread& logger : loggers) logger.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    done = true;
    reading.join();
    watching.join();
    // What is left in the pipe, for the reader that keeps up.
    for (int quiet = 0; quiet < 10 && rows[r].bytesPerTick < 0;) {
      char buffer[65536];
      const ssize_t n = read(reader, buffer, sizeof(buffer));
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else {
        ++quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto sinceAllWaiting = [&](Clock::rep at) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(at - allWaiting)).count();
    };
    std::ofstream(base + ".ms") << took.count();
    // -1: a mark not seen (or the loggers not all waiting before the file was given up).
    std::ofstream(base + ".held") << (allWaiting != 0 && givenUp > allWaiting ? sinceAllWaiting(givenUp) : -1);
    std::ofstream(base + ".read") << got;
    _exit(0);
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    bool hung = false;
    EXPECT_EQ(halvo_test::waitWithDeadline(children[r], 60, hung), 0);
    EXPECT_FALSE(hung);
    const std::string base = folder + "/row" + std::to_string(r);
    const std::string out = readFile(base + ".out");
    const std::string read = readFile(base + ".read");
    size_t lines = 0, warnings = 0;
    std::istringstream text(out);
    for (std::string each; std::getline(text, each);) {
      if (each.find("]" + line) != std::string::npos) ++lines;
      if (each.find("][WARNING ") == std::string::npos) continue;
      ++warnings;
      const std::string head = "]the log file " + base + ".fifo " + rows[r].warning;
      EXPECT_NE(each.find(head), std::string::npos) << each;
      EXPECT_NE(each.find("; the rest of the log goes to standard output only"), std::string::npos) << each;
    }
    // Every line on standard output, whatever became of the file.
    EXPECT_EQ(lines, size_t(kThreads * kLines));
    EXPECT_EQ(warnings, rows[r].warning.empty() ? 0u : 1u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    const long ms = std::stol("0" + readFile(base + ".ms"));
    if (rows[r].warning.empty()) {
      EXPECT_EQ(read.size(), out.size()) << "the reader got every line";
    } else {
      EXPECT_GE(ms, vlq::LLog::kStallSeconds * 1000);
      // The waits add up to kStallSeconds once, from the moment every logger
      // waits for the file: not once per thread (twice that at least), nor
      // once per line.
      const std::string heldText = readFile(base + ".held");
      const long held = heldText.empty() ? -1 : std::stol(heldText);
      if (held < 0) {
        ADD_FAILURE() << "the loggers were never all waiting for the full file before it was given up";
      } else {
        EXPECT_LT(held, 2 * vlq::LLog::kStallSeconds * 1000);
      }
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(CheckDeathTest, FailedCheckExitsWithStatusOne) {
  vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_ERROR;
  EXPECT_EXIT(
      {
        vlq::log_to_stderr = true;
        int frames = 0;
        LLOG_CHECK(frames > 0) << "no frames";
      },
      testing::ExitedWithCode(1), R"(\]\[Check failed \(frames > 0\) .*llog_test\.cpp:[0-9]+\]no frames)");
  vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_VERBOSE;
}

TEST(LastWordsDeathTest, OnlyTheEndingThreadsErrorsAreWrittenAfterwards) {
  // The switch cannot be undone, so it is tried in a child process; the
  // child's lines go to standard error, where the death test reads them.
  EXPECT_EXIT(
      {
        vlq::log_to_stderr = true;
        auto onOtherThread = [](const char* error, const char* info) {
          std::thread([&] {
            LLOG(ERROR) << error;
            LLOG(INFO) << info;
          }).join();
        };
        onOtherThread("other error before", "other info before");
        vlq::KeepErrorsOfThisThreadOnly();
        LLOG(ERROR) << "the last word";
        onOtherThread("other error after", "other info after");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "other error before\n.*other info before\n.*the last word\n[^\n]*other info after\n$");
}

// A step that failed asks whether a stage already said why: the program's own
// ERRORs count, FFmpeg's passed-on lines and lower levels do not.
TEST(Configuration, ErrorLinesWrittenCountsTheProgramsOwnErrors) {
  struct Line {
    std::function<void()> write;
    uint64_t counted;
  };
  const std::vector<Line> lines = {
      {[] { LLOG(ERROR) << "damaged clip a.mp4"; }, 1},
      {[] { LLOG(ERROR) << "FFmpeg Log:moov atom not found"; }, 0},
      {[] { LLOG(WARNING) << "video group 0 failed"; }, 0},
      {[] { LLOG(INFO) << "FFmpeg Log: not an error"; }, 0},
      // Only a text that starts with FFmpeg's mark is FFmpeg's.
      {[] { LLOG(ERROR) << "a clip named FFmpeg Log:x.mp4"; }, 1},
  };
  testing::internal::CaptureStdout();
  for (const Line& line : lines) {
    const uint64_t before = vlq::ErrorLinesWritten();
    line.write();
    EXPECT_EQ(vlq::ErrorLinesWritten() - before, line.counted);
  }
  testing::internal::GetCapturedStdout();
}

TEST(Timer, ReportsWholeMilliseconds) {
  testing::internal::CaptureStdout();
  {
    vlq::PerformanceTrackingObj timer("quick");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("llog.h:"), std::string::npos) << out;
  // A whole number of milliseconds, at least the 3 slept (no upper bound:
  // a loaded machine may take longer).
  std::smatch found;
  ASSERT_TRUE(std::regex_search(out, found, std::regex(R"(\]\[quick\] in \[([0-9]+) ms\]\n)"))) << out;
  EXPECT_GE(std::stoi(found[1]), 3) << out;
}

}  // namespace
