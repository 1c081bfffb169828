#include "av_toolbox/memory_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

// The soft limit of `resource` in bytes, or 0 without one.
uint64_t ResourceLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// A whole small file as text; "" when it cannot be read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A limit file's number; 0 for "max", a missing file or other text. cgroup v1
// writes "no limit" as a number near 2^63.
uint64_t LimitFileBytes(const std::string& path) {
  const std::string text = ReadText(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  const uint64_t value = strtoull(text.c_str(), nullptr, 10);
  return value >= (uint64_t(1) << 62) ? 0 : value;
}

// The value of `key` in a memory.stat file; 0 when absent.
uint64_t StatValue(const std::string& stat, const std::string& key) {
  std::istringstream lines(stat);
  std::string name;
  uint64_t value = 0;
  while (lines >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Hierarchy {
  bool v2 = false;
  std::string path;        // the process's group, as /proc/self/cgroup says
  std::string mountRoot;   // the part of the hierarchy the mount shows
  std::string mountPoint;  // where it is mounted
};

bool HasMemory(const std::string& list) {
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item == "memory") return true;
  }
  return false;
}

// The process's memory hierarchies: cgroup v2's and v1's memory controller's
// (a hybrid system has both; only one holds the memory files).
std::vector<Hierarchy> MemoryHierarchies(const std::string& root) {
  std::vector<Hierarchy> found;
  std::istringstream groups(ReadText(root + "/proc/self/cgroup"));
  std::string line;
  std::string v2Path, v1Path;
  bool haveV2 = false, haveV1 = false;
  while (std::getline(groups, line)) {
    // hierarchy-ID:controller-list:path (the path may hold colons)
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2Path = path;
      haveV2 = true;
    } else if (HasMemory(controllers)) {
      v1Path = path;
      haveV1 = true;
    }
  }
  std::istringstream mounts(ReadText(root + "/proc/self/mountinfo"));
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, mountRoot, mountPoint, type, source, options;
    before >> id >> parent >> device >> mountRoot >> mountPoint;
    after >> type >> source >> options;
    Hierarchy hierarchy;
    if (type == "cgroup2" && haveV2) {
      hierarchy.v2 = true;
      hierarchy.path = v2Path;
    } else if (type == "cgroup" && haveV1 && HasMemory(options)) {
      hierarchy.path = v1Path;
    } else {
      continue;
    }
    hierarchy.mountRoot = Unescape(mountRoot);
    hierarchy.mountPoint = Unescape(mountPoint);
    found.push_back(hierarchy);
  }
  return found;
}

}  // namespace

std::string MemoryLimit::name() const {
  switch (kind) {
    case kAddressSpace:
      return "the address-space limit";
    case kDataSegment:
      return "the data-segment limit";
    case kControlGroup:
      break;
  }
  return "the " + file + " of control group " + group;
}

std::vector<MemoryLimit> ControlGroupLimits(const std::string& root) {
  std::vector<MemoryLimit> limits;
  for (const Hierarchy& hierarchy : MemoryHierarchies(root)) {
    // The group's folder below the mount point; a group outside what the
    // mount shows has none.
    std::string relative = hierarchy.path;
    if (hierarchy.mountRoot != "/") {
      if (relative.compare(0, hierarchy.mountRoot.size(), hierarchy.mountRoot) != 0) continue;
      relative = relative.substr(hierarchy.mountRoot.size());
    }
    if (relative.empty() || relative[0] != '/') relative = "/" + relative;
    if (relative.find("/..") != std::string::npos) continue;
    // From the process's group up to the top of the mount: a limit on any of
    // them holds the process.
    for (std::string group = relative;;) {
      const std::string folder = root + hierarchy.mountPoint + (group == "/" ? "" : group);
      const std::string stat = ReadText(folder + "/memory.stat");
      const std::vector<std::string> limitFiles =
          hierarchy.v2 ? std::vector<std::string>{"memory.max", "memory.high"}
                       : std::vector<std::string>{"memory.limit_in_bytes"};
      const uint64_t current = hierarchy.v2 ? LimitFileBytes(folder + "/memory.current")
                                            : LimitFileBytes(folder + "/memory.usage_in_bytes");
      const uint64_t cache = StatValue(stat, hierarchy.v2 ? "inactive_file" : "total_inactive_file");
      for (const std::string& file : limitFiles) {
        const uint64_t bytes = LimitFileBytes(folder + "/" + file);
        if (bytes == 0) continue;
        MemoryLimit limit;
        limit.kind = MemoryLimit::kControlGroup;
        limit.limit = bytes;
        limit.used = current > cache ? current - cache : 0;
        limit.group = hierarchy.mountRoot == "/" ? group
                                                 : hierarchy.mountRoot + (group == "/" ? "" : group);
        limit.file = file;
        limits.push_back(limit);
      }
      if (group == "/") break;
      const size_t slash = group.rfind('/');
      group = slash == 0 ? "/" : group.substr(0, slash);
    }
  }
  return limits;
}

std::vector<MemoryLimit> MemoryLimits() {
  std::vector<MemoryLimit> limits;
  // Each resource limit against the part of the process it counts.
  const auto resource = [&](int which, MemoryLimit::Kind kind, const char* usedField) {
    if (const uint64_t bytes = ResourceLimit(which)) {
      MemoryLimit limit;
      limit.kind = kind;
      limit.limit = bytes;
      limit.used = StatusBytes(usedField);
      limits.push_back(limit);
    }
  };
  resource(RLIMIT_AS, MemoryLimit::kAddressSpace, "VmSize:");
  resource(RLIMIT_DATA, MemoryLimit::kDataSegment, "VmData:");
  for (const MemoryLimit& limit : ControlGroupLimits("")) limits.push_back(limit);
  return limits;
}

bool MemoryNearlyFull(uint64_t used, uint64_t limit) {
  // Thread stacks (8 MB each) and picture buffers of large frames are the
  // requests that fail: a sixteenth of the limit, at least 64 MB.
  const uint64_t margin = std::max<uint64_t>(uint64_t(64) << 20, limit / 16);
  return used > 0 && used + margin >= limit;
}

bool MemoryNearlyFull() {
  const uint64_t addressSpace = ResourceLimit(RLIMIT_AS);
  if (addressSpace > 0 && MemoryNearlyFull(StatusBytes("VmPeak:"), addressSpace)) return true;
  // No peak of the data is kept: what is held now, which a failed request's
  // clean-up may already have lowered.
  const uint64_t data = ResourceLimit(RLIMIT_DATA);
  return data > 0 && MemoryNearlyFull(StatusBytes("VmData:"), data);
}

}  // namespace vlq
