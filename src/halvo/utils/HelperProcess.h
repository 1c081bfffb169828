#pragma once
// Helper programs (the metadata tool) run for the job: an argument vector,
// never a shell, and stopped by the job's ending (JobEnding.h) before it
// removes the files a helper may still be writing.
#include <string>
#include <vector>

// Runs `program` with `args` and waits for it, registered with the ending
// from before it can touch any file: the child waits until its pid is
// registered, so a signal that ends the job at any moment also stops the
// helper. The helper runs in a process group of its own, which goes with it,
// and ignores the job's signals: only the job ends it. Returns the exit
// status, or -1 with the reason in `error` when it could not be started,
// kEndedAbnormally (with the reason) when it was ended by a signal from
// outside: it may have left its files half written. A helper the job's ending
// killed does not return: the job is ending. With `seconds` > 0 a helper
// still running after that long is killed with its group (stopped or not)
// and kTimedOut returned, with the reason: it too may have left its files
// half written.
constexpr int kEndedAbnormally = -2;
constexpr int kTimedOut = -3;
int runGuardedProcess(const std::string& program, const std::vector<std::string>& args,
                      std::string& error, double seconds = 0);
