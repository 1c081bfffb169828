#pragma once
// The calibration front end: the images of one shot (one per lens), each
// lens's image circle (searched, or the default circle of the frame size),
// and the offset strings the auto-calibration computes from them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "AutoCalib/CalibrationReport.h"
#include "Lens.h"
#include "SeamlessBlender/BlenderTypes.h"

namespace vlq {
class CircleFinder;
}  // namespace vlq

// One image per lens, lens 0 first. Copies share the pixel buffers.
class FisheyeImageOrigin {
 public:
  explicit FisheyeImageOrigin(size_t capacity = 6, int lensType = 12)
      : capacity_(capacity), lensType_(lensType) {}

  // False when the set is full; else appends the image (sharing its buffer).
  bool addSource(cv::Mat& image);
  // False when the set is full (the file is not read). Else reads the photo
  // (JPEG or PNG, checked before decoding) and appends it; a photo that
  // cannot be read is appended as an empty image so that later lenses keep
  // their slots, and the reason goes to `error` when given.
  bool addSource(const std::string& path, std::string* error = nullptr);
  // The key frame at or before `timeMs`; false and nothing added when there
  // is none.
  bool captureVideoSource(const std::string& path, int64_t timeMs);
  // Throws the C string "index out of bounds" outside 0 .. size() - 1.
  cv::Mat& getSourceAt(int index);

  size_t size() const { return sources.size(); }
  size_t capacity() const { return capacity_; }
  int lensType() const { return lensType_; }
  const std::vector<cv::Mat>& images() const { return sources; }

 private:
  std::vector<cv::Mat> sources;
  size_t capacity_;
  int lensType_;
};

// One lens's circle search; the owned finder is configured, then `run`
// waits for its result.
class CircleFinderRunnable {
 public:
  explicit CircleFinderRunnable(int lensIndex);
  ~CircleFinderRunnable();
  CircleFinderRunnable(const CircleFinderRunnable&) = delete;
  CircleFinderRunnable& operator=(const CircleFinderRunnable&) = delete;

  vlq::CircleFinder* finder() { return finder_.get(); }
  void run();
  int lensIndex() const { return lensIndex_; }

  float x = 0;
  float y = 0;
  float r = -1;

 private:
  std::unique_ptr<vlq::CircleFinder> finder_;
  int lensIndex_;
};

// A lens's image circle in pixels of its frame; radius -1: unknown.
struct LensCircle {
  float x = 0;
  float y = 0;
  float r = -1;
};

class AutoStitcherWrapper {
 public:
  AutoStitcherWrapper(vlq::Lens::LENSVER version, int lensCount);

  // Keeps a set whose capacity is the lens count; ignores any other.
  void addOrigin(FisheyeImageOrigin origin);
  // Searches every lens's circle on a thread per lens (all joined before it
  // returns); a found radius of 100 px or less gives the default circle.
  // False, with nothing searched, when there is no set or a set lacks a
  // non-empty image for some lens.
  bool findCircle();
  // Every lens gets the default circle of the first image: centred, radius
  // 1920 / 4000 of the width for 4:3, 1920 / 3840 for 16:9, else -1.
  void findDefaultCircle();
  // One calibration run per image set (or on blank frames when
  // `useDefaultOffset`: the circles with the start ring of poses) and its
  // offset string into `out`. Returns the calibration's status (100 when the
  // last run succeeded), or -1 when nothing ran (no set, or not six
  // circles) and `out` is unchanged. After a run on the images, verdict()
  // says why its result cannot be trusted (plausible when it can).
  int getOffset(std::string& out, vlq::PANOTYPE type, bool useDefaultOffset);
  const CalibrationVerdict& verdict() const { return verdict_; }
  // Stereo with optical flow off: rewrites `left` and `right` so that each
  // eye's lens rotations agree with `pano` on the first image set (`pano`
  // never changes). Nothing happens without an image set.
  void alignOffset(std::string& pano, std::string& left, std::string& right);

  // Seeds every later calibration's random draws instead of its matches.
  void setRandomSeed(unsigned int seed);

  const std::vector<LensCircle>& circles() const { return circles_; }
  // The default circle of a frame size.
  static LensCircle defaultCircle(int width, int height);

 private:
  cv::Size firstFrame() const;
  // Logs what the run saw and keeps why its result cannot be trusted.
  void judge(const CalibrationReport* report, int status);

  vlq::Lens::LENSVER version;
  int lensCount;
  std::vector<LensCircle> circles_;
  std::vector<FisheyeImageOrigin> origins;
  CalibrationVerdict verdict_;
  bool seeded = false;
  unsigned int seed = 0;
};
