#include "jobcheck/LogFileCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "jobcheck/NamedFiles.h"
#include "llog.h"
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
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    char buffer[65536];
    while (text.size() < XmlLimits::kMaxBytes) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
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

}  // namespace

std::vector<StitchParam::XmlValue> scanValues(const std::string& text) {
  std::vector<StitchParam::XmlValue> values;
  std::string element;  // the last tag opened
  const auto addText = [&](const std::string& where, const std::string& raw) {
    const std::string value = decoded(raw);
    if (!trimmed(value).empty()) values.push_back({where, value});
    if (trimmed(value) != value && !trimmed(value).empty()) values.push_back({where, trimmed(value)});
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
    if (name == "/" + element) element.clear();
  }
  return values;
}

namespace {

bool leadsToExistingFile(const std::string& logFile) {
  struct stat info;
  return !logFile.empty() && stat(logFile.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDanglingLink(const std::string& logFile) {
  struct stat info;
  return !logFile.empty() && lstat(logFile.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
         stat(logFile.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

bool mayBeNamedFile(const std::string& logFile) { return leadsToExistingFile(logFile) || isDanglingLink(logFile); }

bool isNoJobFile(const StitchParam& param, bool parsed, const std::vector<StitchParam::XmlValue>& values,
                 const std::string& paramFile, const std::string& logFile) {
  if (logFile.empty()) return true;
  // What the reader met first, with its role; then the parameter file's own
  // words that name existing files, when the log is one.
  std::vector<named_files::Named> files = named_files::inputs(param, paramFile);
  if (!param.output.dst.empty()) {
    for (named_files::Named& output : named_files::outputs(param)) files.push_back(std::move(output));
  }
  // A dangling link would make the file it leads to: any word may name that
  // file, existing or not. Otherwise only words naming an existing file count.
  const bool dangling = isDanglingLink(logFile);
  if (dangling || leadsToExistingFile(logFile)) {
    const std::vector<StitchParam::XmlValue> scanned =
        values.empty() ? scanValues(rawText(paramFile)) : std::vector<StitchParam::XmlValue>();
    std::unordered_set<std::string> seen;
    for (const StitchParam::XmlValue& value : values.empty() ? scanned : values) {
      struct stat info;
      if (value.value.empty() || !seen.insert(value.value).second) continue;
      if (!dangling && (stat(value.value.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) continue;
      files.push_back({"file named in " + value.where, value.value, value.value});
    }
  }
  named_files::Index index(std::move(files));
  const named_files::Named* named = index.find(logFile);
  if (!named) {
    const std::string target = finalTarget(logFile);
    if (target != logFile) named = index.find(target);
  }
  if (!named) return true;
  const bool saved = vlq::log_to_stderr;
  vlq::log_to_stderr = true;
  LLOG(ERROR) << "the log file " << logFile << " is the " << named->role << " " << named->shown
              << (named->role == "output" && parsed ? "; the job would write its panorama over its log"
                                                    : "; the log would be written into it")
              << ": give -l a file of its own";
  vlq::log_to_stderr = saved;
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
  const bool saved = vlq::log_to_stderr;
  vlq::log_to_stderr = true;
  LLOG(ERROR) << "the log file " << logFile << " is not a log of this program" << why
              << "; the log would be written into it: give -l a new file, an empty one or an earlier log";
  vlq::log_to_stderr = saved;
  return false;
}

bool isFifoWithoutReader(const std::string& logFile) {
  struct stat info;
  if (logFile.empty() || stat(logFile.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  const int fd = open(logFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  if (errno != ENXIO) return false;
  LLOG(WARNING) << "the log file " << logFile
                << " is a FIFO no program reads; the log goes to standard output only";
  return true;
}

}  // namespace log_file
