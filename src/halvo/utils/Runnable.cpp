/*
 * Judges whether the kernel could execute a file, without running it, and gives the reason when
 * not. `canStartAt` checks the file itself, finds the interpreter it depends on, either an ELF
 * loader or the program on a "#!" line, and calls itself on that. The chain ends well at a file
 * that needs no interpreter, and a failure further down is wrapped in the reason of each file
 * above it.
 */
#include "utils/Runnable.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runnable {

namespace {

// The kernel's limits: the "#!" line it reads, the scripts it follows.
constexpr size_t kHashBangLine = 256;
constexpr int kMaxDepth = 4;

bool readAt(int fd, off_t at, void* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, static_cast<char*>(out) + done, length - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // The file ending before `length` bytes counts as failure, so callers never use a partly
    // filled structure.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The loader an ELF program names (PT_INTERP), "" when it names none
// (a static program). False when the headers do not read as ELF.
template <typename Header, typename ProgramHeader>
bool elfInterpreter(int fd, std::string& interpreter) {
  Header header;
  if (!readAt(fd, 0, &header, sizeof(header))) return false;
  // The offsets below step by this structure's size, so a table with another entry size cannot be
  // read. With no entries at all there is simply no loader to find.
  if (header.e_phentsize != sizeof(ProgramHeader)) return header.e_phnum == 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader program;
    if (!readAt(fd, static_cast<off_t>(header.e_phoff + i * sizeof(ProgramHeader)), &program, sizeof(program))) {
      return false;
    }
    if (program.p_type != PT_INTERP) continue;
    // Bounding the size from the file first keeps a corrupt header from causing a huge allocation.
    if (program.p_filesz == 0 || program.p_filesz > PATH_MAX) return false;
    std::string text(program.p_filesz, '\0');
    if (!readAt(fd, static_cast<off_t>(program.p_offset), &text[0], text.size())) return false;
    // The path is stored with its terminating NUL; going through `c_str()` drops it and anything
    // after it.
    interpreter = text.c_str();
    return true;
  }
  interpreter.clear();
  return true;
}

bool canStartAt(const std::string& path, int depth, std::string& why) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "it is not a regular file";
    return false;
  }
  if (access(path.c_str(), X_OK) != 0) {
    why = std::string("it may not be executed (") + std::strerror(errno) + ")";
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Executable but unreadable: the kernel reads it all the same.
    return true;
  }
  char start[kHashBangLine] = {};
  const ssize_t got = pread(fd, start, sizeof(start), 0);
  std::string interpreter;
  bool known = false;
  if (got >= SELFMAG && std::memcmp(start, ELFMAG, SELFMAG) == 0) {
    // The class byte picks the 64-bit or 32-bit header layout; any other value, or a file ending
    // before that byte, counts as damaged.
    known = got > EI_CLASS && (start[EI_CLASS] == ELFCLASS64 ? elfInterpreter<Elf64_Ehdr, Elf64_Phdr>(fd, interpreter)
                               : start[EI_CLASS] == ELFCLASS32 ? elfInterpreter<Elf32_Ehdr, Elf32_Phdr>(fd, interpreter)
                                                               : false);
    if (!known) why = "its ELF header is damaged";
  } else if (got >= 2 && start[0] == '#' && start[1] == '!') {
    // The interpreter is the first word after "#!", up to a blank or the
    // line's end, on the first line the kernel reads.
    const std::string line(start + 2, static_cast<size_t>(got) - 2);
    const size_t from = line.find_first_not_of(" \t");
    const size_t end = from == std::string::npos ? std::string::npos : line.find_first_of(" \t\n", from);
    const size_t to = end == std::string::npos ? line.size() : end;
    if (from == std::string::npos || line[from] == '\n') {
      why = "its #! line names no interpreter";
    } else {
      interpreter = line.substr(from, to - from);
      known = true;
    }
  } else {
    why = "it is neither a program nor a script starting with #!";
  }
  close(fd);
  // An empty interpreter with `known` set is a static program, which can start. With `known`
  // unset, `why` already holds the reason.
  if (!known || interpreter.empty()) return known;
  // The first file has depth 0, so at most five are examined, and the one at depth 4 must need no
  // interpreter. This also stops a script that names itself as its interpreter.
  if (depth >= kMaxDepth) {
    why = "its interpreters are nested too deep";
    return false;
  }
  std::string inner;
  if (canStartAt(interpreter, depth + 1, inner)) return true;
  why = "its interpreter " + interpreter + " cannot be started (" + inner + ")";
  return false;
}

}  // namespace

bool canStart(const std::string& path, std::string& why) { return canStartAt(path, 0, why); }

}  // namespace runnable
