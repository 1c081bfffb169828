#include "model/StitchParam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "llog.h"
#include "model/XmlEndTag.h"
#include "model/XmlLimits.h"
#include "model/XmlNames.h"
#include "model/XmlText.h"
#include "utils/InputPath.h"

namespace {

// Reads a regular file within XmlLimits::kMaxBytes; a larger one is not read
// and `problem` names its size (a file that grows while read is caught by the
// limits' own size check). False when it cannot be opened, with the reason
// in `problem`.
bool readWithinLimit(const std::string& path, std::string& text, std::string& problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int reason = errno;
    problem = std::strerror(reason) + input_path::whereMissing(path);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) == 0 && !XmlLimits::checkSize(static_cast<uint64_t>(info.st_size), problem)) {
    close(fd);
    return true;
  }
  XmlLimits::readText(fd, text);
  close(fd);
  return true;
}

// The fixed text first, as tools that read the log expect it; then the file
// and what is wrong with it.
void loadError(const std::string& path, const std::string& problem) {
  LLOG(ERROR) << "cannot load xml file " << path << ": " << problem;
}

void missingElement(const char* name, const std::string& path) {
  LLOG(ERROR) << "no <" << name << "> element in <stitchParam> of " << path;
}

// Every attribute value and text under `node`, depth first (the depth is
// bounded by XmlLimits).
void showValues(const TiXmlNode* node, const StitchParam::ValueSeen& onValue) {
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    if (const TiXmlElement* element = child->ToElement()) {
      for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        onValue("<" + element->ValueStr() + " " + a->NameTStr() + ">", a->ValueStr());
      }
      showValues(element, onValue);
    } else if (const TiXmlText* text = child->ToText()) {
      onValue("<" + node->ValueStr() + ">", text->ValueStr());
    }
  }
}

}  // namespace

bool StitchParam::parseXml(const std::string& path) { return parseXml(path, nullptr); }

bool StitchParam::parseXml(const std::string& path, const ValueSeen& onValue) {
  // TinyXML sizes its buffer from the file length: a folder or a device would
  // make it allocate nonsense or block, so only regular files are read.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    loadError(path, "not a regular file");
    return false;
  }
  {
    std::string text;
    std::string problem;
    if (readWithinLimit(path, text, problem) && problem.empty()) {
      problem = XmlText::problem(text);
      if (problem.empty()) XmlLimits::check(text, problem);
    }
    if (!problem.empty()) {
      loadError(path, problem);
      return false;
    }
  }
  TiXmlDocument doc(path);
  if (!doc.LoadFile(TIXML_DEFAULT_ENCODING)) {
    // TinyXML gives no place for an error at the end of its input.
    const std::string where = doc.ErrorRow() > 0 ? "line " + std::to_string(doc.ErrorRow()) +
                                                       ", column " + std::to_string(doc.ErrorCol()) + ": "
                                                 : "at the end of the file: ";
    std::string problem = where + doc.ErrorDesc();
    // TinyXML names neither tag of a mismatched pair. The text is read again
    // for it: it is not held while TinyXML reads a large file.
    std::string text, unread;
    if (doc.ErrorId() == TiXmlBase::TIXML_ERROR_READING_END_TAG && doc.ErrorRow() > 0 &&
        readWithinLimit(path, text, unread) && unread.empty()) {
      const std::string pair = xml_end_tag::mismatch(text, doc.ErrorRow());
      if (!pair.empty()) problem += " " + pair;
    }
    loadError(path, problem);
    return false;
  }
  if (onValue) showValues(&doc, onValue);
  TiXmlElement* root = doc.FirstChildElement("stitchParam");
  if (!root) {
    LLOG(ERROR) << "root element is not stitchParam,file:" << path;
    return false;
  }
  // Misspelt names are said first: the readers skip them, so a failure
  // below may come from one.
  XmlNames::warnUnknown(root);

  TiXmlElement* element = root->FirstChildElement("input");
  if (!element) missingElement("input", path);
  if (!element || !input.parseXml(element)) {
    LLOG(ERROR) << "failed to  parse input";
    return false;
  }
  if ((element = root->FirstChildElement("preference"))) preference.parseXml(element);
  element = root->FirstChildElement("blend");
  if (!element) missingElement("blend", path);
  if (!element || !blend.parseXml(element)) {
    if (element && !element->FirstChildElement("offset") && !element->FirstChildElement("calibration")) {
      LLOG(ERROR) << "no <offset> or <calibration> element in <blend> of " << path;
    }
    LLOG(ERROR) << "failed to parse blend";
    return false;
  }
  if ((element = root->FirstChildElement("gyro")) && !gyro.parseXml(element, input.type == InputParam::kVideo)) {
    LLOG(ERROR) << "failed to parse gyro";
    return false;
  }
  element = root->FirstChildElement("output");
  if (!element) missingElement("output", path);
  if (!element || !output.parseXml(element)) {
    LLOG(ERROR) << "failed to parse output";
    return false;
  }
  if (blend.mode == vlq::halvo::kStereoTopLeft || blend.mode == vlq::halvo::kStereoTopRight) {
    output.warnUnlessTwoToOneEyes(element);
  }
  return true;
}
