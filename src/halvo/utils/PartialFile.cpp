/*
 * Builds an output file under a temporary name in the destination's folder and renames it into
 * place once it is whole. The constructor creates the file and registers it with job_ending, the
 * bytes go in through the open descriptor, and a commit does the rename; otherwise the destructor
 * removes the file. Creation and rename each run as a file step with the job's signals blocked, so
 * that an ending job does not meet them halfway. `done` records that the temporary name is no
 * longer to be removed, and `slot` holds the registration.
 */
#include "utils/PartialFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Shared by the whole process and atomic, so objects on different threads draw different serials.
std::atomic<unsigned> serials{0};
}  // namespace

// For "out/pano.jpg", process 123 and serial 2 the name is "out/pano.partial-123-2.jpg"; serial 0
// leaves out the last number. The extension stays at the end, for writers that choose their format
// by it.
std::string PartialFile::temporaryName(const std::string& destination, unsigned serial) {
  const auto slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
  const std::string name = destination.substr(folder.size());
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos;
  std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : "";
  std::string suffix = ".partial-" + std::to_string(getpid());
  if (serial > 0) suffix += "-" + std::to_string(serial);
  suffix += extension;
  constexpr size_t kNameMax = 255;
  // Only the stem is shortened, in bytes. With the 16-byte suffix ".partial-123.jpg", a stem of
  // 250 is cut to 239.
  if (stem.size() + suffix.size() > kNameMax) {
    stem.resize(suffix.size() < kNameMax ? kNameMax - suffix.size() : 0);
  }
  return folder + stem + suffix;
}

PartialFile::PartialFile(const std::string& dst) : destination(dst) {
  job_ending::watchSignals();
  const sigset_t jobSignals = job_ending::signalSet();
  sigset_t previous;
  // The folder is held open: the file is made and removed in it by name even
  // when the folder is renamed while the job runs.
  const auto slash = dst.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
  // O_PATH gives a handle that serves as the base of the *at calls without needing read permission
  // on the folder. If the open fails, the loop below does not run and `why` keeps this reason.
  folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) why = std::strerror(errno);
  constexpr int kTries = 100;
  // Only a name that already exists leads to another try, with a fresh serial; other failures
  // leave the loop.
  for (int attempt = 0; attempt < kTries && slot < 0 && folder >= 0; ++attempt) {
    const std::string name = temporaryName(dst, serials.fetch_add(1));
    // Creation uses the leaf alone, but the later rename needs the full path, so one that is too
    // long is refused now. PATH_MAX counts the terminating null, hence >=.
    if (name.size() >= PATH_MAX) {
      why = std::strerror(ENAMETOOLONG);
      break;
    }
    const std::string leaf = name.substr(slash == std::string::npos ? 0 : slash + 1);
    // Registered before a signal can see the file, never before it is ours:
    // a signal on this thread waits, one on another thread waits for the step.
    pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
    if (!job_ending::beginFileStep()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      job_ending::waitForTheEnd();
    }
    // O_EXCL makes an existing file or link an error, so another's file is never opened or
    // emptied.
    fd = openat(folder, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int openErrno = errno;
    if (fd >= 0) {
      slot = job_ending::registerFile(folder, leaf);
      // A file that could not be registered would outlive a signal, so it is removed before the
      // step ends.
      if (slot < 0) {
        unlinkat(folder, leaf.c_str(), 0);
        close(fd);
      }
    }
    job_ending::endFileStep();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd >= 0 && slot < 0) {
      // The descriptor is already closed; its number may soon belong to another file, which
      // write() and the destructor must not touch.
      fd = -1;
      why = "too many temporary files at once";
      break;
    }
    if (fd >= 0) {
      temp = name;
      tempName = leaf;
      struct stat made;
      // The identity, mode and owner at creation are what nameHoldsFile() later compares the name
      // with.
      if (fstat(fd, &made) == 0) {
        device = made.st_dev;
        inode = made.st_ino;
        mode = made.st_mode;
        owner = made.st_uid;
        group = made.st_gid;
      }
    } else if (openErrno != EEXIST) {
      why = std::strerror(openErrno);
      break;
    }
  }
  if (slot < 0 && why.empty()) why = "every temporary name is taken";
  if (slot < 0) done = true;  // nothing of ours to remove
}

// After a commit this only gives back the slot and closes the descriptors; without one it also
// removes the temporary file. discard() comes first because it still needs `folder`.
PartialFile::~PartialFile() {
  discard();
  if (fd >= 0) close(fd);
  if (folder >= 0) close(folder);
}

