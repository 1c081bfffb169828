#include <string>

#include "StitcherApplication.h"
#include "SystemInfoChecker.h"
#include "jobcheck/LogFileCheck.h"
#include "llog.h"
#include "stitchargs.h"
#include "stitching.h"
#include "utils/JobEnding.h"
#include "utils/JobFailure.h"
#include "utils/JobStack.h"
#include "utils/OpenclProbeChild.h"

namespace {

void beforeTheLibrariesStart(int, char**, char**) { job_failure::installForStartup(); }

}  // namespace

// Run before any shared library's start-up code.
__attribute__((section(".preinit_array"), used)) static void (*const preinit)(int, char**, char**) =
    beforeTheLibrariesStart;

namespace {

int runProgram(int argc, char** argv) {
  StitcherApplication::getInstance().executablePath = argv[0];

  StitchArgs args(argc, argv);
  if (!args.parse()) {
    LLOG(ERROR) << "parse command line failed";
    return -1;
  }
  // A stitching job opens its log once it knows the log is none of its files;
  // the lines before that are held for it.
  if (args.halvoFunction() == 3 || args.logFilePath().empty()) {
    std::string reportPath;
    if (args.halvoFunction() == 3) args.parseSystemCheckerParam(reportPath);
    // A refused log file: nothing written, nothing run.
    if (!log_file::isNoReportFile(reportPath, args.logFilePath()) || !saveLogFile(args.logFilePath())) return -2;
  } else {
    vlq::LLog::Instance().HoldFileLines();
  }
  if (args.halvoFunction() == 0) {
    // Anything but the two known words runs a stitching job.
    LLOG(WARNING) << "unknown function \"" << args.functionName()
                  << "\" for -w (known: \"stitch\", \"checkinfo\"), running \"stitch\"";
  }
  args.warnUnusedOptions();
  // Before any thread starts: a runtime that dies while probed ends a child.
  opencl_probe::runInChild();

  if (args.halvoFunction() == 3) {
    std::string reportPath;
    args.parseSystemCheckerParam(reportPath);
    return SystemInfoChecker().saveInfo(reportPath);
  }
  // Once dst is in place the job ends as a success, whatever signal comes.
  job_ending::arm();
  job_ending::watchSignals();
  Stitching job(&args);
  return job.run();
}

}  // namespace

// On a stack of the job's size, whatever stack limit the program was given.
int main(int argc, char** argv) {
  return job_stack::run([&] { return runProgram(argc, argv); });
}
