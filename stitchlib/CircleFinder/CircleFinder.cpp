/*
 * Runs the fisheye circle search in the background: CircleFinder hands its calls to a
 * CircleFinderImpl, whose add methods queue grey images or file paths under queueMutex. Worker
 * threads take one entry at a time, search its regions in parallel and append the x, y and r found
 * to that region's lists. getResult waits until both queues are empty and busyCount is zero,
 * reduces each list to one value and empties it for the next batch. Regions and radii are copied
 * when an image's search starts, so later changes reach only images not yet begun.
 */
#include "CircleFinder/CircleFinder.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CircleFinder/CircleFinderImpl.h"
#include "llog.h"

namespace vlq {

CircleFinder::CircleFinder() : impl(new CircleFinderImpl) {}
// Defaulted here rather than in the header because unique_ptr can only delete CircleFinderImpl
// where its definition is known.
CircleFinder::~CircleFinder() = default;

void CircleFinder::addROI(float x, float y, float width, float height) {
  impl->addROI(x, y, width, height);
}
void CircleFinder::setRadius(int width, int height, int lensType, int lensVersion) {
  impl->setRadius(width, height, lensType, lensVersion);
}
void CircleFinder::setRadius(float minRadius, float maxRadius) {
  impl->setRadius(minRadius, maxRadius);
}
void CircleFinder::setThreshold(int threshold) { impl->setThreshold(threshold); }
void CircleFinder::setMask(const unsigned char* data, int width, int height) {
  impl->setMask(data, width, height);
}
void CircleFinder::setMask(const cv::Mat& mask) { impl->setMask(mask); }
void CircleFinder::addImage(const cv::Mat& image) { impl->addImage(image); }
void CircleFinder::addImage(const unsigned char* data, int width, int height, int format) {
  impl->addImage(data, width, height, format);
}
void CircleFinder::addImagePath(std::string path) { impl->addImagePath(std::move(path)); }
int CircleFinder::getResult(std::vector<float>& xs, std::vector<float>& ys,
                            std::vector<float>& rs) {
  return impl->getResult(xs, ys, rs);
}

namespace {
constexpr auto kPoll = std::chrono::milliseconds(50);
}  // namespace

CircleFinderImpl::CircleFinderImpl() {
  try {
    for (int i = 0; i < workerCount; ++i) threads.emplace_back(&CircleFinderImpl::findThread, this);
  } catch (...) {
    // A thread that cannot start (short memory): the started ones are joined
    // first, a running std::thread destroyed ends the process.
    running = false;
    for (std::thread& worker : threads) worker.join();
    throw;
  }
}

CircleFinderImpl::~CircleFinderImpl() {
  running = false;
  // Every worker is joined even when one join fails: none may outlive us.
  for (std::thread& worker : threads) {
    try {
      if (worker.joinable()) worker.join();
    } catch (...) {
      LLOG(ERROR) << "error";
    }
  }
}

// Each region gets its own slot in xLists, yLists and rLists under the same lock, so index i means
// the same region in all four vectors; searchAndRecord and getResult rely on that.
void CircleFinderImpl::addROI(float x, float y, float width, float height) {
  std::lock_guard<std::mutex> lock(queueMutex);
  rois.emplace_back(x, y, width, height);
  xLists.emplace_back();
  yLists.emplace_back();
  rLists.emplace_back();
}

// The window is a few percent around half the frame height, or half the width for type 12. With
// height 3000, type 1 gives 1425 to 1575 and type 11 gives 1440 to 1590; type 12 on width 3000
// gives 1425 to 1650. The lens version has no effect.
void CircleFinderImpl::setRadius(int width, int height, int lensType, int) {
  const float h = height * 0.5f;
  const float w = width * 0.5f;
  float low = 0, high = 0;
  switch (lensType) {
    case 1: case 2: case 4: case 6: case 9: case 10:
      low = 0.95f * h;
      high = static_cast<float>(1.05 * h);
      break;
    case 11: case 13:
      low = static_cast<float>(0.96 * h);
      high = static_cast<float>(1.06 * h);
      break;
    case 12:
      low = static_cast<float>(0.95 * w);
      high = static_cast<float>(1.10 * w);
      break;
    default:
      low = static_cast<float>(0.95 * h);
      high = static_cast<float>(1.05 * h);
      break;
  }
  setRadius(low, high);
}

void CircleFinderImpl::setRadius(float low, float high) {
  std::lock_guard<std::mutex> lock(queueMutex);
  minRadius = low;
  maxRadius = high;
}

void CircleFinderImpl::setThreshold(int value) { threshold = value; }

void CircleFinderImpl::setMask(const unsigned char* data, int width, int height) {
  mask = cv::Mat(height, width, CV_8UC1);
  // One straight copy works because a Mat allocated by rows and columns has no gaps between rows;
  // data must hold width * height bytes.
  std::copy(data, data + static_cast<size_t>(width) * height, mask.data);
}

void CircleFinderImpl::setMask(const cv::Mat& image) {
  mask = image.clone();
  for (int i = 0; i < mask.rows; ++i) {
    unsigned char* row = mask.ptr<unsigned char>(i);
    for (int j = 0; j < mask.cols; ++j) {
      if (row[j] != 0) row[j] = 255;
    }
  }
}

void CircleFinderImpl::addImage(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) return;
  if (image.channels() == 1) {
    std::lock_guard<std::mutex> lock(queueMutex);
    imageQueue.push_back(image.clone());
  } else if (image.channels() == 3) {
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    std::lock_guard<std::mutex> lock(queueMutex);
    imageQueue.push_back(grey);
  }
}

