// The limits on the process's memory: the address-space and data-segment
// limits read from the process, and control-group limits read from folders
// laid out as /proc and /sys/fs/cgroup are on cgroup v2, v1 and hybrid
// systems and in containers.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "av_toolbox/memory_limits.h"

namespace vlq {
namespace {

constexpr uint64_t kMegabyte = uint64_t(1) << 20;

// The cases fit a margin of 64 MB or a sixteenth of the limit, whichever is larger. Of 1400 MB a
// sixteenth is 87.5 MB, so 60 MB left is nearly full and 100 MB is not; of 16384 MB it is 1024 MB,
// so 984 MB left is nearly full.
TEST(MemoryLimits, NearlyFullWithinTheMarginOfTheLimit) {
  struct Case {
    uint64_t used, limit;
    bool nearlyFull;
  };
  const Case cases[] = {
      {350 * kMegabyte, 400 * kMegabyte, true},     // within 64 MB
      {300 * kMegabyte, 400 * kMegabyte, false},
      {1340 * kMegabyte, 1400 * kMegabyte, true},
      {1300 * kMegabyte, 1400 * kMegabyte, false},  // 100 MB left: more than a thread stack or a frame
      {15400 * kMegabyte, 16384 * kMegabyte, true}, // a sixteenth of a large limit
      {14000 * kMegabyte, 16384 * kMegabyte, false},
      {500 * kMegabyte, 400 * kMegabyte, true},     // a limit set below what is held
      {0, 400 * kMegabyte, false},            // the figure could not be read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryNearlyFull(c.used, c.limit), c.nearlyFull)
        << "used " << c.used / kMegabyte << " MB, limit " << c.limit / kMegabyte << " MB";
  }
}

// In a child process: sets the limit on `resource` to what the process holds
// now plus 4 MB, then exits 0 when the limits and the judgement say so.
int CheckUnderTightLimit(int resource, MemoryLimit::Kind kind) {
  // A lowered limit ends with the child, so the parent can go on to test the other resource under
  // its own limits.
  const pid_t pid = fork();
  if (pid == 0) {
    // /proc/self/statm: the size, then (sixth) the data, in pages.
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    if (statm == nullptr ||
        fscanf(statm, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &library, &data) != 6) {
      // _exit skips the exit handlers and the stdio buffers copied from the parent, so gtest's
      // output is not printed twice. 90 and 91 mark a setup that failed, apart from the verdicts 1
      // and 2.
      _exit(90);
    }
    fclose(statm);
    rlimit limit{};
    // Reading the limit first keeps rlim_max as it is, so only the soft limit changes below.
    getrlimit(resource, &limit);
    // The kernel counts in pages and the limit is in bytes: 50000 pages of 4096 bytes give
    // 204800000, and the 4 MB of room make it 208994304.
    limit.rlim_cur = (resource == RLIMIT_AS ? size : data) * sysconf(_SC_PAGESIZE) + 4 * kMegabyte;
    if (setrlimit(resource, &limit) != 0) _exit(91);
    if (!MemoryNearlyFull()) _exit(1);
    for (const MemoryLimit& found : MemoryLimits()) {
      // Other limits may be listed too, so the one just set is picked by its kind and exact value.
      // What it leaves may be up to 8 MB, twice the room given, because the process's size can
      // change after statm was read.
      if (found.kind == kind && found.limit == limit.rlim_cur && found.left() <= 8 * kMegabyte) _exit(0);
    }
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, such as 139 for a segmentation fault
  // (11), so a crash can't pass for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MemoryLimits, TheProcessUnderItsOwnLimits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator needs more room than the limits leave";
#endif
  rlimit as{}, data{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &data), 0);
  // A limit inherited from the environment may already be nearly used up, so a false answer is
  // expected only when neither is set.
  if (as.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY) EXPECT_FALSE(MemoryNearlyFull());
  EXPECT_EQ(CheckUnderTightLimit(RLIMIT_AS, MemoryLimit::kAddressSpace), 0)
      << "1: not nearly full, 2: the limit not listed with what it leaves";
  EXPECT_EQ(CheckUnderTightLimit(RLIMIT_DATA, MemoryLimit::kDataSegment), 0)
      << "1: not nearly full, 2: the limit not listed with what it leaves";
}

// A folder standing for "/": files given by their path below it.
class FakeRoot {
 public:
  explicit FakeRoot(const std::vector<std::pair<std::string, std::string>>& files) {
    // mkdtemp replaces the X's in place, hence a writable array and not a string literal.
    char name[] = "/tmp/memory-limits-XXXXXX";
    root = mkdtemp(name) ? name : "";
    for (const auto& file : files) {
      // The strings are joined before they become a path: file.first starts with a slash, and the
      // path operator / would drop the root in front of an absolute path.
      const std::filesystem::path path = root + file.first;
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so the content is in the file
      // before the code under test reads it.
      std::ofstream(path) << file.second;
    }
  }
  ~FakeRoot() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  std::string root;
};

// "<group> <file> <limit MB> <used MB>" for each limit found.
std::vector<std::string> Describe(const std::vector<MemoryLimit>& limits) {
  std::vector<std::string> lines;
  for (const MemoryLimit& limit : limits) {
    // A wrong kind is recorded without stopping, so the list is still complete for the comparison
    // that follows.
    EXPECT_EQ(limit.kind, MemoryLimit::kControlGroup);
    lines.push_back(limit.group + " " + limit.file + " " + std::to_string(limit.limit / kMegabyte) + " " +
                    std::to_string(limit.used / kMegabyte));
  }
  return lines;
}

// The newline ends the figure as it does in the kernel's own files, so the parser has to cope with
// it.
std::string Bytes(uint64_t mb) { return std::to_string(mb * kMegabyte) + "\n"; }

// In a mountinfo line the fourth field is the part of the hierarchy that is mounted and the fifth
// is where; the file system's type follows the lone dash, and its options come last.
const char kV2Mounts[] =
    "24 1 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// The memory controller is named only in the options of the third line, so its files must be
// looked for under that mount and not under the cgroup2 one.
const char kHybridMounts[] =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(MemoryLimits, ControlGroupFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // The lines are compared in order: the process's own group first, then the groups above it. A
    // group without a limit gives no line.
    std::vector<std::string> expected;
  };
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/memory";
  // Use is counted less the inactive file cache: 700 - 200 = 500 MB in the first case, 900 - 100 =
  // 800 MB in the hybrid one. Without a memory.stat the whole figure stands, as the 3000 MB of
  // jobs.slice. In the container the mount's root equals the group's path, so the files lie right
  // at the mount point while the group keeps its full name. In the last mount line \040 is
  // mountinfo's escape for a space.
  const std::vector<Case> cases = {
      {"v2: the process's group and the group above it; the cache the kernel can drop is not counted",
       {{"/proc/self/cgroup", "0::/jobs.slice/job-7.scope\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {v2 + "/jobs.slice/job-7.scope/memory.max", Bytes(2048)},
        {v2 + "/jobs.slice/job-7.scope/memory.high", "max\n"},
        {v2 + "/jobs.slice/job-7.scope/memory.current", Bytes(700)},
        {v2 + "/jobs.slice/job-7.scope/memory.stat", "anon 400\nfile 300\ninactive_file " +
                                                          std::to_string(200 * kMegabyte) + "\nactive_file 5\n"},
        {v2 + "/jobs.slice/memory.max", "max\n"},
        {v2 + "/jobs.slice/memory.high", Bytes(6144)},
        {v2 + "/jobs.slice/memory.current", Bytes(3000)}},
       {"/jobs.slice/job-7.scope memory.max 2048 500", "/jobs.slice memory.high 6144 3000"}},
      {"v2 without any limit",
       {{"/proc/self/cgroup", "0::/user.slice\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {v2 + "/user.slice/memory.max", "max\n"},
        {v2 + "/user.slice/memory.high", "max\n"},
        {v2 + "/user.slice/memory.current", Bytes(100)}},
       {}},
      {"v2 in a container whose mount shows only its own part of the hierarchy",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo",
         "500 400 0:22 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
        {v2 + "/memory.max", Bytes(1024)},
        {v2 + "/memory.current", Bytes(300)}},
       {"/docker/abc memory.max 1024 300"}},
      {"hybrid: the memory controller on v1, v2 holding no memory files",
       {{"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/work/one\n1:cpu:/\n0::/\n"},
        {"/proc/self/mountinfo", kHybridMounts},
        {v1 + "/work/one/memory.limit_in_bytes", Bytes(1536)},
        {v1 + "/work/one/memory.usage_in_bytes", Bytes(900)},
        {v1 + "/work/one/memory.stat", "cache 1\ntotal_inactive_file " + std::to_string(100 * kMegabyte) + "\n"},
        {v1 + "/work/memory.limit_in_bytes", "9223372036854771712\n"},
        {v1 + "/work/memory.usage_in_bytes", Bytes(900)},
        {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"}},
       {"/work/one memory.limit_in_bytes 1536 800"}},
      {"v1 with the memory controller mounted together with another",
       {{"/proc/self/cgroup", "3:cpu,memory:/batch\n"},
        {"/proc/self/mountinfo",
         "35 31 0:32 / /sys/fs/cgroup/cpu\\040memory rw - cgroup cgroup rw,cpu,memory\n"},
        {"/sys/fs/cgroup/cpu memory/batch/memory.limit_in_bytes", Bytes(512)},
        {"/sys/fs/cgroup/cpu memory/batch/memory.usage_in_bytes", Bytes(10)}},
       {"/batch memory.limit_in_bytes 512 10"}},
      {"no control-group files at all", {}, {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, removed at the end of the pass, so no file of one case can
    // supply a limit to the next.
    FakeRoot root(c.files);
    ASSERT_FALSE(root.root.empty());
    EXPECT_EQ(Describe(ControlGroupLimits(root.root)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vlq
