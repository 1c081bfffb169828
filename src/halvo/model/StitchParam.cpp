#include "model/StitchParam.h"

#include "llog.h"

bool StitchParam::parseXml(const std::string& path) {
  LLOG(ERROR) << "parameter file reader not available in this build: " << path;
  return false;
}
