#include <string>

#include "StitcherApplication.h"
#include "SystemInfoChecker.h"
#include "llog.h"
#include "stitchargs.h"
#include "stitching.h"

int main(int argc, char** argv) {
  StitcherApplication::getInstance().executablePath = argv[0];

  StitchArgs args(argc, argv);
  if (!args.parse()) {
    LLOG(ERROR) << "parse command line failed";
    return -1;
  }
  saveLogFile(args.logFilePath());
  if (args.halvoFunction() == 0) {
    // Anything but the two known words runs a stitching job.
    LLOG(WARNING) << "unknown function \"" << args.functionName()
                  << "\" for -w (known: \"stitch\", \"checkinfo\"), running \"stitch\"";
  }
  args.warnUnusedOptions();

  if (args.halvoFunction() == 3) {
    std::string reportPath;
    args.parseSystemCheckerParam(reportPath);
    return SystemInfoChecker().saveInfo(reportPath);
  }
  Stitching job(&args);
  return job.run();
}
