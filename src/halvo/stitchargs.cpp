/*
 * Turns the command line into the function to run, the paths it needs and the log file to write.
 * The constructor only describes the options; parse() registers and reads them, and the other
 * accessors give meaningful values only after it has succeeded. The -w word decides which options
 * count, and the ones it ignores are reported as warnings. saveLogFile() stands apart from the
 * class: it takes a path and decides whether the log may be appended there.
 */
#include "stitchargs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "jobcheck/LogFileCheck.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "utils/InputPath.h"

// The options are built without being attached to cmd, so parse() must add them. Only -w is marked
// as required; the others fall back to their defaults, an empty string for the paths and 6 for -n.
StitchArgs::StitchArgs(int argc, char** argv)
    : argc(argc),
      argv(argv),
      cmd("HalvoStitcher cmd line. \"-w stitch -x job.xml -l job.log\" runs the job the "
          "parameter file describes (see docs/parameter-file.md); \"-w checkinfo -d "
          "report.xml -l job.log\" writes the system report.",
          ' ', "1.0.0", true),
      what("w", "what",
           "what function to run: \"stitch\" runs the job of the parameter file -x (uses -x "
           "and -l); \"checkinfo\" writes the system report to -d (uses -d and -l); any other "
           "value runs \"stitch\" with a WARNING",
           true, "stitch", "string"),
      count("n", "count",
            "fisheye count; not used (a job's lens count is lensCount of the parameter file's "
            "<input>)",
            false, 6, "int"),
      input("i", "input",
            "input of unstitched image/video, in the order of camera 0 ~ 5; not used (a job's "
            "inputs are the <file src> of the parameter file's groups)",
            false, "string"),
      xml("x", "xml",
          "xml file path which contains param (stitch); the file is described in "
          "docs/parameter-file.md",
          false, "", "string"),
      dst("d", "dst",
          "output file path (checkinfo: the system report; a stitch job writes to the "
          "parameter file's <output dst>)",
          false, "", "string"),
      log("l", "log",
          "log path (stitch and checkinfo). Every log line is written on standard output and "
          "appended to this file, which must be new, empty or an earlier log of this program: "
          "any other file, the system report or a file of the job is refused (status 254, the "
          "ERROR on standard output and standard error, the file untouched). A refused "
          "parameter file (one that is missing or empty excepted) writes no new log file: its "
          "messages are on standard output, and an earlier log gets them appended. A log whose "
          "folder does not exist is not made: the ERROR names the folder, and the log goes to "
          "standard output only",
          false, "", "string") {}

StitchArgs::~StitchArgs() = default;

// Call it once: a second call would register the same flags again, which TCLAP rejects with an
// exception thrown outside the try block. --help and --version print their text and end the
// process inside cmd.parse.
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

// The match is exact and case-sensitive, so "Stitch" gives 0. Callers have to handle 0 themselves;
// warnUnusedOptions() treats it like "stitch".
int32_t StitchArgs::halvoFunction() {
  const std::string& function = what.getValue();
  if (function == "stitch") return 1;
  if (function == "checkinfo") return 3;
  return 0;
}

std::string StitchArgs::functionName() { return what.getValue(); }

void StitchArgs::warnUnusedOptions() {
  // Each option the function does not read, with where that value comes from
  // instead: a value given and silently dropped looks like a value obeyed.
  const bool report = halvoFunction() == 3;
  // An unknown -w word is reported as "stitch" too, since only 3 selects the report.
  const std::string function = report ? "checkinfo" : "stitch";
  auto warn = [&](const std::string& given, const std::string& instead) {
    LLOG(WARNING) << given << " is not used by -w " << function << ": " << instead;
  };
  // isSet() is true only for an option really given, so the default 6 of -n causes no warning. -l
  // is missing from both branches because both functions use it.
  if (report) {
    if (xml.isSet()) warn("-x \"" + xml.getValue() + "\"", "the system report reads no parameter file");
    if (input.isSet()) warn("-i", "the system report reads no input");
    if (count.isSet()) warn("-n", "the system report reads no input");
  } else {
    // With -w stitch -d out.xml the line reads: -d "out.xml" is not used by -w stitch, followed by
    // where the output path comes from.
    if (dst.isSet()) warn("-d \"" + dst.getValue() + "\"", "the output path is dst of the parameter file's <output>");
    if (input.isSet()) warn("-i", "the inputs are the <file src> of the parameter file's groups");
    if (count.isSet()) warn("-n", "the lens count is lensCount of the parameter file's <input>");
  }
}

