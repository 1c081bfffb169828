#include "stitchargs.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "llog.h"
#include "model/StitchParam.h"

StitchArgs::StitchArgs(int argc, char** argv)
    : argc(argc),
      argv(argv),
      cmd("HalvoStitcher cmd line", ' ', "1.0.0", true),
      what("w", "what", "what function to run", true, "stitch", "string"),
      count("n", "count", "fisheye count", false, 6, "int"),
      input("i", "input", "input of unstitched image/video,in the order or camera 0 ~ 5", false,
            "string"),
      xml("x", "xml", "xml file path which contains param", false, "", "string"),
      dst("d", "dst", "output file path", false, "", "string"),
      log("l", "log", "log path", false, "", "string") {}

StitchArgs::~StitchArgs() = default;

bool StitchArgs::parse() {
  cmd.add(count);
  cmd.add(input);
  cmd.add(xml);
  cmd.add(what);
  cmd.add(dst);
  cmd.add(log);
  try {
    cmd.parse(argc, argv);
  } catch (TCLAP::ArgException& e) {
    std::cout << "ERROR:" << e.error() << " " << e.argId() << std::endl;
    return false;
  }
  return true;
}

int32_t StitchArgs::halvoFunction() {
  const std::string& function = what.getValue();
  if (function == "stitch") return 1;
  if (function == "checkinfo") return 3;
  return 0;
}

std::string StitchArgs::functionName() { return what.getValue(); }

std::string StitchArgs::logFilePath() { return log.getValue(); }

bool StitchArgs::parseSystemCheckerParam(std::string& dstPath) {
  dstPath = dst.getValue();
  return true;
}

bool StitchArgs::parseStitchParam(StitchParam& param) {
  if (xml.getValue().empty()) {
    LLOG(ERROR) << "need param -x or --xml";
    return false;
  }
  LLOG(INFO) << "parameter file: " << xml.getValue();
  return param.parseXml(xml.getValue());
}

bool StitchArgs::parseCalibrationParam(int32_t& fisheyeCount, std::vector<std::string>& inputs) {
  fisheyeCount = count.getValue();
  inputs = input.getValue();
  return true;
}

int32_t StitchArgs::strToStereoMode(const std::string& mode) {
  static const std::map<std::string, int32_t> modeMap = {{"pano", 0},
                                                         {"stereo_top_left", 1},
                                                         {"stereo_top_right", 2},
                                                         {"stereo_left", 3},
                                                         {"stereo_right", 4}};
  auto it = modeMap.find(mode);
  return it == modeMap.end() ? 5 : it->second;
}

void saveLogFile(const std::string& path) {
  if (path.empty()) {
    LLOG(ERROR) << "log path not set";
    return;
  }
  if (!vlq::Configuration::GetInstance().Configure(1, path)) {
    LLOG(ERROR) << "cannot open the log file " << path << ": " << std::strerror(errno)
                << "; the log goes to standard output only";
  }
}
