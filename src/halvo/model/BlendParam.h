#pragma once
#include <cstdint>
#include <string>

#include "model/GraphCutMap.h"

class TiXmlElement;

namespace vlq {
namespace halvo {

// Panorama layout; the blenders turn it into panorama types 0, 3 and 4.
enum StitchingMode : int32_t {
  kPano = 0,
  kStereoTopLeft = 1,
  kStereoTopRight = 2,
};

}  // namespace halvo
}  // namespace vlq

// The calibration offset strings and the graph-cut seam maps of one job.
struct HalvoOffset {
  // Mono panorama offset. The CPU and OpenCL back-ends blend both eyes of a
  // stereo panorama from this string too, yet a stereo parameter file may give
  // only the eye strings: those back-ends must check that it is set.
  std::string pano;
  std::string stereoLeft;
  std::string stereoRight;
  // The calibration builds graph-cut maps only when this is 1; no file sets it.
  int32_t useGraphCut = 0;
  // Not owned; copies of the parameters share the records.
  GraphCutMap* leftGraphCutMap = nullptr;
  GraphCutMap* rightGraphCutMap = nullptr;
  GraphCutMap* panoGraphCutMap = nullptr;
};

// How the six images are blended: offsets or calibration, layout, flow settings.
class BlendParam {
 public:
  BlendParam() = default;
  BlendParam(const BlendParam&) = default;
  BlendParam& operator=(const BlendParam&) = default;
  virtual ~BlendParam() = default;

  // "fast" 0, "medium" 1, "slow" 2 (a vlq::SPEED); any other word is medium.
  static int32_t sampleStr2Speed(std::string const& word);
  // "pano" 0, "stereo_top_left" 1, "stereo_top_right" 2; any other word is pano.
  static vlq::halvo::StitchingMode str2StitchingMode(std::string const& word);

  // Reads the `blend` element. False when it has neither a `calibration` nor
  // an `offset` child, or when the offset lacks the string the mode needs.
  virtual bool parseXml(TiXmlElement* element);

  HalvoOffset offset;
  bool useOpticalFlow = true;
  bool useDefaultCircle = false;
  int32_t lensVersion = 0;  // a vlq::Lens::LENSVER; written by a calibration element
  int32_t lensType = 0;     // written by a calibration element; the calibration ignores it
  int64_t captureTime = 0;  // milliseconds; the video frame the calibration uses
  std::string captureTimeText;  // as written, "" without one: the video check holds it against the clips
  bool calibration = false;  // the job calibrates before stitching
  bool useDefaultOffset = false;
  vlq::halvo::StitchingMode mode = vlq::halvo::kPano;
  int32_t samplingLevel = 1;  // a vlq::SPEED: 0 fast, 1 medium, 2 slow
  // When `mode` was a word the reader did not know: which, and what it was
  // replaced by, for an ERROR the replacement leads to; "" otherwise.
  std::string modeReplaced;
};
