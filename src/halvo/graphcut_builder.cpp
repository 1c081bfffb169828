/*
 * Cuts the seams between lenses on the calibration images and keeps the resulting alpha maps as
 * byte archives in the job's offset. For one panorama type, each lens's image is fed to an
 * Alfamap, the seams are committed, and the archive is copied into a record handed to the caller.
 * The job-level functions pick the types from the blend mode and store the records through one
 * helper that frees the slot's old content. The slots own their records, so a pointer taken from
 * one is dead after a rebuild or a delete.
 */
#include "graphcut_builder.h"

#include <cstring>
#include <memory>
#include <new>

#include "llog.h"
#include "model/StitchParam.h"
#include "opticalFlow/optical_flow/Alfamap.h"

namespace {

// Half the seam band, in degrees.
constexpr float kSeamAngle = 10.0f;

// Takes ownership of `record`; null just empties the slot. It must not be the record already in
// the slot, which would be freed and then stored. The delete[] pairs with the array new in
// buildGraphCutMap.
void replace(GraphCutMap*& slot, GraphCutMap* record) {
  if (slot) {
    delete[] slot->data;
    delete slot;
  }
  slot = record;
}

}  // namespace

GraphCutMap* buildGraphCutMap(int panoType, const std::string& offset,
                              const std::vector<cv::Mat>& images, int width, int height) {
  LLOG(INFO) << "generate GraphCut Map,type:" << panoType;
  if (images.empty() || images[0].empty()) {
    LLOG(ERROR) << "graph-cut map type " << panoType << ": no calibration images";
    return nullptr;
  }
  auto alfamap = std::make_shared<vlq::Alfamap>();
  const cv::Size size = images[0].size();
  // Image 0's size stands for every lens here, which is why the loop below refuses an image of
  // another size.
  if (alfamap->init(offset, width, height, kSeamAngle, size.width, size.height, panoType, true) !=
      0) {
    LLOG(ERROR) << "graph-cut map type " << panoType << ": the alpha maps cannot be set up";
    return nullptr;
  }
  const int lenses = alfamap->getCameraCount();
  // Surplus images are accepted and ignored: with 7 images for 6 lenses, only 0 to 5 are fed.
  if (static_cast<int>(images.size()) < lenses) {
    LLOG(ERROR) << "graph-cut map type " << panoType << ": " << images.size()
                << " images for " << lenses << " lenses";
    return nullptr;
  }
  for (int i = 0; i < lenses; ++i) {
    const cv::Mat& image = images[i];
    // This also catches an empty later image, since image 0 is known to be non-empty.
    if (image.size() != size) {
      LLOG(ERROR) << "graph-cut map type " << panoType << ": image " << i << " is "
                  << image.cols << " x " << image.rows << ", image 0 " << size.width << " x "
                  << size.height;
      return nullptr;
    }
    // The row stride is passed because a cv::Mat's rows can be padded or belong to a wider image.
    if (alfamap->feed(image.data, image.cols, image.rows, image.channels(),
                      static_cast<int>(image.step[0]), i) != 0) {
      return nullptr;
    }
  }
  if (alfamap->commit() != 0) {
    LLOG(ERROR) << "graph-cut map type " << panoType << ": the seams cannot be cut";
    return nullptr;
  }
  void* block = nullptr;
  int length = 0;
  if (alfamap->createAlfaArchive(block, length) != 0) return nullptr;
  auto record = std::make_unique<GraphCutMap>();
  if (length > 0) {
    // A failed allocation must come back as null, not as an exception, so that the archive block
    // is still released below.
    record->data = new (std::nothrow) uint8_t[length];
    if (!record->data) {
      LLOG(ERROR) << "graph-cut map type " << panoType << ": cannot allocate " << length
                  << " bytes";
      alfamap->releaseAlfaArchive(block);
      return nullptr;
    }
    std::memcpy(record->data, block, length);
    record->length = length;
  }
  alfamap->releaseAlfaArchive(block);
  return record.release();
}

void buildGraphCutMaps(StitchParam& param, const std::vector<cv::Mat>& images) {
  HalvoOffset& offset = param.blend.offset;
  // Any other value leaves records from an earlier build in their slots.
  if (offset.useGraphCut != 1) return;
  LLOG(INFO) << "calibration for graph cut";
  const int width = param.output.width;
  const int height = param.output.height;
  switch (param.blend.mode) {
    case vlq::halvo::kStereoTopLeft:
    case vlq::halvo::kStereoTopRight:
      // Either stereo mode builds both eyes, and a failed left map does not stop the right one.
      // Each new map is built before the old one is freed.
      replace(offset.leftGraphCutMap,
              buildGraphCutMap(1, offset.stereoLeft, images, width, height));
      replace(offset.rightGraphCutMap,
              buildGraphCutMap(2, offset.stereoRight, images, width, height));
      break;
    case vlq::halvo::kPano:
      replace(offset.panoGraphCutMap, buildGraphCutMap(0, offset.pano, images, width, height));
      break;
    default:
      break;
  }
}

void deleteGraphCutMaps(StitchParam& param) {
  HalvoOffset& offset = param.blend.offset;
  replace(offset.leftGraphCutMap, nullptr);
  replace(offset.rightGraphCutMap, nullptr);
  replace(offset.panoGraphCutMap, nullptr);
}
