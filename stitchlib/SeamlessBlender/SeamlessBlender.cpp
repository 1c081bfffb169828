/*
 * Puts one blending interface over the CPU, OpenCL and raw implementations, for one panorama or
 * for two stacked in one image. create picks the implementations, init gives them the lens data
 * and the size of one eye, and each blend then makes sure the output has the right size and type
 * before handing it on. A filled impl[1] is what selects the stereo path. An output that already
 * fits is kept; otherwise a new one is made, zero-filled unless the implementation accepts unset
 * pixels.
 */
#include "SeamlessBlender/SeamlessBlender.h"

#include "Opencl/SeamlessBlender/BGRBlender/OpenclSeamlessBlenderImpl.h"

#include "SeamlessBlender/FacadeImplementations.h"
#include "SeamlessBlender/RawBlender/RawSeamlessBlenderImpl.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "SeamlessBlender/StereoOutput.h"
#include "llog.h"

namespace vlq {

namespace {

// The implementation for a blender type; null for types nothing implements.
std::unique_ptr<SeamlessBlenderBase> makeImplementation(BLENDERTYPE type) {
  switch (type) {
    case BLENDER_CPU:
      return std::make_unique<SeamlessBlenderImpl>();
    case BLENDER_OPENCL:
      return std::make_unique<OpenclSeamlessBlenderImpl>();
    case BLENDER_RAW:
      return std::make_unique<raw::SeamlessBlenderImpl>();
    default:
      return nullptr;
  }
}

// Pixel kind of the output of a blender type; -1 when it has none.
int outputType(BLENDERTYPE type) {
  // Must stay in step with makeImplementation: a type added only there would get -1 here, and
  // createOutImage would leave its output unallocated.
  switch (type) {
    case BLENDER_CPU:
    case BLENDER_OPENCL:
      return CV_8UC3;
    case BLENDER_RAW:
      return CV_16UC1;
    default:
      return -1;
  }
}

// Whether the type's implementations take an output whose pixels are not set
// yet (blendUnset), so that no fresh panorama is zero-filled first.
bool takesUnsetOutput(BLENDERTYPE type) { return type == BLENDER_CPU || type == BLENDER_RAW; }

// Replaces the output by a width x height image of `type`, pixels not set.
void createUnset(cv::InputOutputArray output, int width, int height, int type) {
  // Releasing first drops only this reference, so another Mat sharing the old buffer keeps its
  // pixels.
  output.release();
  output.create(height, width, type);
}

using stereo_output::createZero;
using stereo_output::holdsImage;

}  // namespace

SeamlessBlender::SeamlessBlender(BLENDERTYPE blender, PANOTYPE pano) { create(blender, pano); }

// Destroys impl[0] before impl[1]; the array's own destruction would go in the reverse order.
SeamlessBlender::~SeamlessBlender() {
  impl[0].reset();
  impl[1].reset();
}

// The factory returns newly constructed implementations, so init, speed and rotation have to be
// given again after a create.
void SeamlessBlender::create(BLENDERTYPE blender, PANOTYPE pano) {
  blenderType = blender;
  panoType = pano;
  facade::buildImplementations(impl, pano, [blender] { return makeImplementation(blender); });
}

bool SeamlessBlender::init(const std::string& offsetString, const std::vector<int>& inWidths,
                           const std::vector<int>& inHeights, int outW, int outH,
                           const std::string& secondOffsetString) {
  // The size of one eye: with 4000 x 2000, a stereo output is 4000 x 4000.
  outWidth = outW;
  outHeight = outH;
  return facade::initImplementations(impl, offsetString, inWidths, inHeights, outW, outH,
                                     secondOffsetString);
}

// The settings go to each implementation present; impl[1] is null unless the panorama is stereo.
void SeamlessBlender::setSpeed(SPEED speed) {
  for (auto& i : impl)
    if (i) i->setSpeed(speed);
}

void SeamlessBlender::setRotation(cv::InputArray rotation) {
  for (auto& i : impl)
    if (i) i->setRotation(rotation);
}

void SeamlessBlender::resetFrame() {
  for (auto& i : impl)
    if (i) i->resetFrame();
}

void SeamlessBlender::createOutImage(cv::InputOutputArray output, int w, int h) {
  const int type = outputType(blenderType);
  if (type < 0) {
    // These two types return without a message, with the output left as it was.
    if (blenderType != 4 && blenderType != BLENDER_OPENCL_RAW) LLOG(INFO) << "BLENDERTYPE ERROR!";
    return;
  }
  // A fitting image keeps its pixels, so whatever a blend does not write stays from before.
  if (holdsImage(output, w, h, type)) return;
  createZero(output, w, h, type);
}

bool SeamlessBlender::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, false);
}

