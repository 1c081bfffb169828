/*
 * Feeds glog's messages into the job's log: a one-time setup silences glog's own outputs and
 * registers a sink, which from then on turns each message into verbose lines. If glog was already
 * initialised elsewhere, the setup changes nothing and adds no sink.
 */
#include "AutoCalib/SolverLog.h"

#include <glog/logging.h>

#include <mutex>
#include <string>

#include "llog.h"

namespace vlq {

namespace {

class VerboseSink : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char* base_filename, int line,
            const google::LogMessageTime&, const char* message, size_t length) override {
    // Tested first, so a long solver report is not copied and split for nothing.
    if (Configuration::GetInstance().threshold > LLOG_LEVEL_VERBOSE) return;
    // A solver report is one message of many lines.
    const std::string text(message, length);
    // Where two line breaks meet, end equals start and the empty line is dropped.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        LLogMessage(base_filename, "", line, LLOG_LEVEL_VERBOSE).stream() << text.substr(start, end - start);
      }
      start = end + 1;
    }
  }
};

}  // namespace

void routeGlogToLog(const char* program) {
  static std::once_flag once;
  std::call_once(once, [program] {
    if (google::IsGoogleLoggingInitialized()) return;
    // glog keeps the pointer.
    static const std::string name = program ? program : "HalvoStitcher";
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    FLAGS_log_dir = "";
    google::InitGoogleLogging(name.c_str());
    // An empty name writes no file for that severity.
    for (google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR,
                                         google::GLOG_FATAL}) {
      google::SetLogDestination(severity, "");
    }
    // Static because glog does not own the sink and goes on calling it after this function has
    // returned.
    static VerboseSink sink;
    google::AddLogSink(&sink);
  });
}

}  // namespace vlq
