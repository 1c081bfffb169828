#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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
