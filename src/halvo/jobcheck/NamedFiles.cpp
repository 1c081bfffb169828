/*
 * Lists the names a job uses and tells whether a given path is one of them. An Index maps both
 * device and inode, for files that exist, and resolved path, for every name, to a position in its
 * list. Lookups try the inode first and then the path, resolved by the same code as at building,
 * so the two sides compare alike.
 */
#include "jobcheck/NamedFiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "model/StitchParam.h"
#include "model/SequenceOutputs.h"

namespace named_files {

// The parameter file comes first, so a file that is also listed as a photo is reported as the
// parameter file.
std::vector<Named> inputs(const StitchParam& param, const std::string& paramFile) {
  std::vector<Named> files = {{"parameter file", paramFile, paramFile}};
  for (const std::string& gyro : param.gyro.files) files.push_back({"gyro file", gyro, gyro});
  const std::string role = param.input.type == InputParam::kVideo ? "input clip" : "input photo";
  for (const std::string& file : param.input.namedFiles) files.push_back({role, file, file});
  return files;
}

// A sequence without groups gives an empty list; other jobs give one entry even when dst is empty.
std::vector<Named> outputs(const StitchParam& param) {
  const int32_t type = param.input.type;
  if (type != InputParam::kTimelapse && type != InputParam::kBurst) {
    return {{"output", param.output.dst, param.output.dst}};
  }
  std::vector<Named> names;
  for (size_t i = 0; i < param.input.groups.size(); ++i) {
    const int number = sequence_outputs::groupNumber(param, i);
    const std::string path = sequence_outputs::path(param.output.dst, number);
    names.push_back({"output", path, path + " of group " + std::to_string(number)});
  }
  return names;
}

Index::Index(std::vector<Named> files) : files_(std::move(files)) {
  // The first naming of a file is the one messages give.
  for (size_t i = 0; i < files_.size(); ++i) {
    struct stat info;
    // stat follows links, so a link and its target share one key, and emplace leaves an earlier
    // entry in place.
    if (stat(files_[i].path.c_str(), &info) == 0) byInode_.emplace(std::make_pair(info.st_dev, info.st_ino), i);
    byPath_.emplace(resolved(files_[i].path), i);
  }
}

// The pointer leads into files_, so it must not outlive the Index.
const Named* Index::find(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    const auto found = byInode_.find(std::make_pair(info.st_dev, info.st_ino));
    if (found != byInode_.end()) return &files_[found->second];
  }
  // An existing file with an unknown inode gets here too, since it may have been made after the
  // index was built.
  const auto found = byPath_.find(resolved(path));
  return found == byPath_.end() ? nullptr : &files_[found->second];
}

namespace {

// As resolvedPath; `folders` keeps each folder resolved once.
std::string resolve(const std::string& path, std::map<std::string, std::string>& folders) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path given(path);
  const fs::path name = given.filename();
  // "a/..", "a/." and "a/" name a folder: resolved whole.
  if (name.empty() || name == "." || name == "..") {
    const fs::path whole = fs::weakly_canonical(fs::absolute(given, error), error);
    return error ? fs::absolute(given, error).lexically_normal().string() : whole.string();
  }
  const std::string folder = given.parent_path().string();
  auto known = folders.find(folder);
  if (known == folders.end()) {
    // A bare "p.jpg" has an empty parent, which stands for the current folder.
    const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), error);
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error) real = absolute.lexically_normal();
    known = folders.emplace(folder, real.string()).first;
  }
  // The name is added back unresolved: with /in a link to /mnt/x, "/in/p.jpg" gives "/mnt/x/p.jpg"
  // even if p.jpg is itself a link.
  return (fs::path(known->second) / name).string();
}

}  // namespace

std::string resolvedPath(const std::string& path) {
  std::map<std::string, std::string> folders;
  return resolve(path, folders);
}

std::string Index::resolved(const std::string& path) { return resolve(path, folders_); }

}  // namespace named_files
