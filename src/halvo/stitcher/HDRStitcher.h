#pragma once
#include <memory>
#include <opencv2/core.hpp>

#include "HalvoStitcher.h"
#include "model/FisheyeOrigin.h"
#include "model/StitchParam.h"

class MultifisheyeBlender;

// Makes one panorama from exposure brackets: every file group is one exposure
// of all lenses; each lens's exposures are fused (Mertens) into one 8-bit
// photo, and the fused set is blended once.
class HDRStitcher : public HalvoStitcher {
 public:
  HDRStitcher();
  ~HDRStitcher() override;

  bool initWithParam(StitchParam const& param) override;
  int32_t stitch() override;

  // The fused frame set: lens i from file i of every group, in group order.
  // Empty, after an ERROR naming the file, when a bracket cannot be read or
  // differs in size from the lens's other brackets.
  std::shared_ptr<FisheyeOrigin<cv::Mat>> mergeGroup();
  // One group blended without fusion, levelled from its first photo's
  // reading; an empty matrix when the group has not lensCount files or a
  // photo cannot be read.
  cv::Mat stitchFileGroup(std::shared_ptr<SourceFileGroup> group);

 private:
  void levelFrom(std::shared_ptr<vlq::halvo::GyroData> reading);
  // The output can be written and is none of the photos; one ERROR per problem.
  bool checkOutput() const;
  // Every bracket is a readable photo by its header; one ERROR per file.
  bool checkBrackets() const;
  int32_t fuseBlendAndWrite();

  std::unique_ptr<MultifisheyeBlender> blender;
  StitchParam param;
};
