#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/GyroData.h"

class TiXmlElement;

// Gyro use: the gyro files for video stabilisation and one still reading for
// levelling. `type` and `filter` hold vlq::Stabilizer::GYROTYPE and
// vlq::Stabilizer::FILTERTYPE values.
class GyroParam {
 public:
  // "ekf" 4 (extended Kalman), "mahony" 0; any other word, or none, is 4.
  static int32_t str2FilterType(char const* word);

  // Reads the `gyro` element and prints "version<n>" on standard output. False,
  // after an ERROR, when a `video` job's element has neither a `gyroData` nor
  // a `timeOffset` child; photo jobs need no timeOffset.
  bool parseXml(TiXmlElement* element, bool video);

  double timeOffset = 0;  // seconds added to the video time when samples are fed
  // The timeOffset element's text as written ("" without one): text that is
  // no number reads as 0, which the video check refuses.
  std::string timeOffsetText;
  int32_t version = 1;    // framing version of the gyro files
  int32_t type = 3;       // sensor-to-camera axis convention
  bool enable = false;    // set by the presence of a gyro element
  int32_t filter = 4;     // orientation filter
  std::vector<std::string> files;
  // One still reading; copies of the parameters share it.
  std::shared_ptr<vlq::halvo::GyroData> gyroData;
};
