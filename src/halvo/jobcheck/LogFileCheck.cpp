#include "jobcheck/LogFileCheck.h"

#include "jobcheck/NamedFiles.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace log_file {

bool isNoJobFile(const StitchParam* param, const std::string& paramFile, const std::string& logFile) {
  if (logFile.empty()) return true;
  std::vector<named_files::Named> files;
  if (param) {
    files = named_files::inputs(*param, paramFile);
    for (named_files::Named& output : named_files::outputs(*param)) files.push_back(std::move(output));
  } else {
    files = {{"parameter file", paramFile, paramFile}};
  }
  named_files::Index index(std::move(files));
  const named_files::Named* named = index.find(logFile);
  if (!named) return true;
  const bool saved = vlq::log_to_stderr;
  vlq::log_to_stderr = true;
  LLOG(ERROR) << "the log file " << logFile << " is the " << named->role << " " << named->shown
              << (named->role == "output" ? "; the job would write its panorama over its log"
                                          : "; the log would be written into it")
              << ": give -l a file of its own";
  vlq::log_to_stderr = saved;
  return false;
}

}  // namespace log_file
