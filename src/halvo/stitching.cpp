#include "stitching.h"

#include "llog.h"
#include "model/StitchParam.h"
#include "stitchargs.h"

Stitching::Stitching(StitchArgs* args) : args(args) {}

int32_t Stitching::run() {
  StitchParam param;
  if (!args->parseStitchParam(param)) {
    LLOG(ERROR) << "parse command line for stitching failed";
    return -1;
  }
  LLOG(ERROR) << "stitching is not available in this build yet";
  return -2;
}
