#include <algorithm>

#include "llog.h"
#include "model/StitchParam.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"
#include "utils/MediaTypeDetector.h"
#include "utils/RawPhotoFile.h"

void StitchParam::detectImageInfo() {
  if (input.groups.empty()) {
    LLOG(ERROR) << "no file groups";
    return;
  }
  SourceFileGroup& group = *input.groups.front();
  // A lens count below 1 lets an empty group through the reader.
  if (group.files.empty()) {
    LLOG(ERROR) << "first file group has no files";
    return;
  }
  // Files beyond the lens count are never read.
  const size_t used =
      input.lensCount >= 1 ? std::min(group.files.size(), static_cast<size_t>(input.lensCount))
                           : group.files.size();
  for (size_t i = 0; i < used; ++i) {
    if (MediaTypeDetector::kindByEnding(group.files[i]) != MediaTypeDetector::kImage) {
      LLOG(ERROR) << "file is not image,file:" << group.files[i];
      return;
    }
  }
  // A raw photo's size is its raw image's, from the tags (no image library
  // decodes a CFA mosaic).
  if (input.type == InputParam::kRaw) {
    int width = 0, height = 0;
    std::string error;
    if (!RawPhotoFile::measure(group.files.front(), width, height, error)) {
      LLOG(ERROR) << "failed to init stitcher: load image error,file:" << group.files.front()
                  << ": " << error << input_path::whereMissing(group.files.front());
      return;
    }
    group.width = width;
    group.height = height;
    return;
  }
  // The header is checked first (a FIFO or a huge header is refused here
  // without harm).
  ImageInfo info;
  std::string error;
  if (!ImageFile::readInfo(group.files.front(), info, error)) {
    // An unknown job type read as an image job: the photos may be of the
    // type the file meant.
    LLOG(ERROR) << "failed to init stitcher: load image error,file:" << group.files.front()
                << input_path::whereMissing(group.files.front())
                << (input.typeReplaced.empty() ? "" : " (" + input.typeReplaced + ")");
    return;
  }
  // The size is the decoded photo's: an EXIF orientation of a quarter turn
  // swaps the header's sides, and the stitchers get the photos as decoded.
  // A photo that does not decode keeps the header's size; the stitcher names
  // the reason when it reads it.
  cv::Mat decoded;
  if (ImageFile::read(group.files.front(), decoded, error)) {
    group.width = decoded.cols;
    group.height = decoded.rows;
    return;
  }
  group.width = info.width;
  group.height = info.height;
}
