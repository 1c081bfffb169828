#include "llog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  if (file >= 0) {
    close(file);
    file = -1;
  }
}

bool LLog::DupLogToFile(const std::string& path) {
  std::string given_up;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (file >= 0) close(file);
    // Never read, and never waited for: a FIFO without a reader fails at once.
    file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    const int reason = errno;
    std::string earlier;
    earlier.swap(held);
    const uint64_t dropped = heldDropped;
    holding = false;
    heldDropped = 0;
    waited = std::chrono::nanoseconds(0);
    readWhileWaiting = 0;
    written = 0;
    if (file < 0) {
      // The caller names the reason from errno; a FIFO no program reads
      // (ENXIO) is no error of the file, the caller says what it is.
      if (reason != ENXIO) {
        fputs(" open log file err........\n", stderr);
        fflush(stderr);
      }
      errno = reason;
      return false;
    }
    struct stat info;
    mayBlock = fstat(file, &info) != 0 || !S_ISREG(info.st_mode);
    this->path = path;
    if (dropped > 0) {
      earlier += "(" + std::to_string(dropped) + " more lines before this file was opened are on standard output only)\n";
    }
    given_up = WriteToFile(earlier.data(), earlier.size());
  }
  if (!given_up.empty()) LLOG(WARNING) << given_up;
  return true;
}

namespace {
// Bytes written into a pipe or FIFO that its reader has not read yet; -1 for
// other files.
long Unread(int file) {
  int unread = 0;
  return ioctl(file, FIONREAD, &unread) == 0 ? unread : -1;
}
}  // namespace

std::string LLog::WriteToFile(const char* data, size_t size) {
  // A reader that went away must not end the process with SIGPIPE: the signal
  // is held while writing and taken back if this write raised it.
  sigset_t pipe_signal, previous, pending;
  bool held_signal = false, pending_before = false;
  if (mayBlock) {
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_signal = pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
  }
  std::string reason;
  while (size > 0) {
    const ssize_t n = write(file, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full: wait for the reader. The waits of every line and every thread
      // add up, and once they reach kStallSeconds the file is given up: a
      // reader that cannot keep up stalls the job once, not once per line.
      // The lock is held meanwhile, so no other thread starts a wait of its own.
      const auto budget = std::chrono::seconds(kStallSeconds);
      if (waited < budget) {
        const long before = Unread(file);
        const auto start = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget - waited).count() + 1;
        pollfd ready{file, POLLOUT, 0};
        poll(&ready, 1, static_cast<int>(left));
        waited += std::chrono::steady_clock::now() - start;
        const long after = Unread(file);
        // A reader may read a little at a time: a pipe takes more only once
        // a whole page of it is read, so what it read is told by what is left.
        if (before >= 0 && after >= 0 && after < before) readWhileWaiting += static_cast<uint64_t>(before - after);
        continue;
      }
      const long unread = Unread(file);
      const std::string seen =
          unread < 0 ? ""
                     : ": it read " + std::to_string(written - static_cast<uint64_t>(unread)) + " of the " +
                           std::to_string(written) + " bytes written";
      if (readWhileWaiting == 0) {
        reason = "took no log line for " + std::to_string(kStallSeconds) + " s (its reader stopped reading" + seen + ")";
      } else {
        reason = "kept the job waiting " + std::to_string(kStallSeconds) +
                 " s in all (its reader reads more slowly than the job logs: " + std::to_string(readWhileWaiting) +
                 " bytes in those " + std::to_string(kStallSeconds) + " s" + (seen.empty() ? "" : ";" + seen.substr(1)) +
                 ")";
      }
      break;
    }
    if (n < 0 && errno == EPIPE) reason = "has no reader any more";
    // Any other failure loses this line only, as it always did.
    break;
  }
  if (held_signal) {
    if (!pending_before && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (reason.empty()) return reason;
  // Given up before the lock is released: a thread waiting for it finds no
  // file, not a full one to wait for again.
  close(file);
  file = -1;
  return "the log file " + path + " " + reason + "; the rest of the log goes to standard output only";
}

void LLog::Write(const std::string& line) {
  std::string given_up;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (holding) {
      if (held.size() + line.size() <= kMaxHeldBytes) {
        held += line;
      } else {
        ++heldDropped;
      }
      return;
    }
    if (file < 0) return;
    given_up = WriteToFile(line.data(), line.size());
  }
  // Written after the lock is released: this line goes to standard output only.
  if (!given_up.empty()) LLOG(WARNING) << given_up;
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

bool StartsWithLinePrefix(const std::string& text) {
  // "[0x<thread>][<LEVEL> mm-dd HH:MM:SS.<ms> ", or "[0x<thread>][Check failed (".
  if (text.compare(0, 3, "[0x") != 0) return false;
  size_t at = 3;
  while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == 3 || text.compare(at, 2, "][") != 0) return false;
  at += 2;
  if (text.compare(at, 14, "Check failed (") == 0) return true;
  bool level = false;
  for (const char* name : level_description) {
    const std::string word = std::string(name) + " ";
    if (text.compare(at, word.size(), word) == 0) {
      at += word.size();
      level = true;
      break;
    }
  }
  if (!level) return false;
  for (const char* form = "00-00 00:00:00."; *form; ++form, ++at) {
    if (at >= text.size()) return false;
    const char c = text[at];
    if (*form == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != *form) return false;
  }
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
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
