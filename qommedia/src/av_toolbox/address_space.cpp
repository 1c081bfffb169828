#include "av_toolbox/address_space.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vlq {
namespace {

// A "Vm...:" figure of /proc/self/status (`field` with its colon), in bytes;
// 0 when it cannot be read. Reads into the stack: memory is what may have run
// out.
uint64_t StatusBytes(const char* field) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8192];
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(fd, text + length, sizeof(text) - 1 - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof(text) - 1) break;
  }
  close(fd);
  text[length] = '\0';
  const char* line = strstr(text, field);
  if (line == nullptr) return 0;
  return strtoull(line + strlen(field), nullptr, 10) * 1024;  // the kernel writes kB
}

// The soft address-space limit in bytes, or 0 without one.
uint64_t AddressSpaceLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace

bool AddressSpaceNearlyFull(uint64_t peak, uint64_t limit) {
  // Thread stacks (8 MB each) and picture buffers of large frames are the
  // requests that fail: a sixteenth of the limit, at least 64 MB.
  const uint64_t margin = std::max<uint64_t>(uint64_t(64) << 20, limit / 16);
  return peak > 0 && peak + margin >= limit;
}

bool AddressSpaceNearlyFull() {
  const uint64_t limit = AddressSpaceLimit();
  return limit > 0 && AddressSpaceNearlyFull(StatusBytes("VmPeak:"), limit);
}

uint64_t AddressSpaceLeft() {
  const uint64_t limit = AddressSpaceLimit();
  if (limit == 0) return UINT64_MAX;
  const uint64_t used = StatusBytes("VmSize:");
  return limit > used ? limit - used : 0;
}

}  // namespace vlq
