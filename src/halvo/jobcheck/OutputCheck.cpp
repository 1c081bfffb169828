#include "jobcheck/OutputCheck.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "llog.h"
#include "model/SequenceOutputs.h"
#include "model/StitchParam.h"
#include "utils/InputPath.h"

namespace {

// The endings OpenCV here writes a colour panorama to, for a message.
std::string acceptedEndings() {
  static const std::string list = [] {
    std::string out;
    for (const std::string& ending : still_formats::endings()) {
      if (!still_formats::holdsColour(still_formats::formatOf(ending))) continue;
      bool writable = false;
      try {
        writable = cv::haveImageWriter("x" + ending);
      } catch (const cv::Exception&) {
      }
      if (writable) out += (out.empty() ? "" : ", ") + ending;
    }
    return out;
  }();
  return list;
}

// The inode flags (chattr) of a file or folder; 0 when they cannot be read
// (a file system without them, a file this user may not open).
// A link at dst is replaced itself, a link to the folder leads to it.
int inodeFlags(const std::string& path, bool folder) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) return 0;
  // The kernel reads and writes an int, whatever the request's type says.
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  close(fd);
  return flags;
}

// The job may replace any file of a sticky folder: the kernel lets a process
// holding CAP_FOWNER (root, usually) do so.
bool ownsAnyFile() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

std::string userName(uid_t uid) {
  const passwd* user = getpwuid(uid);
  return (user != nullptr ? "user " + std::string(user->pw_name) + " (uid " : "(uid ") + std::to_string(uid) + ")";
}

// A name taken by a folder or a FIFO cannot be written over; a symbolic
// link is replaced itself, wherever it leads (the file is renamed over it).
bool nameTakable(const std::string& path, std::string& error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return true;
  error = S_ISDIR(info.st_mode) ? "output is an existing folder" : "output is not a regular file";
  return false;
}

}  // namespace

bool OutputCheck::replaceable(const std::string& path, std::string& error) {
  struct stat file;
  if (lstat(path.c_str(), &file) != 0) return true;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat place;
  if (stat(folder.c_str(), &place) != 0) return true;
  // The result is renamed over the file: a sticky folder keeps others'
  // files from that, as the file's own flags do.
  const uid_t self = geteuid();
  if ((place.st_mode & S_ISVTX) && file.st_uid != self && place.st_uid != self && !ownsAnyFile()) {
    error = "output cannot be replaced: it belongs to " + userName(file.st_uid) + " in the sticky folder " + folder +
            " of " + userName(place.st_uid) +
            ", where only its owner or the folder's may replace it, and the job runs as " + userName(self);
    return false;
  }
  if (!S_ISREG(file.st_mode)) return true;
  const int flags = inodeFlags(path, false);
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    error = std::string("output cannot be replaced: it is ") +
            (flags & FS_IMMUTABLE_FL ? "immutable (chattr +i)" : "append-only (chattr +a)");
    return false;
  }
  return true;
}

bool OutputCheck::rawMosaic(const std::string& dst, int width, int height, int eyes,
                            std::string& error) {
  if (!place(dst, error)) return false;
  // The file is a DNG whatever its name says.
  if (still_formats::ending(dst) != ".dng") {
    error = "a raw job writes a DNG file: the output name must end in .dng";
    return false;
  }
  constexpr int kMinRawSide = 22;
  const int perEye = eyes > 1 ? height / eyes : height;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < kMinRawSide || perEye < kMinRawSide) {
    error = "output size " + size + " is too small for a raw panorama: at least " +
            std::to_string(kMinRawSide) + " pixels wide and " + std::to_string(kMinRawSide) +
            " rows" + (eyes > 1 ? " per eye" : "") + " are needed";
    return false;
  }
  if (width % 2 != 0 || perEye % 2 != 0) {
    error = "output size " + size + " does not hold whole 2x2 colour cells: the width and the " +
            (eyes > 1 ? std::string("eye height") : std::string("height")) + " must be even";
    return false;
  }
  if (width > kMaxSide || height > kMaxSide || int64_t(width) * height > kMaxPixels) {
    error = "output size " + size + " exceeds " + std::to_string(kMaxSide) + " pixels per side or " +
            std::to_string(kMaxPixels) + " pixels";
    return false;
  }
  return true;
}

bool OutputCheck::place(const std::string& dst, std::string& error) {
  const auto slash = dst.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    const std::string file = input_path::fileAmongFolders(folder + "/");
    if (!file.empty()) {
      error = "output folder " + file + " is a file, not a folder";
      return false;
    }
    // A relative folder is looked for from the current folder: say which.
    error = "output folder does not exist" + input_path::whereMissing(folder);
    return false;
  }
  // The temporary file beside dst is renamed and removed there.
  const int flags = inodeFlags(folder, true);
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    error = "output folder " + folder + " is " +
            (flags & FS_IMMUTABLE_FL ? "immutable (chattr +i): no file can be made in it"
                                     : "append-only (chattr +a): no file in it can be replaced or removed");
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    error = std::string("output folder is not writable: ") + std::strerror(errno);
    return false;
  }
  if (!nameTakable(dst, error)) return false;
  return replaceable(dst, error);
}

