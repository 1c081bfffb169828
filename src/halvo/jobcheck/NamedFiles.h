#pragma once
// Every file a job names and every name it writes, and a way to tell whether
// two names lead to one file: the job writes its log and its outputs only
// where none of its inputs is, whether that input exists yet or not.
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

class StitchParam;

namespace named_files {

struct Named {
  std::string role;  // "parameter file", "input photo", "input clip", "gyro file", "output"
  std::string path;
  std::string shown;  // how a message names it: the path, and for a sequence output its group
};

// The parameter file, the gyro files and every file of every group under
// <input>: dropped groups, groups of the other kind and files beyond
// lensCount too.
std::vector<Named> inputs(const StitchParam& param, const std::string& paramFile);

// What the job writes: dst, or for a time-lapse or burst each
// output_<n>.jpg in the dst folder.
std::vector<Named> outputs(const StitchParam& param);

// `path` with its folder resolved (symbolic links, "..", the current folder)
// and its last component as written, which may not exist yet or be a link
// the job replaces; a path ending in "/", "." or ".." names a folder and is
// resolved whole. Two names of one file, made yet or not, resolve alike.
std::string resolvedPath(const std::string& path);

// Looks names up among `files`: one whose file exists is found by device and
// inode (links, other spellings); any is found by its path with its folder
// resolved (symbolic links, "..", the current folder), so that a name the
// job has not made yet is found too.
class Index {
 public:
  explicit Index(std::vector<Named> files);
  // The file `path` names, or null.
  const Named* find(const std::string& path);

 private:
  std::string resolved(const std::string& path);

  std::vector<Named> files_;
  std::map<std::pair<dev_t, ino_t>, size_t> byInode_;
  std::map<std::string, size_t> byPath_;
  // Folders resolved once each: a long time-lapse names thousands of photos in a few folders.
  std::map<std::string, std::string> folders_;
};

}  // namespace named_files
