/*
 * Turns sets of fisheye images, one image per lens, into a calibration offset string. Sets are
 * collected first; then each lens gets a circle, either searched for by a thread of its own across
 * all sets or derived from the frame size. getOffset hands circles and images to a StitchManager
 * and keeps a verdict on the run, so the circles have to be filled in before it is called. Frame
 * size and lens type are taken from the first set and applied to all.
 */
#include "calibration/autostitcherwrapper.h"

#include <thread>

#include "CircleFinder/CircleFinder.h"
#include "Stitcher/StitchManager.h"
#include "llog.h"
#include "media/media_util.h"
#include "utils/ImageFile.h"

bool FisheyeImageOrigin::addSource(cv::Mat& image) {
  if (sources.size() >= capacity_) return false;
  // Copying a cv::Mat shares its pixels, so later writes into the caller's image also show in the
  // set.
  sources.push_back(image);
  return true;
}

bool FisheyeImageOrigin::addSource(const std::string& path, std::string* error) {
  if (sources.size() >= capacity_) return false;
  cv::Mat image;
  std::string reason;
  // An unreadable file still takes its slot, as an empty image, so the images after it keep their
  // lens index. The return value is then true and only `error` carries the reason; findCircle
  // refuses such a set.
  if (!ImageFile::read(path, image, reason)) {
    image = cv::Mat();
    if (error) *error = reason;
  }
  return addSource(image);
}

bool FisheyeImageOrigin::captureVideoSource(const std::string& path, int64_t timeMs) {
  cv::Mat frame = MediaUtil::capture(path, timeMs);
  if (frame.empty()) return false;
  return addSource(frame);
}

cv::Mat& FisheyeImageOrigin::getSourceAt(int index) {
  // Throws a string literal, which a handler for std::exception does not catch.
  if (index < 0 || static_cast<size_t>(index) >= sources.size()) throw "index out of bounds";
  return sources[index];
}

CircleFinderRunnable::CircleFinderRunnable(int lensIndex)
    : finder_(new vlq::CircleFinder), lensIndex_(lensIndex) {}

CircleFinderRunnable::~CircleFinderRunnable() = default;

void CircleFinderRunnable::run() {
  std::vector<float> xs, ys, rs;
  finder_->getResult(xs, ys, rs);
  // Only the first candidate is used. With none, x, y and r keep their earlier values.
  if (!xs.empty()) {
    x = xs[0];
    y = ys[0];
    r = rs[0];
  }
}

// A negative lensCount is clamped to an empty circle list, because converted to an unsigned size
// it would ask for a huge vector.
AutoStitcherWrapper::AutoStitcherWrapper(vlq::Lens::LENSVER version, int lensCount)
    : version(version), lensCount(lensCount), circles_(std::max(lensCount, 0)) {}

void AutoStitcherWrapper::addOrigin(FisheyeImageOrigin origin) {
  // A set whose capacity differs from the lens count is dropped without a log line, so the
  // per-lens loops can rely on one slot per lens.
  if (lensCount < 0 || origin.capacity() != static_cast<size_t>(lensCount)) return;
  origins.push_back(origin);
  LLOG(INFO) << "add origin;size:" << origins.size();
}

cv::Size AutoStitcherWrapper::firstFrame() const {
  if (origins.empty() || origins.front().size() == 0) return cv::Size(0, 0);
  return origins.front().images().front().size();
}

LensCircle AutoStitcherWrapper::defaultCircle(int w, int h) {
  LensCircle circle;
  circle.x = static_cast<float>(w * 0.5);
  circle.y = static_cast<float>(h * 0.5);
  // Cross-multiplying in 64 bits tests the ratio exactly and cannot overflow. A 4000 x 3000 frame
  // gives 12000 on both sides and radius 1920; a 1920 x 1080 frame fails here, matches 16:9 below
  // and gets 960. Other shapes get -1, while an empty 0 x 0 frame passes this test with radius 0.
  if (4 * static_cast<int64_t>(h) == 3 * static_cast<int64_t>(w)) {
    circle.r = static_cast<float>(w / 4000.0 * 1920);
  } else if (16 * static_cast<int64_t>(h) == 9 * static_cast<int64_t>(w)) {
    circle.r = static_cast<float>(w / 3840.0 * 1920);
  } else {
    circle.r = -1;
  }
  return circle;
}

void AutoStitcherWrapper::findDefaultCircle() {
  if (origins.empty()) return;
  const cv::Size frame = firstFrame();
  for (LensCircle& circle : circles_) {
    circle = defaultCircle(frame.width, frame.height);
    LLOG(INFO) << "directly use default offset:" << circle.x << ";" << circle.y << ";" << circle.r;
  }
}