bool SeamlessBlender::blendFrame(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, true);
}

bool SeamlessBlender::blend(cv::InputArray images, cv::InputOutputArray output, bool frame) {
  if (impl[1]) return blendStereo(images, output, frame);
  // Only a plain Mat takes this path; other output kinds, such as a UMat, go through
  // createOutImage and are zero-filled if they do not fit.
  if (impl[0] && takesUnsetOutput(blenderType) && output.kind() == cv::_InputArray::MAT &&
      !holdsImage(output, outWidth, outHeight, outputType(blenderType))) {
    createUnset(output, outWidth, outHeight, outputType(blenderType));
    // Taken after the allocation, since an earlier header would still point at the old buffer. It
    // shares the output's pixels, so writing to it fills the output.
    cv::Mat pano = output.getMat();
    return impl[0]->blendUnset(images, pano, frame);
  }
  createOutImage(output, outWidth, outHeight);
  if (!impl[0]) return true;
  return frame ? impl[0]->blendFrame(images, output) : impl[0]->blendImage(images, output);
}

bool SeamlessBlender::blendStereo(cv::InputArray images, cv::InputOutputArray output,
                                  bool frame) {
  const int type = outputType(blenderType);
  bool unset = false;
  // The whole image is allocated before either eye starts, because both write into the same
  // buffer.
  if (!holdsImage(output, outWidth, 2 * outHeight, type)) {
    // Remembered for the eyes below: they must go through blendUnset when the pixels hold no
    // defined values.
    unset = takesUnsetOutput(blenderType) && output.kind() == cv::_InputArray::MAT;
    if (unset) {
      createUnset(output, outWidth, 2 * outHeight, type);
    } else {
      createZero(output, outWidth, 2 * outHeight, type);
    }
  }
  const cv::Rect top(0, 0, outWidth, outHeight), bottom(0, outHeight, outWidth, outHeight);

  // The eyes run one after the other on the same output, told apart by the region set just before
  // each blend. The second runs even when the first returned false, and the result is true only if
  // both succeeded.
  if (blenderType == BLENDER_OPENCL) {
    // Each implementation writes only its region of the shared device image.
    impl[0]->setOutROI(top);
    const bool first = frame ? impl[0]->blendFrame(images, output)
                             : impl[0]->blendImage(images, output);
    impl[1]->setOutROI(bottom);
    const bool second = frame ? impl[1]->blendFrame(images, output)
                              : impl[1]->blendImage(images, output);
    return first && second;
  }

  cv::Mat whole = output.getMat();
  // The views are headers onto separate rows of one image, so the eyes can write at the same time.
  // With outHeight 2000, the top has rows 0 to 1999 and the bottom 2000 to 3999.
  cv::Mat views[2] = {whole(top), whole(bottom)};
  return stereo_output::runEyes(
      [&](int eye) {
        if (unset) return impl[eye]->blendUnset(images, views[eye], frame);
        return frame ? impl[eye]->blendFrame(images, views[eye])
                     : impl[eye]->blendImage(images, views[eye]);
      },
      "seamless blender");
}

}  // namespace vlq
