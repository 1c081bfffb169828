#pragma once
#include <cstdint>
#include <string>

class TiXmlElement;

// Encoder, decoder and blender back-end settings.
class StitchingPreference {
 public:
  enum BlenderType : int32_t {
    kCuda = 0,
    kOpencl = 1,
    kCpu = 2,
    kAuto = 3,
  };

  StitchingPreference() = default;
  StitchingPreference(const StitchingPreference&) = default;
  StitchingPreference& operator=(const StitchingPreference&) = default;
  virtual ~StitchingPreference() = default;

  // "cuda" 0, "opencl" 1, "cpu" 2, "auto" 3; any other word is auto.
  static BlenderType str2BlenderType(std::string const& word);

  // Reads the `preference` element; always succeeds.
  virtual bool parseXml(TiXmlElement* element);

  bool encodeUseHardware = false;
  bool decodeUseHardware = false;
  int32_t encodeThreads = 4;
  int32_t decodeThreads = 2;
  // How many lenses, from lens 0, decode in hardware when decodeUseHardware is set.
  int32_t decodeCount = 6;
  BlenderType blenderType = kAuto;
};
