#pragma once
// The -l log is appended to: it must be none of the files the job reads or
// writes, or the job would write its log lines into a photo, a clip, a gyro
// recording or its own parameter file. Checked before the log is opened, so
// a refused job has touched nothing. A parameter file that is refused still
// names files: they are protected all the same.
#include <sys/types.h>

#include <string>

#include "model/StitchParam.h"

namespace log_file {

// Looks for the log among the parameter file's words (attribute values and
// element texts), one at a time, keeping only the first that names it: a
// parameter file of a long time-lapse holds millions.
class Words {
 public:
  explicit Words(const std::string& logFile);
  // Whether a word can name the log at all: it leads (through links) to an
  // existing regular file, which a word names when it leads to the same one,
  // or to nothing yet, which a word names when it is the path the log would
  // be made at.
  bool wanted() const { return wanted_; }
  void see(const std::string& where, const std::string& value);
  bool seenAny() const { return seenAny_; }
  bool found() const { return !where_.empty(); }
  const std::string& where() const { return where_; }
  const std::string& value() const { return value_; }
  // Whether the word found is a folder the log would be a time-lapse's or
  // burst's panorama in (output_<n>.jpg).
  bool inOutputFolder() const { return inOutputFolder_; }

 private:
  bool wanted_ = false;
  bool byPath_ = false;
  bool seenAny_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string target_;      // where a new log would be made, its folder resolved
  std::string targetName_;  // its last component
  std::string where_, value_;
  std::string outputFolder_;      // the log's folder when its name is output_<n>.jpg, resolved
  std::string outputFolderName_;  // its last component
  bool inOutputFolder_ = false;

  bool namesOutputFolder(const std::string& value) const;
};

// False after one ERROR (on standard output and standard error: the log file
// is not open) when `logFile`, or where its links lead, is the parameter
// file, a file the reader met in it (`param`, complete when `parsed`, else as
// far as it got), an output of the job, or a file one of the parameter file's
// words names (`words`, fed by the reader when TinyXML parsed the file;
// otherwise fed here from a lenient scan of its text).
bool isNoJobFile(const StitchParam& param, bool parsed, Words& words, const std::string& paramFile,
                 const std::string& logFile);

// False after one ERROR (on standard output and standard error) when
// `logFile` is the system report `reportPath` a checkinfo run writes,
// existing yet or not: the report would replace the log.
bool isNoReportFile(const std::string& reportPath, const std::string& logFile);

// Shows `onValue` the quoted attribute values and the texts between tags of
// `text`, XML entities decoded, however broken its markup.
void scanValues(const std::string& text, const StitchParam::ValueSeen& onValue);

// Whether the log may be appended to `logFile`: a new file, an empty one, a
// file whose first line is a line of this program's log, or anything not a
// regular file (a device, a FIFO). False after one ERROR on standard output
// and standard error naming the file.
bool mayAppendTo(const std::string& logFile);

// Whether a refused parameter file may name the log where the lenient
// reading of its text does not see it (CDATA, character references, other
// encodings): it holds text (a missing parameter file names nothing), and
// `logFile` (where its links lead) holds nothing yet: it does not exist or
// it is an empty regular file. Such a log is then neither made nor written.
bool mayBeNamedUnseen(const std::string& paramFile, const std::string& logFile);

// True when `logFile` leads to a FIFO.
bool isFifo(const std::string& logFile);

}  // namespace log_file
