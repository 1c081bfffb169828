#pragma once
#include <string>

#include "model/BlendParam.h"
#include "model/GyroParam.h"
#include "model/InputParam.h"
#include "model/OutputParam.h"
#include "model/StitchingPreference.h"

// Everything one job needs, read from its parameter file. Stitchers, blenders
// and filters keep copies; a copy shares the file groups, the gyro reading and
// the graph-cut records with its original and owns everything else.
class StitchParam {
 public:
  // Reads the parameter file at `path` into this model. False, after an ERROR
  // naming the problem, when the job cannot go on; the model may then be
  // partly written and must not be used.
  bool parseXml(const std::string& path);

  InputParam input;
  BlendParam blend;
  StitchingPreference preference;
  GyroParam gyro;
  OutputParam output;
};
