#pragma once
// The limits on the process's memory and the room they leave. Two make an
// allocation fail: the address-space limit (RLIMIT_AS, `ulimit -v`) and the
// data-segment limit (RLIMIT_DATA, `ulimit -d`: private writable memory, thread
// stacks included). The memory limit of the process's control group (cgroup
// v2 memory.max and memory.high, v1 memory.limit_in_bytes) does not: the
// kernel reclaims, stalls or kills there instead, so it counts only for room.
//
// Some libraries report an allocation or a thread that could not start only as
// a generic failure (x264: "Generic error in an external library");
// MemoryNearlyFull tells memory from the other causes.

#include <cstdint>
#include <string>
#include <vector>

namespace vlq {

struct MemoryLimit {
  enum Kind { kAddressSpace, kDataSegment, kControlGroup };
  Kind kind = kAddressSpace;
  uint64_t limit = 0;  // bytes
  uint64_t used = 0;   // bytes the limit counts now
  // Control groups: the group's path in its hierarchy and the file that sets
  // the limit ("memory.max", "memory.high", "memory.limit_in_bytes").
  std::string group;
  std::string file;

  uint64_t left() const { return limit > used ? limit - used : 0; }
  // "the address-space limit", "the data-segment limit", "the memory.max of
  // control group /job".
  std::string name() const;
};

// Every limit that applies to the process now; empty without any.
std::vector<MemoryLimit> MemoryLimits();

// The control-group limits of the process: its own group's and those of the
// groups above it, in its memory hierarchy (cgroup v2, or v1's memory
// controller). Read from `root` followed by /proc/self/cgroup,
// /proc/self/mountinfo and the groups' files: "" for this process; tests give
// a folder laid out the same way. What the groups count as used leaves out
// the file cache the kernel can drop at once (inactive_file).
std::vector<MemoryLimit> ControlGroupLimits(const std::string& root);

// True when a limit that makes allocations fail is (nearly) used up: the
// largest address space the process has held (VmPeak), or the data it holds
// now (VmData), came within the margin of its limit, so a failed request was
// at most that much larger. False without such a limit. Allocates nothing.
bool MemoryNearlyFull();

// The same judgement on given figures (bytes), exposed for tests.
bool MemoryNearlyFull(uint64_t used, uint64_t limit);

}  // namespace vlq
