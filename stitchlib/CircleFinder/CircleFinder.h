#pragma once
// The image circle of one fisheye lens: the bright disc the lens throws on
// the sensor. Queue one or more images of the lens, then ask for the circle
// (centre and radius in pixels of the full image) of every search region,
// combined over the images by the most frequent value.
//
// Set the regions and the radius window before the first image: the two
// workers start searching as soon as something is queued.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vlq {

class CircleFinderImpl;

class CircleFinder {
 public:
  CircleFinder();
  // Searches what is still queued, then stops and joins the workers.
  ~CircleFinder();
  CircleFinder(const CircleFinder&) = delete;
  CircleFinder& operator=(const CircleFinder&) = delete;

  // A search region as fractions of the image: (0, 0, 1, 1) is the whole image.
  void addROI(float x, float y, float width, float height);
  // The radius window of a lens type on a width x height frame.
  void setRadius(int width, int height, int lensType, int lensVersion);
  void setRadius(float minRadius, float maxRadius);
  void setThreshold(int threshold);
  void setMask(const unsigned char* data, int width, int height);
  void setMask(const cv::Mat& mask);
  // 8-bit images of one or three (BGR) channels; others are not queued.
  void addImage(const cv::Mat& image);
  // format 1 grey, 2 RGB, 3 BGR; rows packed without gaps.
  void addImage(const unsigned char* data, int width, int height, int format);
  void addImagePath(std::string path);
  // Waits until everything queued is searched, then one x, y, r per region.
  // -1 when a value is below 0.1 (no circle) or on an exception, else 0.
  int getResult(std::vector<float>& xs, std::vector<float>& ys, std::vector<float>& rs);

  CircleFinderImpl& engine() { return *impl; }

 private:
  std::unique_ptr<CircleFinderImpl> impl;
};

}  // namespace vlq
