#pragma once
// Output written under a temporary name beside its destination and renamed
// when complete, so a failed or interrupted job never leaves a file that looks
// finished. The temporary file is removed when the object is dropped without
// `commit`, and also when SIGINT, SIGTERM, SIGHUP or SIGPIPE (standard output
// closed) ends the process: the
// handler kills and reaps the helper processes started by `runGuardedProcess`
// (they may still be writing the file), unlinks every registered temporary
// file and re-raises the signal, so the process still ends by that signal.
// The first to come decides: a signal that starts the ending (no file is then
// registered or renamed onto its destination, and a thread that would do so
// waits for the end), or the job's destination being completed
// (claimCompletion), after which signals are ignored.
#include <sys/types.h>

#include <string>
#include <vector>

class PartialFile {
 public:
  // Temporary files that may be registered at once.
  static constexpr int kMaxRegistered = 256;

  // Creates the temporary file now with O_EXCL: a name that is already taken
  // (another job's, the user's) is never used, the next serial is tried. The
  // job's signals are held off between the create and the registration, so the
  // file is never left behind. registered() is false when no file could be
  // made; problem() says why. Every temporary file is made this way: a file
  // opened by name later (an image encoder's) then opens our own empty file.
  explicit PartialFile(const std::string& destination);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // "<stem>.partial-<pid>-<n><ext>" beside the destination, same extension so
  // encoders pick the same format; the stem is cut so that the name stays
  // within 255 bytes however long the destination's name is.
  const std::string& path() const { return temp; }
  // False when no temporary file could be made and registered for removal on
  // a signal (see problem()); nothing should be written then.
  bool registered() const { return slot >= 0; }
  // Renames the temporary file onto the destination. False with the reason
  // (errno's text) in `error`; the temporary file is removed either way.
  bool commit(std::string& error);
  // Removes the temporary file now (it is not renamed).
  void discard();
  // Why an exclusive temporary file could not be made (errno's text).
  const std::string& problem() const { return why; }
  const std::string& destinationPath() const { return destination; }

  // The temporary name for `destination` (exposed for tests).
  static std::string temporaryName(const std::string& destination, unsigned serial);
  // What the signal handler does, for a job that ends otherwise at once
  // (_exit): kills and reaps the registered helpers, removes every registered
  // temporary file. Safe to call again.
  static void removeAllNow();
  // Decides that the job ends as a success (its destination is put in place
  // next): true unless a signal (or a failure) has started ending it.
  static bool claimCompletion();
  // For a thread that finds the job ending: waits until the process ends.
  [[noreturn]] static void waitForTheEnd();
  // Takes the job's signals from now on, before any file is made (otherwise
  // the first PartialFile or helper does it).
  static void watchSignals();

 private:
  std::string destination;
  std::string temp;
  std::string tempName;  // temp's name in `folder`
  int folder = -1;       // dst's folder, held open
  std::string why;
  int slot = -1;
  bool done = false;
};

// Runs `program` with `args` (an argument vector, never a shell) and waits
// for it, registered with the signal handler from before it can touch any file: the
// child waits until its pid is registered, so a signal that ends the job at
// any moment also stops the helper. The helper runs in a process group of its
// own, which goes with it, and ignores the job's signals: only the job ends
// it. Returns the exit status, or -1 with the reason in `error` when it could
// not be started, kEndedAbnormally (with the reason) when it was ended by a
// signal from outside: it may have left its files half written. A helper the
// job's ending killed does not return: the job is ending.
constexpr int kEndedAbnormally = -2;
int runGuardedProcess(const std::string& program, const std::vector<std::string>& args,
                      std::string& error);
