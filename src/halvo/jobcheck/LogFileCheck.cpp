#include "jobcheck/LogFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "jobcheck/NamedFiles.h"
#include "llog.h"
#include "model/SequenceOutputs.h"
#include "model/XmlLimits.h"

namespace log_file {

namespace {

// Where `path` leads when it is a symbolic link, dangling or not: the file
// the log would create or append to. The path itself when it is no link.
std::string finalTarget(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    char target[4096];
    const ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
    if (n <= 0) break;
    const std::string next(target, static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    at = next[0] == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
  return at;
}

// The parameter file's text, up to the size the reader accepts; empty when
// it is no regular file or cannot be read.
std::string rawText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) XmlLimits::readText(fd, text);
  close(fd);
  return text;
}

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x110000) {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// `text` with the five named entities and character references decoded; an
// unknown or broken one is kept as written.
std::string decoded(const std::string& text) {
  static const std::pair<const char*, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '&') {
      out += text[at++];
      continue;
    }
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (text.compare(at, std::strlen(name), name) == 0) {
        out += c;
        at += std::strlen(name);
        done = true;
        break;
      }
    }
    const size_t end = text.find(';', at);
    if (!done && text.compare(at, 2, "&#") == 0 && end != std::string::npos && end - at <= 10) {
      const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
      const std::string digits = text.substr(at + (hex ? 3 : 2), end - at - (hex ? 3 : 2));
      char* stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (!digits.empty() && stop && *stop == '\0') {
        appendUtf8(out, code);
        at = end + 1;
        done = true;
      }
    }
    if (!done) out += text[at++];
  }
  return out;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The log file is not open: the refusal goes to standard output, where the
// host reads, and to standard error, where it always went.
void refuse(const std::string& text) {
  LLOG(ERROR) << text;
  const bool saved = vlq::log_to_stderr;
  vlq::log_to_stderr = true;
  LLOG(ERROR) << text;
  vlq::log_to_stderr = saved;
}

}  // namespace

void scanValues(const std::string& text, const StitchParam::ValueSeen& onValue) {
  std::string element;  // the last tag opened
  const auto addText = [&](const std::string& where, const std::string& raw) {
    const std::string value = decoded(raw);
    const std::string bare = trimmed(value);
    if (bare.empty()) return;
    onValue(where, value);
    if (bare != value) onValue(where, bare);
  };
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('<', at);
    addText("<" + element + ">", text.substr(at, open == std::string::npos ? std::string::npos : open - at));
    if (open == std::string::npos) break;
    at = open + 1;
    size_t nameEnd = at;
    while (nameEnd < text.size() && !isSpace(text[nameEnd]) && text[nameEnd] != '>' && text[nameEnd] != '/' &&
           text[nameEnd] != '"' && text[nameEnd] != '\'') {
      ++nameEnd;
    }
    const std::string name = text.substr(at, nameEnd - at);
    if (!name.empty() && name[0] != '/' && name[0] != '?' && name[0] != '!') element = name;
    at = nameEnd;
    // Through the tag: quoted values (a '>' inside one does not end it).
    std::string attribute;
    size_t wordStart = std::string::npos;
    while (at < text.size() && text[at] != '>' && text[at] != '<') {
      const char c = text[at];
      if (c == '"' || c == '\'') {
        const std::string where = "<" + name + (attribute.empty() ? "" : " " + attribute) + ">";
        const size_t close = text.find(c, at + 1);
        const size_t nextTag = text.find('<', at + 1);
        if (close != std::string::npos && (nextTag == std::string::npos || close < nextTag)) {
          addText(where, text.substr(at + 1, close - at - 1));
          at = close + 1;
        } else {
          // A quote not closed within its tag: the value up to the tag's end.
          const size_t tagEnd = text.find_first_of("<>", at + 1);
          std::string raw = text.substr(at + 1, tagEnd == std::string::npos ? std::string::npos : tagEnd - at - 1);
          if (!raw.empty() && raw.back() == '/') raw.pop_back();
          addText(where, raw);
          at = tagEnd == std::string::npos ? text.size() : tagEnd;
        }
        wordStart = std::string::npos;
        continue;
      }
      if (isSpace(c) || c == '=' || c == '/') {
        if (wordStart != std::string::npos) attribute = text.substr(wordStart, at - wordStart);
        wordStart = std::string::npos;
      } else if (wordStart == std::string::npos) {
        wordStart = at;
      }
      ++at;
    }
    if (at < text.size() && text[at] == '>') ++at;
  }
}

