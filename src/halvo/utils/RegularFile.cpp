/*
 * Opens and reads regular files with a size limit, working from one descriptor throughout. `open`
 * checks type and size on the descriptor it returns, `readOpen` fills a string from it, and `read`
 * joins the two and closes it on every path. Callers that use `open` directly close the descriptor
 * themselves.
 */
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

int open(const std::string& path, uint64_t maxBytes, uint64_t& size, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "is a folder, not a file" : "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    error = "file of " + std::to_string(info.st_size) + " bytes, more than the limit of " + std::to_string(maxBytes);
  } else {
    size = static_cast<uint64_t>(info.st_size);
    return fd;
  }
  // Each refusal after a successful open falls through to here, so the descriptor is not leaked;
  // only the accepted case returns it.
  close(fd);
  return -1;
}

bool readOpen(int fd, uint64_t size, const std::string& path, std::string& data, std::string& error,
              size_t prefix) {
  try {
    // With a size of 5000 and a prefix of 64, the buffer is 64 bytes. Bytes appended after the
    // size was taken are not read.
    data.resize(static_cast<size_t>(std::min<uint64_t>(size, prefix)));
  } catch (const std::bad_alloc&) {
    // The job says it once, with the file.
    throw vlq::OutOfMemoryFor("for the " + std::to_string(size) + " bytes of " + path);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pread(fd, &data[done], data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      data.clear();
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A file cut while it was read is seen as it is now.
  data.resize(done);
  return true;
}

bool read(const std::string& path, std::string& data, std::string& error, uint64_t maxBytes, size_t prefix,
          bool* whole) {
  uint64_t size = 0;
  const int fd = open(path, maxBytes, size, error);
  if (fd < 0) return false;
  if (size == 0) {
    close(fd);
    error = "empty file";
    return false;
  }
  bool ok = false;
  try {
    ok = readOpen(fd, size, path, data, error, prefix);
  } catch (...) {
    // `readOpen` throws when the buffer does not fit in memory, and the descriptor has no owner
    // that would close it.
    close(fd);
    throw;
  }
  close(fd);
  // Compared with the size at opening: 64 bytes of 5000 give false, and so does a file cut short
  // meanwhile. On failure `whole` is not set.
  if (ok && whole) *whole = data.size() == size;
  return ok;
}

}  // namespace regular_file
