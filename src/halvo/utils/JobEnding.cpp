#include "utils/JobEnding.h"

#include <signal.h>

#include <atomic>

#include "utils/PartialFile.h"

namespace job_ending {

namespace {
std::atomic<bool> armed{false};
}  // namespace

void arm() { armed = true; }

void destinationCompleting() {
  if (!armed) return;
  // A signal that came first ends the job: nothing is put in place.
  if (!PartialFile::claimCompletion()) PartialFile::waitForTheEnd();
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
