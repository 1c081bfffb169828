#pragma once
// The two engines the OpenCL back-end drives: the seamless facade (optical
// flow on) and the template facade (flow off), behind one small interface.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {
class SeamlessBlender;
class TemplateBlender;
}  // namespace vlq

class IOpenclBlender {
 public:
  virtual ~IOpenclBlender() = default;
  // Makes and initialises the facade; false (after an ERROR) when it cannot
  // blend. An empty second offset gives the first to both eyes.
  virtual bool Init(const std::string& offset, const std::vector<int>& inWidths,
                    const std::vector<int>& inHeights, int outWidth, int outHeight,
                    vlq::PANOTYPE panoType, vlq::BLENDERTYPE blenderType, vlq::SPEED speed,
                    const std::string& secondOffset = std::string()) = 0;
  virtual void SetRotation(const cv::UMat& rotation) = 0;
  // One image per lens in camera order; false when nothing was blended.
  virtual bool BlendImage(const std::vector<cv::UMat>& images, cv::UMat& pano) = 0;
  virtual bool BlendFrame(const std::vector<cv::UMat>& images, cv::UMat& pano) = 0;
};

class OpenclSeamlessBlender : public IOpenclBlender {
 public:
  OpenclSeamlessBlender();
  ~OpenclSeamlessBlender() override;
  bool Init(const std::string& offset, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight,
            vlq::PANOTYPE panoType, vlq::BLENDERTYPE blenderType, vlq::SPEED speed,
            const std::string& secondOffset) override;
  void SetRotation(const cv::UMat& rotation) override;
  bool BlendImage(const std::vector<cv::UMat>& images, cv::UMat& pano) override;
  bool BlendFrame(const std::vector<cv::UMat>& images, cv::UMat& pano) override;

 private:
  std::unique_ptr<vlq::SeamlessBlender> blender;
};

// Flow off: the template facade with fixed per-lens weights.
class OpenclTemplateBlender : public IOpenclBlender {
 public:
  OpenclTemplateBlender();
  ~OpenclTemplateBlender() override;
  bool Init(const std::string& offset, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight,
            vlq::PANOTYPE panoType, vlq::BLENDERTYPE blenderType, vlq::SPEED speed,
            const std::string& secondOffset) override;
  void SetRotation(const cv::UMat& rotation) override;
  bool BlendImage(const std::vector<cv::UMat>& images, cv::UMat& pano) override;
  // The template facade has no frame blend: every frame is blended alone.
  bool BlendFrame(const std::vector<cv::UMat>& images, cv::UMat& pano) override;

 private:
  std::unique_ptr<vlq::TemplateBlender> blender;
};

class OpenclBlenderFactory {
 public:
  // The seamless engine for true, the template engine for false.
  static IOpenclBlender* CreateBlender(bool seamless);
};
