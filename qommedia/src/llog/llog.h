#pragma once
// Process-wide logging: one line per message to standard output (and, when a
// log file is open, appended to it), a check form that ends the process, and a
// scope timer.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

namespace vlq {

enum LogLevel : int32_t {
  LLOG_LEVEL_VERBOSE = 0,
  LLOG_LEVEL_INFO = 1,
  LLOG_LEVEL_WARNING = 2,
  LLOG_LEVEL_ERROR = 3,
};

// When true, lines go to standard error instead of standard output.
extern bool log_to_stderr;

class Configuration {
 public:
  static Configuration& GetInstance();
  // Mode 0: a level name ("VERBOSE", "INFO", "WARNING", "ERROR"); mode 1: a
  // log file path. Returns true when the setting took effect.
  bool Configure(int32_t mode, const std::string& value);

  int32_t threshold = LLOG_LEVEL_VERBOSE;
};

class LLog {
 public:
  static LLog& Instance();
  ~LLog();
  // Opens the file for appending; false (and a note on standard error, errno
  // kept from the open) when it cannot be opened, after which logging goes to
  // standard output alone.
  // Lines held since HoldFileLines are written first.
  // The file is opened without blocking and never read: a FIFO without a
  // reader fails with ENXIO, without the note. A full file (a FIFO or pipe
  // whose reader stopped reading, or reads more slowly than the job logs) is
  // waited for at most kStallSeconds in all, whatever the number of threads
  // logging; then it is given up with one WARNING saying what its reader did,
  // as is a file whose reader went away. Logging then goes to standard output
  // alone.
  bool DupLogToFile(const std::string& path);
  void Write(const std::string& line);
  // Until the next DupLogToFile or DropHeldLines, lines meant for the file
  // are kept in memory (up to kMaxHeldBytes): the file is opened only once
  // the job knows it may write there.
  void HoldFileLines();
  // Forgets the held lines and stops holding.
  void DropHeldLines();

  static constexpr size_t kMaxHeldBytes = size_t(8) << 20;
  static constexpr int kStallSeconds = 5;

 private:
  LLog() = default;
  // Empty, or the WARNING's text when the file was given up (closed) because
  // the waits for it reached kStallSeconds or its reader is gone.
  std::string WriteToFile(const char* data, size_t size);

  std::mutex mutex;
  int file = -1;
  bool mayBlock = false;  // a FIFO, pipe, socket or device: may be full or lose its reader
  std::string path;
  std::chrono::nanoseconds waited{0};  // waited in all for the file to take more
  uint64_t readWhileWaiting = 0;       // bytes its reader read during those waits
  uint64_t written = 0;                // bytes written into the file
  bool holding = false;
  std::string held;
  uint64_t heldDropped = 0;  // lines beyond kMaxHeldBytes
};

// From this call on, ERROR lines of every other thread are dropped: the
// process's end has been said on this thread, and what other threads fail at
// while it ends (a tool it stopped, a file it removed) is not news.
void KeepErrorsOfThisThreadOnly();
// Undoes it: every thread's ERROR lines are written again (a new job in the
// same process).
void KeepErrorsOfEveryThread();

// How many ERROR lines the process has written, FFmpeg's own ("FFmpeg Log:")
// left out: a step that failed can tell whether a stage already said why.
uint64_t ErrorLinesWritten();

// The "[0x<thread>][<LEVEL> mm-dd HH:MM:SS.<ms> <file>:<line>]" prefix.
// `head` is the level name, or "Check failed (<condition>)" for the check form.
std::string FormatLinePrefix(std::chrono::system_clock::time_point when, uint64_t thread_id,
                             const std::string& head, const std::string& file, int32_t line);
std::string BaseName(const std::string& path);
// True when `text` starts with a line prefix of this log (any level, or the
// check form): how a file already holding this program's log is told apart.
bool StartsWithLinePrefix(const std::string& text);

class LLogMessage : public std::ostringstream {
 public:
  LLogMessage(const std::string& file, const std::string& function, int32_t line, int32_t level);
  // Check form: written whatever the threshold, ends the process with status 1.
  LLogMessage(const std::string& condition, const std::string& file, const std::string& function,
              int32_t line);
  ~LLogMessage() override;
  std::ostream& stream() { return *this; }

 private:
  bool fatal = false;
  int32_t level_ = LLOG_LEVEL_ERROR;
};

// Lets the logging macros be used as a single expression statement.
struct LLogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace vlq

// LLOG(INFO) << "text";  the message is built only when its level passes.
#define LLOG(level)                                                                  \
  (vlq::Configuration::GetInstance().threshold > vlq::LLOG_LEVEL_##level)            \
      ? (void)0                                                                      \
      : vlq::LLogVoidify() &                                                         \
            vlq::LLogMessage(__FILE__, __func__, __LINE__, vlq::LLOG_LEVEL_##level).stream()

// LLOG_CHECK(cond) << "text";  logs and exits with status 1 when cond is false.
#define LLOG_CHECK(condition)                                                        \
  (condition) ? (void)0                                                              \
              : vlq::LLogVoidify() &                                                 \
                    vlq::LLogMessage(#condition, __FILE__, __func__, __LINE__).stream()

namespace vlq {

// Logs "[name] in [N ms]" at INFO when the scope ends (whole milliseconds,
// truncated).
class PerformanceTrackingObj {
 public:
  explicit PerformanceTrackingObj(const std::string& name)
      : name(name), start(std::chrono::steady_clock::now()) {}
  ~PerformanceTrackingObj() {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    LLOG(INFO) << "[" << name << "]" << " in [" << elapsed << " ms]";
  }

 private:
  std::string name;
  std::chrono::steady_clock::time_point start;
};

}  // namespace vlq
