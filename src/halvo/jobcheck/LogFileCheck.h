#pragma once
// The -l log is appended to: it must be none of the files the job reads or
// writes, or the job would write its log lines into a photo, a clip, a gyro
// recording or its own parameter file. Checked before the log is opened, so
// a refused job has touched nothing. A parameter file that is refused still
// names files: they are protected all the same.
#include <string>
#include <vector>

#include "model/StitchParam.h"

namespace log_file {

// True when `logFile` leads (through links) to an existing regular file, or
// is a link that leads nowhere yet: only then may it be a file the parameter
// file names without the reader having met it, and only then are the
// parameter file's own words looked at.
bool mayBeNamedFile(const std::string& logFile);

// False after one ERROR (on standard error: the log file is not open) when
// `logFile`, or where its links lead, is the parameter file, a file the
// reader met in it (`param`, complete when `parsed`, else as far as it got),
// an output of the job, or an existing file that one of `values` names (the
// document's attribute values and texts; when they are empty, those of a
// lenient scan of the file's text). A link, dangling or not, is judged by
// where it leads.
bool isNoJobFile(const StitchParam& param, bool parsed, const std::vector<StitchParam::XmlValue>& values,
                 const std::string& paramFile, const std::string& logFile);

// The quoted attribute values and the texts between tags of `text`, XML
// entities decoded, however broken its markup.
std::vector<StitchParam::XmlValue> scanValues(const std::string& text);

// Whether the log may be appended to `logFile`: a new file, an empty one, a
// file whose first line is a line of this program's log, or anything not a
// regular file (a device, a FIFO). False after one ERROR on standard error
// naming the file.
bool mayAppendTo(const std::string& logFile);

// True, after one WARNING, when `logFile` is a FIFO no program reads: the
// log then goes to standard output only.
bool isFifoWithoutReader(const std::string& logFile);

}  // namespace log_file
