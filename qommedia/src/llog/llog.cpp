#include "llog.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iomanip>

namespace vlq {

bool log_to_stderr = false;

namespace {
const char* const level_description[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
}

Configuration& Configuration::GetInstance() {
  static Configuration instance;
  return instance;
}

bool Configuration::Configure(int32_t mode, const std::string& value) {
  if (mode == 0) {
    for (int32_t level = LLOG_LEVEL_VERBOSE; level <= LLOG_LEVEL_ERROR; ++level) {
      if (value == level_description[level]) {
        threshold = level;
        return true;
      }
    }
    return false;
  }
  if (mode == 1) return LLog::Instance().DupLogToFile(value);
  return false;
}

LLog& LLog::Instance() {
  static LLog instance;
  return instance;
}

LLog::~LLog() {
  if (file) {
    fclose(file);
    file = nullptr;
  }
}

bool LLog::DupLogToFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  if (file) fclose(file);
  file = fopen(path.c_str(), "a+");
  const int reason = errno;
  std::string earlier;
  earlier.swap(held);
  const uint64_t dropped = heldDropped;
  holding = false;
  heldDropped = 0;
  if (!file) {
    // The caller names the reason from errno.
    fputs(" open log file err........\n", stderr);
    fflush(stderr);
    errno = reason;
    return false;
  }
  fwrite(earlier.data(), 1, earlier.size(), file);
  if (dropped > 0) fprintf(file, "(%llu more lines before this file was opened are on standard output only)\n",
                           static_cast<unsigned long long>(dropped));
  fflush(file);
  return true;
}

void LLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  if (holding) {
    if (held.size() + line.size() <= kMaxHeldBytes) {
      held += line;
    } else {
      ++heldDropped;
    }
    return;
  }
  if (!file) return;
  fwrite(line.data(), 1, line.size(), file);
  fflush(file);
}

void LLog::HoldFileLines() {
  std::lock_guard<std::mutex> lock(mutex);
  holding = true;
}

void LLog::DropHeldLines() {
  std::lock_guard<std::mutex> lock(mutex);
  holding = false;
  held.clear();
  held.shrink_to_fit();
  heldDropped = 0;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatLinePrefix(std::chrono::system_clock::time_point when, uint64_t thread_id,
                             const std::string& head, const std::string& file, int32_t line) {
  using namespace std::chrono;
  auto ms_since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(ms_since_epoch).count());
  long millis = static_cast<long>(ms_since_epoch.count() % 1000);
  if (millis < 0) {  // instants before the epoch
    millis += 1000;
    seconds -= 1;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%m-%d %T", &local);

  std::ostringstream out;
  out << "[0x" << std::hex << thread_id << std::dec << "][" << head << " " << stamp << "." << millis
      << " " << BaseName(file) << ":" << line << "]";
  return out.str();
}

namespace {
uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }
// The only thread whose ERROR lines are written; 0: every thread's.
std::atomic<uint64_t> errors_only_from{0};
// ERROR lines written, FFmpeg's own left out (they follow the prefix).
std::atomic<uint64_t> error_lines{0};
constexpr char kFfmpegText[] = "FFmpeg Log:";
}  // namespace

uint64_t ErrorLinesWritten() { return error_lines.load(); }

void KeepErrorsOfThisThreadOnly() { errors_only_from = CurrentThreadId(); }
void KeepErrorsOfEveryThread() { errors_only_from = 0; }

LLogMessage::LLogMessage(const std::string& file, const std::string& /*function*/, int32_t line,
                         int32_t level)
    : level_(level) {
  *this << FormatLinePrefix(std::chrono::system_clock::now(), CurrentThreadId(),
                            level_description[level], file, line);
}

LLogMessage::LLogMessage(const std::string& condition, const std::string& file,
                         const std::string& /*function*/, int32_t line)
    : fatal(true) {
  *this << FormatLinePrefix(std::chrono::system_clock::now(), CurrentThreadId(),
                            "Check failed (" + condition + ")", file, line);
}

LLogMessage::~LLogMessage() {
  const uint64_t only = errors_only_from.load();
  if (!fatal && level_ == LLOG_LEVEL_ERROR && only != 0 && only != CurrentThreadId()) return;
  *this << "\n";
  const std::string text = str();
  if (level_ == LLOG_LEVEL_ERROR) {
    // The text starts after the prefix's second ']'.
    const size_t head = text.find("][");
    const size_t end = head == std::string::npos ? head : text.find(']', head + 2);
    if (end == std::string::npos || text.compare(end + 1, sizeof(kFfmpegText) - 1, kFfmpegText) != 0) ++error_lines;
  }
  FILE* out = log_to_stderr ? stderr : stdout;
  fwrite(text.data(), 1, text.size(), out);
  // Flushed line by line, so a crash or kill keeps what was already logged.
  fflush(out);
  LLog::Instance().Write(text);
  if (fatal) std::exit(1);
}

}  // namespace vlq
