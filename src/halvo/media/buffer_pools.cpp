#include "media/buffer_pools.h"

#include <algorithm>

#include "av_toolbox/frame_util.h"
#include "llog.h"

namespace {

// Only the pool's own header holds the pixels. The count is read with the
// same atomic operation that changes it, so a holder's last use of the
// pixels on another thread comes before the pool's next.
bool onlyPoolHolds(const cv::Mat& image) {
  return image.u != nullptr && CV_XADD(&image.u->refcount, 0) == 1;
}

// Makes room for one more entry by dropping one that nobody holds; false when
// every entry is in use.
template <typename Entry, typename Free>
bool makeRoom(std::vector<Entry>& entries, int capacity, Free isFree) {
  if (static_cast<int>(entries.size()) < capacity) return true;
  auto spare = std::find_if(entries.begin(), entries.end(), isFree);
  if (spare == entries.end()) return false;
  entries.erase(spare);
  return true;
}

}  // namespace

cv::Mat MatPool::acquire(int rows, int cols, int type, bool* recycled) {
  for (const cv::Mat& image : images_) {
    if (image.rows == rows && image.cols == cols && image.type() == type && onlyPoolHolds(image)) {
      if (recycled != nullptr) *recycled = true;
      return image;
    }
  }
  if (recycled != nullptr) *recycled = false;
  cv::Mat image(rows, cols, type);
  if (makeRoom(images_, capacity_, onlyPoolHolds)) images_.push_back(image);
  return image;
}

void MatPool::adopt(const cv::Mat& image) {
  if (image.empty() || !image.isContinuous()) return;
  for (const cv::Mat& kept : images_) {
    if (kept.u == image.u) return;
  }
  if (makeRoom(images_, capacity_, onlyPoolHolds)) images_.push_back(image);
}

std::shared_ptr<AVFrame> FramePool::acquire(int width, int height, AVPixelFormat format) {
  auto fits = [&](const std::shared_ptr<AVFrame>& owner) {
    return owner->width == width && owner->height == height && owner->format == format;
  };
  auto isFree = [](const std::shared_ptr<AVFrame>& owner) { return av_frame_is_writable(owner.get()) != 0; };
  std::shared_ptr<AVFrame> owner;
  for (const auto& candidate : owners_) {
    if (fits(candidate) && isFree(candidate)) {
      owner = candidate;
      break;
    }
  }
  if (!owner) {
    owner = vlq::NewAVFrame(width, height, format, 32);
    if (!makeRoom(owners_, capacity_, isFree)) return owner;  // every one in use: this frame is not kept
    owners_.push_back(owner);
  }
  std::shared_ptr<AVFrame> frame = vlq::NewAVFrame();
  LLOG_CHECK(av_frame_ref(frame.get(), owner.get()) == 0) << "reference a pooled frame";
  return frame;
}
