#pragma once
// The rig's automatic calibration as the lens calibration drives it: lens
// circles in, one run per set of six images, an offset string out.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Lens.h"
#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {

// Which offset string a calibration hands out.
enum OFFSETTYPE : int {
  OFFSET_PANO = 0,
  OFFSET_LEFT = 1,
  OFFSET_RIGHT = 2,
};

}  // namespace vlq

struct CalibrationReport;

class IAutoCalib {
 public:
  virtual ~IAutoCalib() = default;

  // Per-lens lists of six entries each.
  virtual void initParams(std::vector<float>& cx, std::vector<float>& cy,
                          std::vector<float>& radius, std::vector<int>& widths,
                          std::vector<int>& heights, std::vector<int>& lensTypes,
                          vlq::Lens::LENSVER version, vlq::PANOTYPE panoType) = 0;
  // One calibration run; 0 on success.
  virtual int addImage(std::vector<cv::Mat>& images) = 0;
  // 100 when the last run succeeded, else 0; the string is written either way.
  virtual int getOffset(std::string& offset, vlq::OFFSETTYPE type) = 0;
  // Strict: every lens pair is verified on each of its two views separately.
  virtual void setStrictCalib(bool strict) { strictCalib = strict; }
  // What the last run saw, for judging its result; null when not kept.
  virtual const CalibrationReport* report() const { return nullptr; }

 protected:
  bool strictCalib = false;
};
