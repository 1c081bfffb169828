#include "utils/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "OutOfMemory.h"

namespace regular_file {

bool read(const std::string& path, std::string& data, std::string& error, uint64_t maxBytes, size_t prefix,
          bool* whole) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "is a folder, not a file" : "not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    error = "file of " + std::to_string(info.st_size) + " bytes, more than the limit of " + std::to_string(maxBytes);
    ok = false;
  } else if (info.st_size == 0) {
    error = "empty file";
    ok = false;
  }
  if (ok) {
    try {
      data.resize(std::min(static_cast<size_t>(info.st_size), prefix));
      if (whole) *whole = data.size() == static_cast<size_t>(info.st_size);
    } catch (const std::bad_alloc&) {
      // A size within the limit that does not fit is the job's memory, not
      // the file's fault: thrown on for the job to say once, with the file.
      close(fd);
      throw vlq::OutOfMemoryFor("for the " + std::to_string(info.st_size) + " bytes of " + path);
    }
  }
  if (ok) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, &data[done], data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  return ok;
}

}  // namespace regular_file
