/*
 * Checks how FFmpeg's messages and error codes reach the program's own log and strings. InitFFmpeg
 * installs a callback that puts a prefix before each message, drops those below warning level and
 * cuts long ones. The tests send lines through av_log and look for them in a LogCapture, so
 * InitFFmpeg has to run first in each of them.
 */
#include "av_toolbox/ffmpeg_util.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "test_clips.h"

namespace vlq {
namespace {

using test::LogCapture;

TEST(InitFFmpegTest, RunsOnceAndInstallsTheLogBridge) {
  // Called before the capture starts, because an earlier test in the same process may or may not
  // have done the one real initialisation.
  InitFFmpeg();
  {
    LogCapture log;
    InitFFmpeg();
    InitFFmpeg();
    EXPECT_EQ(log.Count("ffmpeg init"), 0);
  }
  LogCapture log;
  av_log(nullptr, AV_LOG_ERROR, "bridge check %d\n", 7);
  EXPECT_EQ(log.Count("FFmpeg Log:bridge check 7"), 1);
}

struct BridgeCase {
  int ffmpeg_level;
  const char* our_level;  // nullptr: dropped
};

TEST(FFmpegLogCallbackTest, KeepsOnlyWarningsAndErrors) {
  InitFFmpeg();
  // FATAL and PANIC have no level of their own on our side and arrive as ERROR.
  const BridgeCase cases[] = {
      {AV_LOG_TRACE, nullptr},        {AV_LOG_DEBUG, nullptr},       {AV_LOG_VERBOSE, nullptr},
      {AV_LOG_INFO, nullptr},         {AV_LOG_WARNING, "[WARNING "}, {AV_LOG_ERROR, "[ERROR "},
      {AV_LOG_FATAL, "[ERROR "},      {AV_LOG_PANIC, "[ERROR "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    av_log(nullptr, c.ffmpeg_level, "level probe\n");
    const std::string& text = log.Text();
    if (c.our_level == nullptr) {
      EXPECT_EQ(text.find("level probe"), std::string::npos) << "FFmpeg level " << c.ffmpeg_level;
    } else {
      EXPECT_EQ(log.Count("FFmpeg Log:level probe\n"), 1) << "FFmpeg level " << c.ffmpeg_level;
      EXPECT_NE(text.find(c.our_level), std::string::npos) << text;
    }
  }
}

TEST(FFmpegLogCallbackTest, CutsLongMessagesToTheBuffer) {
  InitFFmpeg();
  const std::string long_text(3000, 'x');
  LogCapture log;
  av_log(nullptr, AV_LOG_ERROR, "%s", long_text.c_str());
  const std::string& text = log.Text();
  const auto at = text.find("FFmpeg Log:");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "FFmpeg Log:". The text sent has no newline, so the one that ends the
  // message here comes from the logging side.
  const std::string message = text.substr(at + 11, text.find('\n', at) - at - 11);
  // Of 3000 characters 1023 are left, a 1024-byte buffer less its terminating zero.
  EXPECT_EQ(message, std::string(1023, 'x'));
}

// The text lives in a 64-byte buffer (63 characters at most): FFmpeg's longest
// text, 60 characters, and an unknown code's generic text come back whole.
TEST(FFmpegErrorToStringTest, GivesFFmpegsWholeText) {
  EXPECT_EQ(FFmpegErrorToString(AVERROR_EOF), "End of file");
  EXPECT_EQ(FFmpegErrorToString(AVERROR(EAGAIN)), "Resource temporarily unavailable");
  EXPECT_EQ(FFmpegErrorToString(AVERROR_HTTP_OTHER_4XX),
            "Server returned 4XX Client Error, but not one of 40{0,1,3,4}");
  EXPECT_EQ(FFmpegErrorToString(-123456), "Error number -123456 occurred");
}

}  // namespace
}  // namespace vlq
