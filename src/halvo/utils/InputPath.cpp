/*
 * Explains why an input is missing through two independent lookups, which return text for the
 * caller's ERROR, or "" when they have nothing to add.
 */
#include "utils/InputPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

std::string input_path::whereMissing(const std::string& path) {
  if (path.empty() || path[0] == '/') return "";
  struct stat info;
  // lstat does not follow links, so a dangling symlink counts as present and gets no note.
  if (lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return "";
  std::vector<char> folder(4096);
  while (!getcwd(folder.data(), folder.size())) {
    // Only a too small buffer is retried, doubling from 4096 until it has passed 1 MiB.
    if (errno != ERANGE || folder.size() > (1u << 20)) {
      return std::string(" (a relative path, taken from the current folder, which cannot be named: ") +
             std::strerror(errno) + ")";
    }
    folder.resize(folder.size() * 2);
  }
  return std::string(" (a relative path, taken from the current folder ") + folder.data() + ")";
}

std::string input_path::fileAmongFolders(const std::string& path) {
  std::string folder = path;
  for (;;) {
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "";
    folder.erase(slash);
    struct stat info;
    // The nearest existing ancestor decides: for "a/b.jpg/c/d.jpg", "a/b.jpg/c" fails with
    // ENOTDIR, then "a/b.jpg" is returned.
    if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? "" : folder;
    if (errno != ENOENT && errno != ENOTDIR) return "";
  }
}
