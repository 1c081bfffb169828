#pragma once
// The engine behind vlq::CircleFinder: two work queues (images, paths), two
// worker threads that poll them every 50 ms, one search per image and region
// on a short-lived thread, and the per-region lists of what was found.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace vlq {

class CircleFinderImpl {
 public:
  CircleFinderImpl();
  ~CircleFinderImpl();
  CircleFinderImpl(const CircleFinderImpl&) = delete;
  CircleFinderImpl& operator=(const CircleFinderImpl&) = delete;

  void addROI(float x, float y, float width, float height);
  void setRadius(int width, int height, int lensType, int lensVersion);
  void setRadius(float minRadius, float maxRadius);
  void setThreshold(int threshold);
  void setMask(const unsigned char* data, int width, int height);
  void setMask(const cv::Mat& mask);
  void addImage(const cv::Mat& image);
  void addImage(const unsigned char* data, int width, int height, int format);
  void addImagePath(std::string path);
  int getResult(std::vector<float>& xs, std::vector<float>& ys, std::vector<float>& rs);

  // The most frequent value of a list (sorted in place, descending): the
  // longest run of equal values before the first zero that follows the
  // first value, the greater value on a tie; without any repeat the middle
  // element of the whole list. 0 for an empty list.
  static float findBestValue(std::vector<float>& values);

  // The circle (x, y, r) in region `index` of a grey image, in full-image
  // pixels. No circle: the region's corner and one work pixel as radius;
  // an exception (a region outside the image): (0, 0, 0).
  cv::Point3f find(const cv::Mat& image, int index);

  // Otsu's threshold over the pixels where the mask is non-zero (an empty
  // mask means every pixel); 0 without pixels or with a single value.
  static int otsu(const cv::Mat& image, const cv::Mat& mask);
  // Boundary pixels of the bright area, per quadrant: outer neighbours
  // across and along darker than the inner ones.
  static void getEdge(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask);
  // Triples of points vote for the circle through them; the most voted
  // circle inside the radius window and near the centre wins. Outputs are
  // left alone by an exception and set to 0 when nothing voted.
  static void findCenter(const std::vector<cv::Point2f>& points, float* x, float* y, float* r,
                         int width, int height, float minRadius, float maxRadius);
  // The circle through three points, rounded; false for points on a line.
  static bool getCircle(float x1, float y1, float x2, float y2, float x3, float y3, int* r,
                        int* cx, int* cy);

  // Image operations the search itself does not use.
  void getGrad(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mask, int direction) const;
  static void edgeImage(const cv::Mat& src, cv::Mat& dst, int threshold, const cv::Mat& mask,
                        int direction);
  static void thresholdImage(const cv::Mat& src, cv::Mat& dst, int threshold, const cv::Mat& mask,
                             int direction);
  static void searhCircleEdge(const cv::Mat& image, std::vector<cv::Point>& points);

  float minimumRadius() const { return minRadius; }
  float maximumRadius() const { return maxRadius; }
  int workers() const { return workerCount; }

 private:
  // What one search reads, copied under the mutex.
  struct Settings {
    std::vector<cv::Vec4f> rois;
    float minRadius = 0;
    float maxRadius = 0;
    int workSize = 0;
  };
  Settings settings();
  static cv::Point3f search(const cv::Mat& image, const Settings& settings, int index);
  void findThread();
  void searchAndRecord(const cv::Mat& image);

  cv::Mat mask;
  std::deque<cv::Mat> imageQueue;
  std::deque<std::string> pathQueue;
  float minRadius = 700;
  float maxRadius = 740;
  int threshold = 5;
  int gradientFloor = 10;
  std::vector<cv::Vec4f> rois;
  int workSize = 400;
  std::vector<std::vector<float>> xLists, yLists, rLists;
  std::atomic<bool> running{true};
  std::atomic<int> workerCount{2};
  std::atomic<int> busyCount{0};
  std::mutex queueMutex;
  std::vector<std::thread> threads;
};

}  // namespace vlq
