#include "SeamlessBlender/SeamlessBlender.h"

#include <exception>
#include <thread>

#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "llog.h"

namespace vlq {

namespace {

// The implementation for a blender type; null for types nothing implements
// (yet: the OpenCL and raw implementations plug in here).
std::unique_ptr<SeamlessBlenderBase> makeImplementation(BLENDERTYPE type) {
  switch (type) {
    case BLENDER_CPU:
      return std::make_unique<SeamlessBlenderImpl>();
    default:
      return nullptr;
  }
}

// Pixel kind of the output of a blender type; -1 when it has none.
int outputType(BLENDERTYPE type) {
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

bool holdsImage(cv::InputOutputArray output, int width, int height, int type) {
  return !output.empty() && output.total() != 0 && output.cols() == width &&
         output.rows() == height && output.type() == type;
}

void createZero(cv::InputOutputArray output, int width, int height, int type) {
  output.release();
  output.create(height, width, type);
  output.setTo(cv::Scalar::all(0));
}

}  // namespace

SeamlessBlender::SeamlessBlender(BLENDERTYPE blender, PANOTYPE pano) { create(blender, pano); }

SeamlessBlender::~SeamlessBlender() {
  impl[0].reset();
  impl[1].reset();
}

void SeamlessBlender::create(BLENDERTYPE blender, PANOTYPE pano) {
  blenderType = blender;
  panoType = pano;
  impl[0].reset();
  impl[1].reset();
  if (pano < PANO_MONO || pano > PANO_STEREO_RIGHT_TOP) return;
  impl[0] = makeImplementation(blender);
  if (!impl[0]) return;
  if (pano == PANO_STEREO_LEFT_TOP || pano == PANO_STEREO_RIGHT_TOP) {
    impl[1] = makeImplementation(blender);
    const bool leftOnTop = pano == PANO_STEREO_LEFT_TOP;
    impl[0]->setPanoType(leftOnTop ? PANO_LEFT_EYE : PANO_RIGHT_EYE);
    impl[1]->setPanoType(leftOnTop ? PANO_RIGHT_EYE : PANO_LEFT_EYE);
  } else {
    impl[0]->setPanoType(pano);
  }
}

bool SeamlessBlender::init(const std::string& offsetString, const std::vector<int>& inWidths,
                           const std::vector<int>& inHeights, int outW, int outH,
                           const std::string& secondOffsetString) {
  outWidth = outW;
  outHeight = outH;
  bool ok = true;
  if (impl[0]) ok = impl[0]->init(offsetString, inWidths, inHeights, outW, outH) && ok;
  if (impl[1]) {
    const std::string& second = secondOffsetString.empty() ? offsetString : secondOffsetString;
    ok = impl[1]->init(second, inWidths, inHeights, outW, outH) && ok;
  }
  return ok;
}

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
    if (blenderType != 4 && blenderType != BLENDER_OPENCL_RAW) LLOG(INFO) << "BLENDERTYPE ERROR!";
    return;
  }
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
  createOutImage(output, outWidth, outHeight);
  if (!impl[0]) return true;
  return frame ? impl[0]->blendFrame(images, output) : impl[0]->blendImage(images, output);
}

bool SeamlessBlender::blendStereo(cv::InputArray images, cv::InputOutputArray output,
                                  bool frame) {
  const int type = outputType(blenderType);
  if (!holdsImage(output, outWidth, 2 * outHeight, type))
    createZero(output, outWidth, 2 * outHeight, type);
  const cv::Rect top(0, 0, outWidth, outHeight), bottom(0, outHeight, outWidth, outHeight);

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
  cv::Mat views[2] = {whole(top), whole(bottom)};
  bool results[2] = {false, false};
  // An exception on an eye's thread becomes that eye's false result.
  auto runEye = [&](int eye) {
    try {
      results[eye] = frame ? impl[eye]->blendFrame(images, views[eye])
                           : impl[eye]->blendImage(images, views[eye]);
    } catch (const std::exception& e) {
      LLOG(ERROR) << "seamless blender: eye " << eye << " failed: " << e.what();
      results[eye] = false;
    } catch (...) {
      LLOG(ERROR) << "seamless blender: eye " << eye << " failed with an unknown exception";
      results[eye] = false;
    }
  };
  std::thread first(runEye, 0);
  std::thread second;
  try {
    second = std::thread(runEye, 1);
  } catch (...) {
    first.join();
    throw;
  }
  first.join();
  second.join();
  return results[0] && results[1];
}

}  // namespace vlq
