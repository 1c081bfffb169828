#pragma once
// How a job ends. The first to come decides: a signal (SIGINT, SIGTERM,
// SIGHUP, or SIGPIPE when standard output is closed) or a failure that starts
// the ending, or the job's destination being completed, after which signals
// are ignored. The ending kills and reaps the helper processes
// (HelperProcess.h: they may still be writing a file), removes every
// registered temporary file (PartialFile.h) and, for a signal, re-raises it,
// so the process still ends by that signal: the first one, whatever other
// signal comes while the ending runs (taken on another thread, it ends the
// process by the first one too). Once the job is ending no file is
// registered or renamed onto its destination: a thread that would do so waits
// for the end.
#include <signal.h>
#include <sys/types.h>

#include <string>

namespace job_ending {

// Files and helpers that may be registered at once. A multi-group video job
// holds one file per group until the join.
constexpr int kMaxFiles = 256;
constexpr int kMaxHelpers = 8;

// Only the program arms the completion: a job run inside a test process
// leaves that process's signals alone once its destination is in place.
void arm();
// The moment a job's destination becomes complete; call just before the
// rename that puts it in place. From then on the job ends as a success (it
// logs "wrote" and exits 0): the job's signals are ignored for the little
// that is left (removing its own temporary files, the last lines), so a
// signal never ends a job whose result is in place with a status that says it
// failed. A signal that came before has started ending the job already: then
// the caller waits for that end and nothing is put in place.
void destinationCompleting();

// Takes the job's signals from now on, before any file is made (otherwise
// the first temporary file or helper does it).
void watchSignals();
// What the signal handler does, for a job that ends otherwise at once
// (_exit): kills and reaps the registered helpers, removes every registered
// temporary file. Safe to call again.
void removeAllNow();
// Whether a signal or a failure has started ending the job.
bool isEnding();
// For a thread that finds the job ending: waits until the process ends.
[[noreturn]] void waitForTheEnd();

// For the temporary files and helpers the ending removes and stops.

// The job's signals, to hold off on a thread while a file or helper is
// being registered.
sigset_t signalSet();
// A file step (a temporary file made and registered, a rename onto its
// destination) is waited for by the ending, so a file is either registered
// and removed or renamed whole. False once the job is ending: the step must
// not be taken. The caller holds the job's signals off on its thread.
bool beginFileStep();
void endFileStep();
// A file named by its folder's descriptor (held open by the caller until the
// release) and its name in it: removal still finds it when the folder was
// renamed meanwhile. The slot, or -1 when none is free.
int registerFile(int folder, const std::string& name);
void releaseFile(int slot);
// A helper's slot, taken before its fork so that an ending meanwhile waits
// for the pid; -1 when none is free.
int reserveHelper();
void setHelper(int slot, pid_t pid);
void releaseHelper(int slot);
// Waits a moment for the members of a killed helper's group to be gone.
void waitForGroupGone(pid_t pid);

}  // namespace job_ending
