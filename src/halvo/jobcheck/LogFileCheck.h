#pragma once
// The -l log is appended to: it must be none of the files the job reads or
// writes, or the job would write its log lines into a photo, a clip, a gyro
// recording or its own parameter file. Checked before the log is opened, so
// a refused job has touched nothing.
#include <string>

class StitchParam;

namespace log_file {

// False after one ERROR (on standard error: the log file is not open) when
// `logFile` names the parameter file or, with `param` read (null when it
// could not be), any file the parameter file names or an output of the job.
bool isNoJobFile(const StitchParam* param, const std::string& paramFile, const std::string& logFile);

}  // namespace log_file
