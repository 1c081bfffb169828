#pragma once
#include <functional>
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

  // Called with each attribute value and element text and where it stands
  // ("<file src>", "<file>").
  using ValueSeen = std::function<void(const std::string& where, const std::string& value)>;
  // The same; when TinyXML could parse the document, `onValue` (if set) sees
  // every attribute value and element text of it first, whatever the readers
  // then make of them: what a refused file names is still known.
  bool parseXml(const std::string& path, const ValueSeen& onValue);

  // Input probes, run once after a successful read. They write the pixel size
  // (and for video the trim range, frame rate and capture time) into the model;
  // a probe that fails logs an ERROR and leaves the fields as they were.
  void detectImageInfo();
  void detectVideoInfo();

  InputParam input;
  BlendParam blend;
  StitchingPreference preference;
  GyroParam gyro;
  OutputParam output;
};
