#pragma once
#include <tclap/CmdLine.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/StitchParam.h"

// The command-line model: the function to run and the files it names.
class StitchArgs {
 public:
  StitchArgs(int argc, char** argv);
  ~StitchArgs();

  bool parse();
  // 1 for "stitch", 3 for "checkinfo", 0 for anything else.
  int32_t halvoFunction();
  // The -w word as given.
  std::string functionName();
  // One WARNING for each option given that the function does not use.
  void warnUnusedOptions();
  std::string logFilePath();
  bool parseSystemCheckerParam(std::string& dstPath);
  // `onValue`, when set, sees the document's words (StitchParam::parseXml).
  bool parseStitchParam(StitchParam& param, const StitchParam::ValueSeen& onValue = nullptr);
  // The -x path as given.
  std::string stitchParamPath() { return xml.getValue(); }
  bool parseCalibrationParam(int32_t& fisheyeCount, std::vector<std::string>& inputs);
  int32_t strToStereoMode(const std::string& mode);

 private:
  int argc;
  char** argv;
  TCLAP::CmdLine cmd;
  TCLAP::ValueArg<std::string> what;
  TCLAP::ValueArg<int> count;
  TCLAP::MultiArg<std::string> input;
  TCLAP::ValueArg<std::string> xml;
  TCLAP::ValueArg<std::string> dst;
  TCLAP::ValueArg<std::string> log;
};

// Opens the duplicate log file; an ERROR when the path is empty or the file
// cannot be opened (the path and the reason), and the log goes to standard
// output only. False, after one ERROR on standard error, when the file must
// not be written: an existing file that is not a log of this program.
bool saveLogFile(const std::string& path);