bool AutoStitcherWrapper::findCircle() {
  LLOG(INFO) << "start to find circle";
  if (origins.empty()) return false;
  // Every finder must get an image of its lens from every set; checked
  // before any thread starts.
  for (size_t s = 0; s < origins.size(); ++s) {
    const FisheyeImageOrigin& origin = origins[s];
    if (origin.size() < static_cast<size_t>(lensCount)) {
      LLOG(ERROR) << "image set " << s << " holds " << origin.size() << " images for "
                  << lensCount << " lenses";
      return false;
    }
    for (int i = 0; i < lensCount; ++i) {
      if (origin.images()[i].empty()) {
        LLOG(ERROR) << "image set " << s << " has no image for lens " << i;
        return false;
      }
    }
  }
  const cv::Size frame = firstFrame();
  const int lensType = origins.front().lensType();
  std::vector<std::unique_ptr<CircleFinderRunnable>> runnables;
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < lensCount; ++i) {
      runnables.emplace_back(new CircleFinderRunnable(i));
      // The object sits on the heap, so this reference stays valid for its thread when the vector
      // grows and moves its pointers.
      CircleFinderRunnable& runnable = *runnables.back();
      runnable.finder()->addROI(0, 0, 1, 1);
      runnable.finder()->setRadius(frame.width, frame.height, lensType, version);
      for (FisheyeImageOrigin& origin : origins) runnable.finder()->addImage(origin.getSourceAt(i));
      threads.emplace_back(&CircleFinderRunnable::run, &runnable);
    }
  } catch (...) {
    // Destroying a joinable std::thread ends the process, and running threads still use the
    // runnables, so those already started are joined before the exception travels on.
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < lensCount; ++i) {
    const CircleFinderRunnable& runnable = *runnables[i];
    // Read after every join, so no lock is needed. A radius of exactly 100 or less counts as not
    // found and gives this lens the default circle, while the other lenses keep theirs.
    if (runnable.r > 100) {
      circles_[i] = {runnable.x, runnable.y, runnable.r};
    } else {
      circles_[i] = defaultCircle(frame.width, frame.height);
      LLOG(INFO) << "use default offset:" << circles_[i].x << ";" << circles_[i].y << ";"
                 << circles_[i].r;
    }
  }
  return true;
}

void AutoStitcherWrapper::setRandomSeed(unsigned int value) {
  // The flag tells a chosen seed of 0 from no seed at all; getOffset passes the seed on only when
  // it is set.
  seeded = true;
  seed = value;
}

int AutoStitcherWrapper::getOffset(std::string& out, vlq::PANOTYPE type, bool useDefaultOffset) {
  LLOG(INFO) << "start to get offset";
  // Reset first, so an early return or a default-offset run does not show the verdict of an
  // earlier call.
  verdict_ = CalibrationVerdict();
  if (origins.empty()) return -1;
  std::vector<float> cx, cy, radius;
  for (const LensCircle& circle : circles_) {
    cx.push_back(circle.x);
    cy.push_back(circle.y);
    radius.push_back(circle.r);
  }
  const cv::Size frame = firstFrame();
  std::vector<int> widths(circles_.size(), frame.width);
  std::vector<int> heights(circles_.size(), frame.height);
  std::vector<int> lensTypes(circles_.size(), origins.front().lensType());

  vlq::StitchManager manager;
  if (seeded) manager.setRandomSeed(seed);
  manager.initParams(cx, cy, radius, widths, heights, lensTypes, version, type,
                     vlq::PLATFORM_HOST);
  if (!manager.hasCalibrator()) return -1;
  if (useDefaultOffset) {
    LLOG(INFO) << "use default offset";
    // Blank frames carry no features: the run fails and the string keeps
    // the circles with the start ring of poses.
    std::vector<cv::Mat> blank;
    for (size_t i = 0; i < origins.front().capacity(); ++i) {
      blank.push_back(cv::Mat::zeros(frame, CV_8UC3));
    }
    manager.addImage(blank);
  } else {
    for (FisheyeImageOrigin& origin : origins) {
      std::vector<cv::Mat> images = origin.images();
      manager.addImage(images);
    }
  }
  const int status = manager.getOffset(out, vlq::OFFSET_PANO);
  // The run on blank frames is expected to fail, so it is not judged.
  if (!useDefaultOffset) judge(manager.report(), status);
  return status;
}

void AutoStitcherWrapper::judge(const CalibrationReport* report, int status) {
  if (!report || report->runs == 0) {
    // With no runs to judge the verdict stays at its default, and a reason is added unless the
    // status is 100.
    if (status != 100) verdict_.reason = "the calibration did not run";
    return;
  }
  for (const std::string& line : summaryLines(*report)) LLOG(INFO) << line;
  // The leading :: selects the free function; without it the member of the same name would hide
  // it.
  verdict_ = ::judge(*report);
}

void AutoStitcherWrapper::alignOffset(std::string& pano, std::string& left, std::string& right) {
  // With no image set the three strings stay as the caller passed them; otherwise only the first
  // set is used for the alignment.
  if (origins.empty()) return;
  LLOG(INFO) << "align offset";
  std::vector<cv::Mat> images = origins.front().images();
  vlq::StitchManager::alignOffset(images, pano, left, right);
  LLOG(INFO) << "align offset complete";
}