bool OutputCheck::image(const std::string& dst, int width, int height, int eyes,
                        std::string& error) {
  if (!place(dst, error)) return false;
  const std::string extension = still_formats::ending(dst);
  const still_formats::Format format = still_formats::formatOf(dst);
  bool writable = false;
  try {
    writable = !extension.empty() && cv::haveImageWriter(dst);
  } catch (const cv::Exception&) {
    writable = false;
  }
  if (!writable) {
    error = (extension.empty() ? std::string("unknown output image type: the name has no ending")
                               : "unknown output image type (extension \"" + extension + "\")") +
            "; accepted endings (any case): " + acceptedEndings();
    return false;
  }
  // Writers that cannot hold an 8-bit colour panorama fail only after the stitch.
  if (!still_formats::holdsColour(format)) {
    error = "output image type \"" + extension + "\" cannot hold a colour panorama";
    return false;
  }
  const int perEye = eyes > 1 ? height / eyes : height;
  const int limit = still_formats::sideLimit(format);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < kMinSide || perEye < kMinSide) {
    error = "output size " + size + " is too small: at least " + std::to_string(kMinSide) +
            " pixels wide and " + std::to_string(kMinSide) + " rows" +
            (eyes > 1 ? " per eye" : "") + " are needed";
    return false;
  }
  if (width > limit || height > limit) {
    error = "output size " + size + " exceeds the " + std::to_string(limit) +
            " pixels per side that \"" + extension + "\" files can hold";
    return false;
  }
  if (int64_t(width) * height > kMaxPixels) {
    error = "output size " + size + " exceeds the limit of " + std::to_string(kMaxPixels) +
            " pixels";
    return false;
  }
  return true;
}

bool OutputCheck::sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

// A time-lapse or burst writes output_<n>.jpg into the dst folder.
bool sequenceOutputsUsable(const StitchParam& param, int eyes) {
  const std::string& dst = param.output.dst;
  struct stat info;
  if (stat(dst.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    const std::string file = input_path::fileAmongFolders(dst + "/");
    const std::string why = file == dst                      ? "not a folder"
                            : !file.empty()                  ? file + " is a file, not a folder"
                            : stat(dst.c_str(), &info) == 0 ? "not a folder"
                                                             : std::strerror(errno);
    LLOG(ERROR) << "dst " << dst << ": " << why
                << "; a time-lapse or burst job needs dst to be an existing folder, into which "
                   "it writes output_<group>.jpg";
    return false;
  }
  // Sizes the JPEG encoder cannot take are refused before any work.
  std::string error;
  const std::string first = sequence_outputs::path(dst, sequence_outputs::groupNumber(param, 0));
  if (!OutputCheck::image(first, param.output.width, param.output.height, eyes, error)) {
    LLOG(ERROR) << error << ": " << first;
    return false;
  }
  // A name taken by a folder or a FIFO cannot be written over.
  for (size_t i = 1; i < param.input.groups.size(); ++i) {
    const std::string output = sequence_outputs::path(dst, sequence_outputs::groupNumber(param, i));
    if (!nameTakable(output, error) || !OutputCheck::replaceable(output, error)) {
      LLOG(ERROR) << error << ": " << output;
      return false;
    }
  }
  return true;
}

}  // namespace

bool OutputCheck::sizeWritten(const StitchParam& param, const std::string& paramFile) {
  if (param.output.sizeRefused.empty()) return true;
  // The parameter file is at fault, not dst.
  LLOG(ERROR) << param.output.sizeRefused << " in the parameter file " << paramFile;
  return false;
}

bool OutputCheck::forJob(const StitchParam& param) {
  const int32_t type = param.input.type;
  const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
  if (type == InputParam::kTimelapse || type == InputParam::kBurst) return sequenceOutputsUsable(param, eyes);
  const std::string& dst = param.output.dst;
  std::string error;
  const bool ok = type == InputParam::kRaw
                      ? rawMosaic(dst, param.output.width, param.output.height, eyes, error)
                      : image(dst, param.output.width, param.output.height, eyes, error);
  // A type word the reader did not know made this a still job: a
  // time-lapse's folder, say, is then refused as a still's file.
  const std::string& replaced = param.input.typeReplaced;
  if (!ok) LLOG(ERROR) << error << ": " << dst << (replaced.empty() ? "" : " (" + replaced + ")");
  return ok;
}
