/*
 * Renders a set of fisheye clips by running two command-line tools in turn, the scene maker and
 * then the clip renderer, and hands back the folder that holds the result. Each set has its own
 * folder and lock file, both named after its parameters. The lock is held from the check for a
 * finished set until the new one is moved into place.
 */
#include "SharedClips.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "FisheyeRenderer.h"

extern char** environ;

namespace halvo_test {
namespace {

namespace fs = std::filesystem;

// Blocks until the program ends; a failed start, a signal or a non-zero exit all throw. No PATH
// lookup is done, so `program` must be a path.
void run(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of 1, so that both streams share the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " failed, see " + log);
  }
}

}  // namespace

// For size 512 the fourth argument is 512 * 31 / 64 = 248, just under half the width.
std::string clipOffset(int size) {
  return ringOffset(6, size, size, size * 31 / 64.0f, 12);
}

std::string sharedClips(const ClipSet& set) {
  // The defaults give "clips-60f30-512-1-1024-a". A new field that changes the clips must be added
  // here, or different sets would share a folder.
  std::ostringstream name;
  name << "clips-" << set.frames << "f" << set.fps << "-" << set.size << "-" << set.yawStep << "-" << set.sceneWidth
       << (set.audio ? "-a" : "");
  const fs::path root = fs::path(HALVO_BINARY_DIR) / "test-fixtures";
  const fs::path folder = root / name.str();
  fs::create_directories(root);

  const std::string lockPath = (root / (name.str() + ".lock")).string();
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
  // Closing the descriptor releases the lock on every exit, including a throw from run().
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (fs::exists(folder / "done")) return folder.string();

  // Rendered aside and moved in whole, so a killed run leaves no half set.
  const fs::path work = root / (name.str() + ".work");
  // Clears what a failed attempt left; its logs stay readable until then.
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string bin = HALVO_BIN_DIR;
  const std::string scene = (work / "scene.png").string();
  const std::string offset = clipOffset(set.size);
  run(bin + "/make_scene", {scene, std::to_string(set.sceneWidth)}, (work / "make_scene.log").string());
  std::vector<std::string> args{scene,
                                offset,
                                work.string(),
                                std::to_string(set.frames),
                                std::to_string(set.fps),
                                std::to_string(set.yawStep),
                                std::to_string(set.size) + "x" + std::to_string(set.size)};
  if (!set.audio) args.push_back("--no-audio");
  run(bin + "/render_fisheye_clips", args, (work / "render.log").string());
  std::ofstream(work / "offset.txt") << offset;
  std::ofstream(work / "done") << "ok";
  // A rename cannot replace a folder that has files in it.
  fs::remove_all(folder);
  fs::rename(work, folder);
  return folder.string();
}

}  // namespace halvo_test