std::string StitchArgs::logFilePath() { return log.getValue(); }

// Returns true even when -d was not given; dstPath is then empty, so the caller has to test it.
bool StitchArgs::parseSystemCheckerParam(std::string& dstPath) {
  dstPath = dst.getValue();
  return true;
}

// An omitted -x and an empty one look the same here, and both are refused before any file is
// opened. Otherwise the result is that of parseXml().
bool StitchArgs::parseStitchParam(StitchParam& param, const StitchParam::ValueSeen& onValue) {
  if (xml.getValue().empty()) {
    LLOG(ERROR) << "need param -x or --xml";
    return false;
  }
  LLOG(INFO) << "parameter file: " << xml.getValue();
  return param.parseXml(xml.getValue(), onValue);
}

// Does no checking: without -n the count is 6, without -i the list is empty, and the two are not
// compared with each other.
bool StitchArgs::parseCalibrationParam(int32_t& fisheyeCount, std::vector<std::string>& inputs) {
  fisheyeCount = count.getValue();
  inputs = input.getValue();
  return true;
}

// Unknown words give 5, one past the last valid value, so callers must test for it.
// "stereo_top_right" gives 2, while "Pano" gives 5 because case matters.
int32_t StitchArgs::strToStereoMode(const std::string& mode) {
  static const std::map<std::string, int32_t> modeMap = {{"pano", 0},
                                                         {"stereo_top_left", 1},
                                                         {"stereo_top_right", 2},
                                                         {"stereo_left", 3},
                                                         {"stereo_right", 4}};
  auto it = modeMap.find(mode);
  return it == modeMap.end() ? 5 : it->second;
}

namespace {

// ": its folder <folder> does not exist" and, for a relative path, the folder
// it was taken from, when that is why `path` could not be made; "" otherwise.
// Said after the words the host reads.
std::string logFolderMissing(const std::string& path, int reason) {
  // Only these two errors mean that part of the path is missing or is not a folder. For others,
  // such as a denied permission, the system's own reason is enough.
  if (reason != ENOENT && reason != ENOTDIR) return "";
  // Asked before the stat below: if notes.txt is a file, stat on the folder of
  // notes.txt/run/job.log fails as well and would wrongly be reported as a missing folder.
  const std::string file = input_path::fileAmongFolders(path);
  if (!file.empty()) return ": " + file + " is a file, not a folder";
  // "job.log" has no slash and "/job.log" has it at 0; neither names a parent folder that could be
  // reported. For "logs/run/job.log" the slash is at 8 and the folder is "logs/run".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string folder = path.substr(0, slash);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return "";
  return ": its folder " + folder + " does not exist" + input_path::whereMissing(folder);
}

}  // namespace

// The result says whether the program may go on, not whether a log file is open: an empty path or
// a failed open still returns true. Only a file that must not be touched gives false, and that
// test has to come before Configure() gets the path.
bool saveLogFile(const std::string& path) {
  if (path.empty()) {
    LLOG(ERROR) << "log path not set";
    return true;
  }
  // Appended only to a file that is new, empty or already a log of ours.
  if (!log_file::mayAppendTo(path)) return false;
  if (!vlq::Configuration::GetInstance().Configure(1, path)) {
    // Copied at once, because the calls and log output below may overwrite errno.
    const int reason = errno;
    // A FIFO no program reads is not waited for: the job goes on without it.
    if (reason == ENXIO && log_file::isFifo(path)) {
      // Opening a FIFO for writing without blocking gives ENXIO when nobody reads it. Other
      // special files can give the same error, hence the second test.
      LLOG(WARNING) << "the log file " << path << " is a FIFO no program reads; the log goes to standard output only";
      return true;
    }
    LLOG(ERROR) << "cannot open the log file " << path << ": " << std::strerror(reason)
                << "; the log goes to standard output only" << logFolderMissing(path, reason);
  }
  return true;
}
