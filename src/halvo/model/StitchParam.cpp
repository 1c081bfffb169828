#include "model/StitchParam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>

#include "llog.h"
#include "model/XmlLimits.h"

namespace {

// Reads a regular file within XmlLimits::kMaxBytes; a larger one is not read
// and `problem` names its size (a file that grows while read is caught by the
// limits' own size check). False when it cannot be opened; TinyXML then
// reports why.
bool readWithinLimit(const std::string& path, std::string& text, std::string& problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) == 0 && !XmlLimits::checkSize(static_cast<uint64_t>(info.st_size), problem)) {
    close(fd);
    return true;
  }
  char buffer[65536];
  while (text.size() <= XmlLimits::kMaxBytes) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

bool StitchParam::parseXml(const std::string& path) {
  // TinyXML sizes its buffer from the file length: a folder or a device would
  // make it allocate nonsense or block, so only regular files are read.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    LLOG(ERROR) << "cannot load xml file" << "Not a regular file." << ",file:" << path;
    return false;
  }
  {
    std::string text;
    std::string problem;
    if (readWithinLimit(path, text, problem) &&
        (!problem.empty() || !XmlLimits::check(text, problem))) {
      LLOG(ERROR) << "cannot load xml file" << problem << ",file:" << path;
      return false;
    }
  }
  TiXmlDocument doc(path);
  if (!doc.LoadFile(TIXML_DEFAULT_ENCODING)) {
    LLOG(ERROR) << "cannot load xml file" << doc.ErrorDesc() << ",file:" << path;
    return false;
  }
  TiXmlElement* root = doc.FirstChildElement("stitchParam");
  if (!root) {
    LLOG(ERROR) << "root element is not stitchParam,file:" << path;
    return false;
  }

  TiXmlElement* element = root->FirstChildElement("input");
  if (!element || !input.parseXml(element)) {
    LLOG(ERROR) << "failed to  parse input";
    return false;
  }
  if ((element = root->FirstChildElement("preference"))) preference.parseXml(element);
  element = root->FirstChildElement("blend");
  if (!element || !blend.parseXml(element)) {
    LLOG(ERROR) << "failed to parse blend";
    return false;
  }
  if ((element = root->FirstChildElement("gyro")) && !gyro.parseXml(element)) {
    LLOG(ERROR) << "failed to parse gyro";
    return false;
  }
  element = root->FirstChildElement("output");
  if (!element || !output.parseXml(element)) {
    LLOG(ERROR) << "failed to parse output";
    return false;
  }
  return true;
}