Words::Words(const std::string& logFile) {
  if (logFile.empty()) return;
  struct stat info;
  if (stat(logFile.c_str(), &info) == 0) {
    wanted_ = S_ISREG(info.st_mode);
    device_ = info.st_dev;
    inode_ = info.st_ino;
  } else if (errno == ENOENT) {
    // A log the job would make, itself or through a dangling link: a word
    // names it when it is the path the log would be made at, since the job
    // the parameter file describes would read or write a file there.
    wanted_ = byPath_ = true;
    target_ = named_files::resolvedPath(finalTarget(logFile));
    targetName_ = std::filesystem::path(target_).filename().string();
  }
  // A time-lapse or burst writes output_<n>.jpg into the folder its dst
  // names: a log of such a name is named by that folder.
  if (wanted_) {
    const std::filesystem::path where(named_files::resolvedPath(finalTarget(logFile)));
    if (sequence_outputs::numberOf(where.filename().string()) >= 0) {
      outputFolder_ = where.parent_path().string();
      outputFolderName_ = where.parent_path().filename().string();
    }
  }
}

bool Words::namesOutputFolder(const std::string& value) const {
  if (outputFolder_.empty()) return false;
  std::string folder = value;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Only a word ending in the folder's name can be its path.
  return folder.size() >= outputFolderName_.size() &&
         folder.compare(folder.size() - outputFolderName_.size(), outputFolderName_.size(), outputFolderName_) == 0 &&
         named_files::resolvedPath(folder) == outputFolder_;
}

void Words::see(const std::string& where, const std::string& value) {
  seenAny_ = true;
  if (!wanted_ || found() || value.empty()) return;
  bool names = false;
  if (byPath_) {
    // Only a word ending in the target's name can be its path.
    names = value.size() >= targetName_.size() &&
            value.compare(value.size() - targetName_.size(), targetName_.size(), targetName_) == 0 &&
            named_files::resolvedPath(value) == target_;
  } else {
    struct stat info;
    names = stat(value.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
  }
  if (!names && namesOutputFolder(value)) {
    names = true;
    inOutputFolder_ = true;
  }
  if (names) {
    where_ = where;
    value_ = value;
  }
}

bool isNoJobFile(const StitchParam& param, bool parsed, Words& words, const std::string& paramFile,
                 const std::string& logFile) {
  if (logFile.empty()) return true;
  // What the reader met, with its role, first; then the parameter file's own words.
  std::vector<named_files::Named> files = named_files::inputs(param, paramFile);
  if (!param.output.dst.empty()) {
    for (named_files::Named& output : named_files::outputs(param)) files.push_back(std::move(output));
  }
  named_files::Index index(std::move(files));
  const named_files::Named* named = index.find(logFile);
  if (!named) {
    const std::string target = finalTarget(logFile);
    if (target != logFile) named = index.find(target);
  }
  std::string role, shown;
  if (named) {
    role = named->role;
    shown = named->shown;
  } else {
    if (words.wanted() && !words.seenAny()) {
      scanValues(rawText(paramFile), [&](const std::string& where, const std::string& value) { words.see(where, value); });
    }
    if (!words.found()) return true;
    role = words.inOutputFolder() ? "panorama name in the folder named in " + words.where()
                                  : "file named in " + words.where();
    shown = words.value();
  }
  refuse("the log file " + logFile + " is the " + role + " " + shown +
         (role == "output" && parsed ? "; the job would write its panorama over its log"
                                     : "; the log would be written into it") +
         ": give -l a file of its own");
  return false;
}

bool isNoReportFile(const std::string& reportPath, const std::string& logFile) {
  if (logFile.empty() || reportPath.empty()) return true;
  named_files::Index index({{"system report", reportPath, reportPath}});
  const named_files::Named* named = index.find(logFile);
  if (!named) {
    const std::string target = finalTarget(logFile);
    if (target != logFile) named = index.find(target);
  }
  if (!named) return true;
  refuse("the log file " + logFile + " is the " + named->role + " " + named->shown +
         "; the report would be written over the log: give -l a file of its own");
  return false;
}

bool mayAppendTo(const std::string& logFile) {
  struct stat info;
  if (logFile.empty() || stat(logFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    return true;
  }
  // Where standard output or error already goes (-l /dev/stdout) is no file of anyone else.
  for (int fd : {1, 2}) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && stream.st_dev == info.st_dev && stream.st_ino == info.st_ino) return true;
  }
  std::string why;
  const int fd = open(logFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Neither readable nor writable: opening it fails as before, and the job goes on.
    if (access(logFile.c_str(), W_OK) != 0) return true;
    why = std::string(" (it cannot be read: ") + std::strerror(errno) + ")";
  } else {
    char head[256];
    ssize_t n;
    do {
      n = read(fd, head, sizeof(head));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n > 0 && vlq::StartsWithLinePrefix(std::string(head, static_cast<size_t>(n)))) return true;
  }
  refuse("the log file " + logFile + " is not a log of this program" + why +
         "; the log would be written into it: give -l a new file, an empty one or an earlier log");
  return false;
}

bool mayBeNamedUnseen(const std::string& paramFile, const std::string& logFile) {
  struct stat info;
  if (logFile.empty() || stat(paramFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
    return false;
  }
  if (stat(logFile.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && info.st_size == 0;
}

bool isFifo(const std::string& logFile) {
  struct stat info;
  return !logFile.empty() && stat(logFile.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace log_file
