#include "utils/ImageFile.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>
#include <opencv2/imgcodecs.hpp>

#include "OutOfMemory.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "utils/InputPath.h"
#include "utils/JpegInspector.h"
#include "utils/PhotoList.h"
#include "utils/PhotoQuirks.h"
#include "utils/PngInspector.h"
#include "utils/RegularFile.h"

namespace {

bool checkSize(const ImageInfo& info, std::string& error) {
  const int64_t pixels = int64_t(info.width) * info.height;
  const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
  if (info.width < ImageFile::kMinSide || info.height < ImageFile::kMinSide) {
    error = info.format + " header gives the size " + size + ", below " +
            std::to_string(ImageFile::kMinSide) + " pixels per side";
    return false;
  }
  if (info.width > ImageFile::kMaxSide || info.height > ImageFile::kMaxSide ||
      pixels > ImageFile::kMaxPixels) {
    error = info.format + " header gives the size " + size + ", beyond the limit of " +
            std::to_string(ImageFile::kMaxSide) + " pixels per side and " +
            std::to_string(ImageFile::kMaxPixels) + " pixels";
    return false;
  }
  return true;
}

// The whole file's bytes: its format, header and size and, for a JPEG, its
// scans; for a PNG its chunks up to IEND.
bool inspectWhole(const std::string& data, ImageInfo& info, std::string& error) {
  if (jpeg_inspector::isJpeg(data)) {
    info.format = "JPEG";
    if (!jpeg_inspector::inspect(data, true, info, true, error)) return false;
  } else if (png_inspector::isPng(data)) {
    info.format = "PNG";
    if (!png_inspector::inspect(data, info, true, error)) return false;
  } else {
    error = "not a JPEG or PNG image";
    return false;
  }
  return checkSize(info, error);
}

}  // namespace

bool ImageFile::readInfo(const std::string& path, ImageInfo& info, std::string& error) {
  // A JPEG's header is near the start (after the Exif and other application
  // segments): a growing part of the file is read, the whole of it only when
  // the header is not found before. A PNG's chunks are walked in the file.
  for (size_t limit = size_t(16) << 10;; limit *= 16) {
    std::string data;
    bool whole = false;
    if (!regular_file::read(path, data, error, kMaxBytes, limit, &whole)) return false;
    if (jpeg_inspector::isJpeg(data)) {
      info = ImageInfo();
      info.format = "JPEG";
      bool more = false;
      if (jpeg_inspector::inspect(data, whole, info, false, error, &more)) return checkSize(info, error);
      if (!more || whole) return false;
      continue;
    }
    if (png_inspector::isPng(data)) {
      info = ImageInfo();
      info.format = "PNG";
      return png_inspector::inspectHeader(path, kMaxBytes, info, error) && checkSize(info, error);
    }
    if (whole || data.size() >= 8) {
      error = "not a JPEG or PNG image";
      return false;
    }
  }
}

bool ImageFile::readComplete(const std::string& path, ImageInfo& info, std::string& error) {
  std::string data;
  if (!regular_file::read(path, data, error, kMaxBytes) || !inspectWhole(data, info, error)) return false;
  // A JPEG's scans were read by libjpeg; a PNG's image data is read here.
  return info.format != "PNG" || png_inspector::decodes(data, error);
}

bool ImageFile::read(const std::string& path, cv::Mat& image, std::string& error, ImageInfo* found) {
  image.release();
  std::string data;
  ImageInfo own;
  ImageInfo& info = found ? *found : own;
  info = ImageInfo();
  if (!regular_file::read(path, data, error, kMaxBytes) || !inspectWhole(data, info, error)) return false;
  try {
    const cv::Mat raw(1, static_cast<int>(data.size()), CV_8U, &data[0]);
    image = cv::imdecode(raw, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    // Memory that ran out is the job's, not this file's: a sequence would
    // drop a good photo for it and report the job's end as well.
    if (vlq::outOfMemory()) throw;
    image.release();
    error = std::string("the decoder failed: ") + e.what();
    return false;
  }
  if (image.empty()) {
    // OpenCV's decoders turn a failed allocation into an empty image.
    if (vlq::MemoryNearlyFull()) throw std::bad_alloc();
    // The decoder does not say why: libpng does, read again on its own.
    if (info.format != "PNG" || png_inspector::decodes(data, error)) {
      error = "the " + info.format + " decoder could not read the image";
    }
    return false;
  }
  // The size as shown: what readInfo said before the work began.
  if (image.cols != info.shownWidth() || image.rows != info.shownHeight()) {
    error = "decoded to " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
            " instead of the " + std::to_string(info.shownWidth()) + "x" + std::to_string(info.shownHeight()) +
            " its header and Exif orientation give";
    image.release();
    return false;
  }
  return true;
}

bool ImageFile::readSet(const std::vector<std::string>& files, std::vector<cv::Mat>& images) {
  images.assign(files.size(), cv::Mat());
  // The photos decode side by side; their errors are logged in file order.
  std::vector<std::string> errors(files.size());
  std::vector<ImageInfo> infos(files.size());
  std::vector<char> decoded(files.size(), 0);
  vlq::runPerIndex(static_cast<int>(files.size()), [&](int i) {
    decoded[i] = read(files[i], images[i], errors[i], &infos[i]);
  });
  bool ok = true;
  std::map<std::pair<int, int>, int> sizes;
  // Photos refused for one reason are one fault: one ERROR names them all.
  std::vector<std::pair<std::string, std::vector<size_t>>> refused;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!decoded[i]) {
      auto same = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == errors[i]; });
      if (same == refused.end()) same = refused.insert(refused.end(), {errors[i], {}});
      same->second.push_back(i);
      ok = false;
      continue;
    }
    ++sizes[{images[i].cols, images[i].rows}];
  }
  for (const auto& [reason, which] : refused) {
    if (which.size() == 1) {
      LLOG(ERROR) << "cannot read input image: " << files[which[0]] << ": " << reason
                  << input_path::whereMissing(files[which[0]]);
      continue;
    }
    std::vector<std::string> named;
    for (size_t k : which) named.push_back(files[k]);
    LLOG(ERROR) << "cannot read " << which.size() << " of the " << files.size() << " input images: " << reason
                << ": " << photo_list::named(named);
  }
  if (sizes.size() > 1) {
    // The most common size; on a tie, the first photo's.
    std::pair<int, int> common{0, 0};
    int best = 0;
    for (const cv::Mat& image : images) {
      if (image.empty()) continue;
      const int count = sizes[{image.cols, image.rows}];
      if (count > best) {
        best = count;
        common = {image.cols, image.rows};
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (images[i].empty() || std::make_pair(images[i].cols, images[i].rows) == common) continue;
      LLOG(ERROR) << "input image " << files[i] << " (group 0, lens " << i << ") decodes to " << images[i].cols
                  << "x" << images[i].rows << ", the other photos to " << common.first << "x" << common.second;
      ok = false;
    }
  }
  if (!ok) {
    images.clear();
    return false;
  }
  PhotoQuirks quirks;
  for (size_t i = 0; i < files.size(); ++i) quirks.add(files[i], infos[i].quirks);
  quirks.warn();
  return true;
}
