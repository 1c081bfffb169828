#pragma once
// A stitch job through the real program that stops itself right after a
// given line of its output (tests/support/stop_at_line.c, preloaded), so that
// a test acts at exactly that moment (a signal, a lower memory limit) before
// the job goes on. Suites using it define HALVO_STOP_AT_LINE (the library's
// path) and depend on the target halvo_stop_at_line.

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>

#include "support/TestSupport.h"

namespace halvo_test {

struct StoppedJob {
  bool stopped = false;  // the line came and the job stopped there
  bool hung = false;     // killed at the deadline
  int status = -1;       // exit status 0..255, or 128 + signal
  std::string output;
};

// Runs the job of parameter file `xml` (standard output and error to
// `outFile`, the log beside it) until the `n`-th line of its output holding
// `text`; there `atStop(pid)` acts on the stopped job, which then goes on.
inline StoppedJob runStoppedAt(const std::string& xml, const std::string& outFile, int n, const std::string& text,
                               const std::function<void(pid_t)>& atStop) {
  StoppedJob run;
  const pid_t pid = startProcess(
      "env",
      {std::string("LD_PRELOAD=") + HALVO_STOP_AT_LINE, "HALVO_STOP_AT=" + std::to_string(n) + ":" + text,
       stitcherBinary(), "-w", "stitch", "-x", xml, "-l", outFile + ".log"},
      Redirect{outFile, ""});
  if (pid < 0) return run;
  siginfo_t info = {};
  // WNOWAIT: an ending without the stop stays for the wait below.
  if (waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED) {
    run.stopped = true;
    atStop(pid);
    kill(pid, SIGCONT);
  }
  run.status = waitWithDeadline(pid, 120, run.hung);
  run.output = readFile(outFile);
  return run;
}

}  // namespace halvo_test
