/*
 * Passes template blending calls on to one or two implementations and lays out the two eyes of a
 * stereo panorama in one image. create fills the slots, init hands them the offsets and sizes and
 * keeps the size of one eye, and blendImage takes the mono or the stereo path by whether the
 * second slot is filled. The setters reach whichever slots exist. init has to come before a blend,
 * because the output is sized from its values.
 */
#include "TemplateBlender/TemplateBlender.h"

#include "Opencl/TemplateBlender/OpenclTemplateBlenderImpl.h"
#include "SeamlessBlender/FacadeImplementations.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "SeamlessBlender/StereoOutput.h"
#include "TemplateBlender/TemplateBlenderImpl.h"

namespace vlq {

namespace {

// The implementation for a blender type; null for types nothing implements.
std::unique_ptr<TemplateBlenderBase> makeBackend(BLENDERTYPE type) {
  switch (type) {
    case BLENDER_CPU:
      return std::make_unique<TemplateBlenderImpl>();
    case BLENDER_OPENCL:
      return std::make_unique<OpenclTemplateBlenderImpl>();
    default:
      return nullptr;
  }
}

// Has to name the same types as makeBackend, since createOutImage relies on it to leave the output
// alone when nothing was built.
bool hasOutput(BLENDERTYPE type) { return type == BLENDER_CPU || type == BLENDER_OPENCL; }

using stereo_output::createZero;
using stereo_output::holdsImage;

}  // namespace

TemplateBlender::TemplateBlender(BLENDERTYPE blender, PANOTYPE pano) { create(blender, pano); }

TemplateBlender::~TemplateBlender() {
  impl[0].reset();
  impl[1].reset();
}

void TemplateBlender::create(BLENDERTYPE blender, PANOTYPE pano) {
  blenderType = blender;
  panoType = pano;
  // A factory is passed because stereo needs two separate implementations. Rotation, masks and
  // init data live in these, so they must be given again after create.
  facade::buildImplementations(impl, pano, [blender] { return makeBackend(blender); });
}

bool TemplateBlender::init(const std::string& offsetString, const std::vector<int>& inWidths,
                           const std::vector<int>& inHeights, int outW, int outH,
                           const std::string& secondOffsetString) {
  outWidth = outW;
  outHeight = outH;
  return facade::initImplementations(impl, offsetString, inWidths, inHeights, outW, outH,
                                     secondOffsetString);
}

void TemplateBlender::setRotation(cv::InputArray rotation) {
  for (auto& i : impl)
    if (i) i->setRotation(rotation);
}

void TemplateBlender::setAlpha(cv::InputArray masks) {
  for (auto& i : impl)
    if (i) i->setAlpha(masks);
}

void TemplateBlender::setBlendAngle(float degrees) {
  for (auto& i : impl)
    if (i) i->setBlendAngle(degrees);
}

void TemplateBlender::createOutImage(cv::InputOutputArray output, int w, int h) {
  if (!hasOutput(blenderType) || holdsImage(output, w, h, CV_8UC3)) return;
  createZero(output, w, h, CV_8UC3);
}

bool TemplateBlender::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  if (impl[1]) return blendStereo(images, output);
  if (!impl[0]) return true;
  createOutImage(output, outWidth, outHeight);
  return impl[0]->blendImage(images, output);
}

bool TemplateBlender::blendStereo(cv::InputArray images, cv::InputOutputArray output) {
  // With an eye height of 960, rows 0 to 959 hold the first eye and rows 960 to 1919 the second.
  if (!holdsImage(output, outWidth, 2 * outHeight, CV_8UC3)) {
    createZero(output, outWidth, 2 * outHeight, CV_8UC3);
  }
  const cv::Rect top(0, 0, outWidth, outHeight), bottom(0, outHeight, outWidth, outHeight);

  if (blenderType == BLENDER_OPENCL) {
    // On the calling thread; each implementation writes only its region of
    // the shared device image.
    impl[0]->setOutROI(top);
    // Both results are stored before they are joined; an && between the two calls would leave the
    // second eye undrawn whenever the first failed.
    const bool first = impl[0]->blendImage(images, output);
    impl[1]->setOutROI(bottom);
    const bool second = impl[1]->blendImage(images, output);
    return first && second;
  }

  cv::Mat whole = output.getMat();
  // These are headers onto the pixels of whole, so each eye writes straight into the caller's
  // image and nothing is copied back. The halves do not overlap.
  cv::Mat views[2] = {whole(top), whole(bottom)};
  return stereo_output::runEyes([&](int eye) { return impl[eye]->blendImage(images, views[eye]); },
                                "template blender");
}

bool TemplateBlender::isOpenclAvailable() { return SeamlessBlender::isOpenclAvailable(); }

bool TemplateBlender::isCudaAvailable() { return SeamlessBlender::isCudaAvailable(); }

}  // namespace vlq
