#include "utils/JobEnding.h"

#include <signal.h>

#include <atomic>

namespace job_ending {

namespace {
std::atomic<bool> armed{false};
}  // namespace

void arm() { armed = true; }

void destinationCompleting() {
  if (!armed) return;
  // Ignored rather than blocked: any thread of the job may take a signal.
  // A closed standard output then only fails the last lines' writes.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal, &ignore, nullptr);
  }
}

}  // namespace job_ending
