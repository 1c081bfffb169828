/*
 * Puts the seamless and the template blender behind one interface, so that OpenCLBlender can drive
 * either the same way. The factory picks the engine, Init creates the real blender inside it, and
 * the remaining calls are passed on to that blender. Before Init, rotations are ignored and blends
 * return false.
 */
#include "stitcher/OpenclBlenderEngines.h"

#include "SeamlessBlender/SeamlessBlender.h"
#include "TemplateBlender/TemplateBlender.h"
#include "llog.h"

OpenclSeamlessBlender::OpenclSeamlessBlender() = default;
OpenclSeamlessBlender::~OpenclSeamlessBlender() = default;

bool OpenclSeamlessBlender::Init(const std::string& offset, const std::vector<int>& inWidths,
                                 const std::vector<int>& inHeights, int outWidth, int outHeight,
                                 vlq::PANOTYPE panoType, vlq::BLENDERTYPE blenderType,
                                 vlq::SPEED speed, const std::string& secondOffset) {
  // Each Init starts with a new blender, so a rotation set on the previous one is gone and must be
  // set again.
  blender = std::make_unique<vlq::SeamlessBlender>(blenderType, panoType);
  blender->setSpeed(speed);
  return blender->init(offset, inWidths, inHeights, outWidth, outHeight, secondOffset);
}

void OpenclSeamlessBlender::SetRotation(const cv::UMat& rotation) {
  if (blender) blender->setRotation(rotation);
}

bool OpenclSeamlessBlender::BlendImage(const std::vector<cv::UMat>& images, cv::UMat& pano) {
  return blender && blender->blendImage(images, pano);
}

bool OpenclSeamlessBlender::BlendFrame(const std::vector<cv::UMat>& images, cv::UMat& pano) {
  return blender && blender->blendFrame(images, pano);
}

OpenclTemplateBlender::OpenclTemplateBlender() = default;
OpenclTemplateBlender::~OpenclTemplateBlender() = default;

// The speed parameter has no name because this engine does not use it: the job's sampling level
// has no effect here.
bool OpenclTemplateBlender::Init(const std::string& offset, const std::vector<int>& inWidths,
                                 const std::vector<int>& inHeights, int outWidth, int outHeight,
                                 vlq::PANOTYPE panoType, vlq::BLENDERTYPE blenderType, vlq::SPEED,
                                 const std::string& secondOffset) {
  blender = std::make_unique<vlq::TemplateBlender>(blenderType, panoType);
  return blender->init(offset, inWidths, inHeights, outWidth, outHeight, secondOffset);
}

void OpenclTemplateBlender::SetRotation(const cv::UMat& rotation) {
  if (blender) blender->setRotation(rotation);
}

bool OpenclTemplateBlender::BlendImage(const std::vector<cv::UMat>& images, cv::UMat& pano) {
  return blender && blender->blendImage(images, pano);
}

bool OpenclTemplateBlender::BlendFrame(const std::vector<cv::UMat>& images, cv::UMat& pano) {
  // Consecutive video frames take the same path as independent images, so OpenCLBlender's
  // `videoFrames` makes no difference with this engine.
  return BlendImage(images, pano);
}

// The caller owns the returned engine and must delete it; OpenCLBlender puts it straight into a
// unique_ptr.
IOpenclBlender* OpenclBlenderFactory::CreateBlender(bool seamless) {
  if (seamless) return new OpenclSeamlessBlender();
  return new OpenclTemplateBlender();
}