void CircleFinderImpl::addImage(const unsigned char* data, int width, int height, int format) {
  if (!data || width <= 0 || height <= 0) return;
  if (format == 1) {
    // This Mat only wraps the caller's buffer, which is read and not written; the clone put in the
    // queue is what lets the caller free it once this returns.
    cv::Mat wrapped(height, width, CV_8UC1, const_cast<unsigned char*>(data));
    std::lock_guard<std::mutex> lock(queueMutex);
    imageQueue.push_back(wrapped.clone());
  } else if (format == 2 || format == 3) {
    cv::Mat wrapped(height, width, CV_8UC3, const_cast<unsigned char*>(data));
    cv::Mat grey;
    cv::cvtColor(wrapped, grey, format == 2 ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    std::lock_guard<std::mutex> lock(queueMutex);
    imageQueue.push_back(grey);
  }
}

void CircleFinderImpl::addImagePath(std::string path) {
  std::lock_guard<std::mutex> lock(queueMutex);
  pathQueue.push_back(std::move(path));
}

CircleFinderImpl::Settings CircleFinderImpl::settings() {
  std::lock_guard<std::mutex> lock(queueMutex);
  Settings copy;
  copy.rois = rois;
  copy.minRadius = minRadius;
  copy.maxRadius = maxRadius;
  copy.workSize = workSize;
  return copy;
}

cv::Point3f CircleFinderImpl::find(const cv::Mat& image, int index) {
  return search(image, settings(), index);
}

// Uses one thread per region, all reading the same image and settings copy by reference. Both
// outlive the threads, because get() waits for each and a future from std::async also waits in its
// destructor if an exception cuts the loop short.
void CircleFinderImpl::searchAndRecord(const cv::Mat& image) {
  const Settings copy = settings();
  std::vector<std::future<cv::Point3f>> tasks;
  for (size_t j = 0; j < copy.rois.size(); ++j) {
    tasks.push_back(std::async(std::launch::async, &CircleFinderImpl::search, std::cref(image),
                               std::cref(copy), static_cast<int>(j)));
  }
  std::vector<cv::Point3f> found;
  for (auto& task : tasks) found.push_back(task.get());
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    for (size_t j = 0; j < found.size() && j < xLists.size(); ++j) {
      xLists[j].push_back(found[j].x);
      yLists[j].push_back(found[j].y);
      rLists[j].push_back(found[j].z);
    }
    // Lowered under the same lock that stores the results, so getResult cannot see zero before the
    // values are in the lists.
    --busyCount;
  }
}

void CircleFinderImpl::findThread() {
  for (;;) {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (!pathQueue.empty()) {
      const std::string path = pathQueue.front();
      pathQueue.pop_front();
      // Raised before the lock that covered the pop is released; otherwise getResult could find
      // empty queues and a zero count while this entry is still unsearched.
      ++busyCount;
      lock.unlock();
      const cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
      if (image.empty()) {
        LLOG(ERROR) << "read " << path << " error";
        --busyCount;
        continue;
      }
      searchAndRecord(image);
    } else if (!imageQueue.empty()) {
      const cv::Mat image = imageQueue.front();
      imageQueue.pop_front();
      ++busyCount;
      lock.unlock();
      searchAndRecord(image);
    } else {
      // The flag is looked at only when both queues are empty, so the destructor's stop lets
      // queued work finish first.
      const bool keepGoing = running;
      lock.unlock();
      if (!keepGoing) return;
      std::this_thread::sleep_for(kPoll);
    }
  }
}

int CircleFinderImpl::getResult(std::vector<float>& xs, std::vector<float>& ys,
                                std::vector<float>& rs) {
  int status = 0;
  try {
    for (;;) {
      std::this_thread::sleep_for(kPoll);
      std::lock_guard<std::mutex> lock(queueMutex);
      if (imageQueue.empty() && pathQueue.empty() && busyCount == 0) break;
    }
    xs.clear();
    ys.clear();
    rs.clear();
    for (size_t i = 0; i < rois.size(); ++i) {
      const float x = findBestValue(xLists[i]);
      const float y = findBestValue(yLists[i]);
      const float r = findBestValue(rLists[i]);
      // One weak region turns the status to -1, but the loop goes on and the outputs still get an
      // entry for it.
      if (x < 0.1 || r < 0.1 || y < 0.1) status = -1;
      xs.push_back(x);
      ys.push_back(y);
      rs.push_back(r);
      xLists[i].clear();
      yLists[i].clear();
      rLists[i].clear();
      LLOG(INFO) << "best circle:(" << r << ", " << x << ", " << y << ")";
    }
  } catch (...) {
    LLOG(ERROR) << "error";
    return -1;
  }
  return status;
}

// Sorting brings equal values together, so finding the most frequent takes a single pass over the
// runs: 300, 300, 298, 0 gives 300.
float CircleFinderImpl::findBestValue(std::vector<float>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end(), std::greater<float>());
  const size_t n = values.size();
  if (n < 2) return values[0];
  // Zeros (no circle) end the runs, unless every value is zero.
  size_t end = 1;
  while (end < n && values[end] != 0) ++end;
  float best = values[0];
  size_t bestLength = 0;
  for (size_t start = 0; start < end;) {
    size_t stop = start + 1;
    while (stop < end && values[stop] == values[start]) ++stop;
    if (stop - start > bestLength) {
      bestLength = stop - start;
      best = values[start];
    }
    start = stop;
  }
  // No value repeats: 305, 301, 298 gives index 1, thus 301. The index counts trailing zeros too,
  // so 305, 0, 0 gives 0.
  if (bestLength == 1) return values[(n - 1) / 2];
  return best;
}

}  // namespace vlq
