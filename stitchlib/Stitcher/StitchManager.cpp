/*
 * Forwards lens circles, images and settings to one calibrator, which initParams replaces as a
 * whole, and reads and rewrites the offset strings that describe the lenses. The seed has to be
 * set before initParams to reach the new calibrator; the environment and the images go to the
 * current one and so come after it. The two public parsers share one routine, and both it and the
 * transform check the token count before they index past the first token.
 */
#include "Stitcher/StitchManager.h"

#include <cstdio>

#include "AutoCalib/MultiCamAutoCalib.h"
#include "Offset.h"
#include "llog.h"

namespace vlq {

StitchManager::StitchManager() = default;
StitchManager::~StitchManager() = default;

void StitchManager::initParams(std::vector<float>& cx, std::vector<float>& cy,
                               std::vector<float>& radius, std::vector<int>& widths,
                               std::vector<int>& heights, std::vector<int>& lensTypes,
                               Lens::LENSVER version, PANOTYPE panoType, PLATFORM) {
  // Only the number of centres is tested; the other lists are passed on as they are.
  if (cx.size() != 6) return;
  auto calib = std::make_shared<MultiCamAutoCalib>();
  if (seeded) calib->setRandomSeed(seed);
  calibrator = calib;
  calibrator->initParams(cx, cy, radius, widths, heights, lensTypes, version, panoType);
}

void StitchManager::setEnvironment(CALIB_ENVIRONMENT environment) {
  // The choice is not remembered here, so it has to be made again after initParams has replaced
  // the calibrator.
  if (calibrator) calibrator->setStrictCalib(environment == CALIB_ENV_STRICT);
}

void StitchManager::addImage(std::vector<cv::Mat>& images) {
  if (calibrator) calibrator->addImage(images);
}

int StitchManager::getOffset(std::string& out, OFFSETTYPE) {
  if (!calibrator) return 0;
  return calibrator->getOffset(out, OFFSET_PANO);
}

void StitchManager::getOffset(std::vector<float>& cx, std::vector<float>& cy,
                              std::vector<float>& radius, std::vector<float>& roll,
                              std::vector<float>& pitch, std::vector<float>& yaw) {
  std::string offset;
  // The status is dropped here; a caller that needs it has to use the string form.
  if (calibrator) calibrator->getOffset(offset, OFFSET_PANO);
  parse(offset, cx, cy, radius, roll, pitch, yaw);
}

void StitchManager::setRandomSeed(unsigned int value) {
  seeded = true;
  seed = value;
}

namespace {

// Both parsers: the lists a string fills, the int lists optional.
void parseInto(const std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
               std::vector<float>& radius, std::vector<float>& roll, std::vector<float>& pitch,
               std::vector<float>& yaw, std::vector<int>* widths, std::vector<int>* heights,
               std::vector<int>* lensTypes) {
  const std::vector<std::string> tokens = Offset::split(offset);
  int count = Offset::toInt(tokens[0]);
  // An unusable count becomes 0, so the resizes below empty lists left over from an earlier call
  // and the loop does not run.
  if (!Offset::hasAllTokens(tokens, count)) count = 0;
  for (auto* list : {&cx, &cy, &radius, &roll, &pitch, &yaw}) list->resize(count);
  if (widths) {
    // With count 2 these lists still get two entries, but the loop writes none of them: added
    // entries are 0 and existing ones keep their values.
    for (auto* list : {widths, heights, lensTypes}) list->resize(count);
  }
  auto real = [&](size_t index) { return Offset::toFloat(tokens[index]); };
  for (int i = 0; i < count; ++i) {
    // After the leading count, the two-circle layout holds six tokens per lens and the others
    // nine, so lens 1 starts at token 7 in the first and at token 10 in the second.
    const size_t base = count == 2 ? 6 * i + 1 : 9 * i + 1;
    radius[i] = real(base);
    cx[i] = real(base + 1);
    cy[i] = real(base + 2);
    // The string orders the angles yaw, pitch, roll, the reverse of the parameter lists.
    yaw[i] = real(base + 3);
    pitch[i] = real(base + 4);
    roll[i] = real(base + 5);
    if (count != 2 && widths) {
      (*widths)[i] = Offset::toInt(tokens[base + 6]);
      (*heights)[i] = Offset::toInt(tokens[base + 7]);
      (*lensTypes)[i] = Offset::toInt(tokens[base + 8]);
    }
  }
}

}  // namespace

void StitchManager::parse(std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                          std::vector<float>& radius, std::vector<float>& roll,
                          std::vector<float>& pitch, std::vector<float>& yaw,
                          std::vector<int>& widths, std::vector<int>& heights,
                          std::vector<int>& lensTypes, int) {
  parseInto(offset, cx, cy, radius, roll, pitch, yaw, &widths, &heights, &lensTypes);
}

void StitchManager::parse(std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                          std::vector<float>& radius, std::vector<float>& roll,
                          std::vector<float>& pitch, std::vector<float>& yaw) {
  parseInto(offset, cx, cy, radius, roll, pitch, yaw, nullptr, nullptr, nullptr);
}

void StitchManager::transformOffset(std::string& in, std::string& out, int direction) {
  const std::vector<std::string> tokens = Offset::split(in);
  const int count = Offset::toInt(tokens[0]);
  // The two-circle layout has no per-lens size to transform with.
  if (count == 2 || !Offset::hasAllTokens(tokens, count)) return;
  const int version = Offset::toInt(tokens.back());
  std::string text = std::to_string(count) + "_";
  char field[512];
  for (int i = 0; i < count; ++i) {
    const size_t base = 9 * i + 1;
    float radius = Offset::toFloat(tokens[base]);
    float cx = Offset::toFloat(tokens[base + 1]);
    float cy = Offset::toFloat(tokens[base + 2]);
    const float yaw = Offset::toFloat(tokens[base + 3]);
    const float pitch = Offset::toFloat(tokens[base + 4]);
    const float roll = Offset::toFloat(tokens[base + 5]);
    int width = Offset::toInt(tokens[base + 6]);
    int height = Offset::toInt(tokens[base + 7]);
    const int lensType = Offset::toInt(tokens[base + 8]);
    // A width of 0 would divide by zero below. As `out` is assigned after the loop, leaving at a
    // later lens does not give a half-written string.
    if ((direction == 0 || direction == 1) && width == 0) return;
    if (direction == 0) {
      // Scales to a 4000-wide frame, then moves the origin to the cropped corner: 80 = (4000 -
      // 3840) / 2 and 420 = (3000 - 2160) / 2. For width 2000 the scale is 2, so a centre (1000,
      // 750) becomes (2000, 1500) and then (1920, 1080), the middle of the new frame.
      const float s = 4000.0f / width;
      radius *= s;
      cx = cx * s - 80;
      cy = cy * s - 420;
      width = 3840;
      height = 2160;
    } else if (direction == 1) {
      // The inverse: from width 3840 the scale is 1 and (1920, 1080) goes back to (2000, 1500).
      // The height read from the string plays no part in either scale.
      const float s = 3840.0f / width;
      radius *= s;
      cx = cx * s + 80;
      cy = cy * s + 420;
      width = 4000;
      height = 3000;
    }
    // Writes the fields in the order they were read. Three decimals are kept, so even a direction
    // that transforms nothing rounds finer values.
    std::snprintf(field, sizeof(field), "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius,
                  cx, cy, yaw, pitch, roll, width, height, lensType);
    text += field;
  }
  out = text + std::to_string(version);
  LLOG(INFO) << "inOffset:" << in;
  LLOG(INFO) << "outOffset:" << out;
}

void StitchManager::cudaInitParams(std::vector<float>&, std::vector<float>&, std::vector<float>&,
                                   std::vector<int>&, std::vector<int>&, std::vector<int>&,
                                   Lens::LENSVER, PANOTYPE) {}
void StitchManager::cudaAddImage(std::vector<cv::cuda::GpuMat>&) {}
void StitchManager::cudaGetOffset(std::string&, OFFSETTYPE) {}
void StitchManager::cudaAlignOffset(std::vector<cv::cuda::GpuMat>&, std::string&, std::string&,
                                    std::string&) {}

void split(std::string& text, std::string& delimiters, std::vector<std::string>* pieces) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Any one character of `delimiters` cuts: "a_b," with "_," gives "a", "b" and an empty last
    // piece.
    if (delimiters.find(text[i]) != std::string::npos) {
      pieces->push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces->push_back(text.substr(start));
}

}  // namespace vlq