// The path leads to the open file itself, even if its name was moved or taken, and holds only
// while `fd` is open. It carries the process number instead of "self", so it means the same file
// when another process uses it.
std::string PartialFile::descriptorPath() const {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Each call replaces the whole content. Writing at explicit offsets makes the descriptor's own
// position irrelevant. A failure can leave the temporary file partly written, but the destination
// is untouched.
bool PartialFile::write(const std::vector<unsigned char>& bytes, std::string& error) {
  if (fd < 0) {
    error = why;
    return false;
  }
  if (ftruncate(fd, 0) != 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    // A short write just moves the offset on. A write of zero bytes sets no errno, so it is
    // reported as EIO instead of looping for ever.
    if (wrote <= 0) {
      error = std::strerror(wrote < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Signals are blocked before the step is taken: a handler on the thread that holds the step would
// otherwise wait for itself. If the job is already ending, the old mask is restored before
// waiting. Each call needs an endStep() with the same `previous`.
void PartialFile::beginStep(sigset_t& previous) {
  const sigset_t jobSignals = job_ending::signalSet();
  pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
  if (!job_ending::beginFileStep()) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    job_ending::waitForTheEnd();
  }
}

// The reverse order of beginStep(): the step is given up before signals can arrive on this thread
// again.
void PartialFile::endStep(const sigset_t& previous) {
  job_ending::endFileStep();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Can be called again: `done` stops a second removal. The result is false only when a folder holds
// the name and cannot be removed, for instance because it is not empty.
bool PartialFile::discard() {
  bool free = true;
  if (!done && unlinkat(folder, tempName.c_str(), 0) != 0 && errno == EISDIR) {
    // A folder made in its place: gone when empty, else left as it is.
    free = unlinkat(folder, tempName.c_str(), AT_REMOVEDIR) == 0;
  }
  done = true;
  // Released before the folder is closed: the handler uses its descriptor.
  job_ending::releaseFile(slot);
  slot = -1;
  return free;
}

namespace {

std::string kindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "another file";
  return "a device";
}

std::string permissionDigits(mode_t mode) {
  std::string digits;
  // Mode 0100644 gives "644", one octal digit each for owner, group and others.
  for (int shift : {6, 3, 0}) digits += static_cast<char>('0' + ((mode >> shift) & 07));
  return digits;
}

}  // namespace

bool PartialFile::nameHoldsFile(std::string& what) const {
  struct stat now;
  // Links are not followed, so a symbolic link put in the file's place counts as a replacement
  // even if it points to the file.
  if (fstatat(folder, tempName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    what = tempName + " is gone (" + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISREG(now.st_mode) || now.st_dev != device || now.st_ino != inode) {
    what = tempName + " was replaced by " + kindOfFile(now.st_mode);
    return false;
  }
  if (now.st_mode != mode) {
    what = tempName + " had its mode changed from " + permissionDigits(mode) + " to " + permissionDigits(now.st_mode);
    return false;
  }
  if (now.st_uid != owner || now.st_gid != group) {
    what = tempName + " was given to another owner (uid " + std::to_string(now.st_uid) + ", gid " +
           std::to_string(now.st_gid) + ")";
    return false;
  }
  // A link count of 3 is reported as 2 more names. Through such a name the content could still be
  // changed after the file is in place.
  if (now.st_nlink != 1) {
    what = tempName + " was given " + std::to_string(now.st_nlink - 1) + " more name(s)";
    return false;
  }
  return true;
}

// `check` runs inside the step, directly before the rename, to keep the gap between them short.
// When it fails, `done` stays false, so discard() still clears the name. Both names lie in one
// folder, so the rename replaces an existing destination in one move.
template <typename Check>
PartialFile::Placing PartialFile::renameOnto(std::string& error, Check&& check) {
  if (temp.empty()) {  // no file was made
    error = why;
    return Placing::kFailed;
  }
  // Once the job is ending no file is put in place; a rename begun before
  // is waited for, so the file is whole at the destination or removed.
  sigset_t previous;
  beginStep(previous);
  if (!check()) {
    endStep(previous);
    return Placing::kNameTaken;
  }
  done = true;
  const bool renamed = std::rename(temp.c_str(), destination.c_str()) == 0;
  // Kept at once, since the calls in endStep() may change errno.
  const int renameErrno = errno;
  endStep(previous);
  if (!renamed) {
    error = std::strerror(renameErrno);
    // `done` is already set, so discard() would skip this removal. It goes through the held folder
    // and works even when the folder's path has changed, which may be why the rename failed.
    unlinkat(folder, tempName.c_str(), 0);
    return Placing::kFailed;
  }
  return Placing::kDone;
}

bool PartialFile::commit(std::string& error) {
  return renameOnto(error, [] { return true; }) == Placing::kDone;
}

// The name is checked before the rename and the destination after it, because the file can be
// swapped between the two. On kNameTaken the reason is in `replaced`, on kFailed in `error`.
PartialFile::Placing PartialFile::commitOwnFile(std::string& error, std::string& replaced) {
  const Placing placing = renameOnto(error, [&] { return nameHoldsFile(replaced); });
  if (placing != Placing::kDone) return placing;
  struct stat placed;
  if (lstat(destination.c_str(), &placed) != 0) {
    replaced = tempName + " was taken away as it was put in place";
    return Placing::kNameTaken;
  }
  // A rename keeps the inode, so a match proves that the file placed is the one the constructor
  // made.
  if (placed.st_dev == device && placed.st_ino == inode) return Placing::kDone;
  replaced = tempName + " was replaced by " + kindOfFile(placed.st_mode) + " as it was put in place";
  // What took its name went where the panorama goes: a folder there would
  // keep the fresh file out.
  if (S_ISDIR(placed.st_mode)) rmdir(destination.c_str());
  return Placing::kNameTaken;
}
