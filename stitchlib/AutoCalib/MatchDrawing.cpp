/*
 * Draws matched points and their connecting lines onto a canvas. The two-image overloads stack the
 * images and shift the second image's points down with below, while the single-image overload
 * draws on a copy. drawMatch does the painting, and a Style carries what differs between the
 * overloads.
 */
#include "AutoCalib/MatchDrawing.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace {

// The colours are in OpenCV's blue, green, red order.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);

cv::Point rounded(const cv::Point2f& p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }

struct Style {
  int marker;
  int markerSize;
  int markerThickness;
  cv::Scalar lineColour;
  int lineThickness;
};

void drawMatch(cv::Mat& canvas, const cv::Point2f& a, const cv::Point2f& b, const Style& style) {
  const cv::Point p = rounded(a), q = rounded(b);
  cv::drawMarker(canvas, p, kRed, style.marker, style.markerSize, style.markerThickness,
                 cv::LINE_8);
  cv::drawMarker(canvas, q, kRed, style.marker, style.markerSize, style.markerThickness,
                 cv::LINE_8);
  cv::line(canvas, p, q, style.lineColour, style.lineThickness, cv::LINE_8, 0);
}

// Points of the second image as they lie on the stacked canvas.
cv::Point2f below(const cv::Point2f& p, const cv::Mat& first) {
  // With a first image 480 rows high, the point (10, 5) of the second is drawn at (10, 485).
  return cv::Point2f(p.x, p.y + static_cast<float>(first.rows));
}

// An exact comparison is enough because -1 is a marker value that float holds exactly; a point
// with only one coordinate at -1 is still drawn.
bool missing(const cv::Point2f& p) { return p.x == -1.0f && p.y == -1.0f; }

}  // namespace

void visualizeMatches(const cv::Mat& first, const cv::Mat& second, cv::Mat& out,
                      const PointPairs& pairs) {
  cv::vconcat(first, second, out);
  const Style style{cv::MARKER_CROSS, 20, 1, kGreen, 1};
  for (const auto& pair : pairs) drawMatch(out, pair.first, below(pair.second, first), style);
}

void visualizeMatches(const cv::Mat& first, const cv::Mat& second, cv::Mat& out,
                      std::vector<cv::Point_<float>> firstPoints,
                      std::vector<cv::Point_<float>> secondPoints) {
  cv::vconcat(first, second, out);
  const Style style{cv::MARKER_DIAMOND, 40, 3, kGreen, 3};
  const size_t n = std::min(firstPoints.size(), secondPoints.size());
  for (size_t i = 0; i < n; ++i) {
    if (missing(firstPoints[i]) || missing(secondPoints[i])) continue;
    drawMatch(out, firstPoints[i], below(secondPoints[i], first), style);
  }
}

void visualizeMatches(const cv::Mat& image, cv::Mat& out,
                      std::vector<cv::Point_<float>> firstPoints,
                      std::vector<cv::Point_<float>> secondPoints) {
  // Assigning a cv::Mat shares its pixels, so without the clone the drawing would show up in the
  // input.
  out = image.clone();
  const Style style{cv::MARKER_CROSS, 20, 1, kYellow, 2};
  const size_t n = std::min(firstPoints.size(), secondPoints.size());
  for (size_t i = 0; i < n; ++i) drawMatch(out, firstPoints[i], secondPoints[i], style);
}
