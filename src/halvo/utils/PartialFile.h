#pragma once
// Output written under a temporary name beside its destination and renamed
// when complete, so a failed or interrupted job never leaves a file that looks
// finished. The temporary file is removed when the object is dropped without
// `commit`, and also when the job ends by a signal or a failure (JobEnding.h).
// It is written through the descriptor made with it, never opened by name
// again: once the ending has removed the name, a thread still writing writes
// into a file without a name, which goes with the process, and nothing can
// make the name again.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/JobEnding.h"

class PartialFile {
 public:
  // Temporary files that may be registered at once.
  static constexpr int kMaxRegistered = job_ending::kMaxFiles;

  // Creates the temporary file now with O_EXCL: a name that is already taken
  // (another job's, the user's) is never used, the next serial is tried. The
  // job's signals are held off between the create and the registration, so the
  // file is never left behind. registered() is false when no file could be
  // made; problem() says why.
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
  // "/proc/<pid>/fd/<n>": this very file for a writer that takes a name
  // (FFmpeg's muxer, the metadata tool, in another process too). Opening it
  // opens the file made here, its name removed or not; it never makes a file.
  // Messages must name the destination instead.
  std::string descriptorPath() const;
  // The file's descriptor, for a writer that takes one (it stays ours).
  int descriptor() const { return fd; }
  // Replaces the file's content with `bytes`, through the descriptor. False
  // with errno's text.
  bool write(const std::vector<unsigned char>& bytes, std::string& error);
  // Runs `write` (an encoder that can only open the file by its name) as a
  // step the ending waits for, so the name it opens is never one the ending
  // has removed already. Once the job is ending it waits for the end.
  template <typename Write>
  bool writeByName(Write&& write);
  // Renames the temporary file onto the destination. False with the reason
  // (errno's text) in `error`; the temporary file is removed either way.
  // Once the job is ending it waits for the end instead.
  bool commit(std::string& error);
  // Whether the temporary name still holds this very file as it was made: a
  // regular file of the descriptor's device and inode, with the mode and
  // owner it was created with and no other name. Otherwise false, with what became of
  // the name in `what` ("<name> was replaced by a folder", "<name> is gone").
  bool nameHoldsFile(std::string& what) const;
  // `commit` for a file another program was given by name (the metadata
  // tool): renamed only while nameHoldsFile, checked just before the rename,
  // and the destination checked again just after it (a program still at
  // work could have swapped the name in between). kNameTaken, with `replaced`,
  // when either check fails: the caller puts a fresh file in place (an
  // empty folder renamed onto the destination is removed first).
  enum class Placing { kDone, kFailed, kNameTaken };
  Placing commitOwnFile(std::string& error, std::string& replaced);
  // Removes the temporary file now (it is not renamed): whatever holds its
  // name, a link or an empty folder too. False when something is left there
  // (a folder with files in it).
  bool discard();
  // Why an exclusive temporary file could not be made (errno's text).
  const std::string& problem() const { return why; }
  const std::string& destinationPath() const { return destination; }

  // The temporary name for `destination` (exposed for tests).
  static std::string temporaryName(const std::string& destination, unsigned serial);

 private:
  std::string destination;
  std::string temp;
  std::string tempName;  // temp's name in `folder`
  int folder = -1;       // dst's folder, held open
  int fd = -1;           // the file, open from its making
  std::string why;
  int slot = -1;
  bool done = false;
  // The file as created, for nameHoldsFile.
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  // Holds the job's signals off on this thread and begins a file step.
  void beginStep(sigset_t& previous);
  void endStep(const sigset_t& previous);
  // The rename onto the destination, `check` run just before it within the
  // same step; false from `check` leaves the file unrenamed (kNameTaken).
  template <typename Check>
  Placing renameOnto(std::string& error, Check&& check);
};

template <typename Write>
bool PartialFile::writeByName(Write&& write) {
  sigset_t previous;
  beginStep(previous);
  const bool written = write();
  endStep(previous);
  return written;
}
