#pragma once
// Measuring finished panoramas against the scene they were rendered from:
// turning an equirectangular image, PSNR away from the poles, and the tilt
// about a horizontal axis that best explains a levelled panorama.

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace halvo_test {

constexpr double kPi = 3.14159265358979323846;

// Direction of a panorama pixel: polar angle from +z, longitude 2pi - 2pi j / W.
inline cv::Vec3d directionOf(double row, double col, cv::Size size) {
  const double theta = row * kPi / size.height;
  const double phi = 2 * kPi - col * 2 * kPi / size.width;
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// The panorama seen through `rotation`: output direction d samples source R d.
inline cv::Mat rotatePanorama(const cv::Mat& source, const cv::Matx33d& rotation) {
  cv::Mat mapX(source.size(), CV_32F), mapY(source.size(), CV_32F);
  for (int i = 0; i < source.rows; ++i) {
    for (int j = 0; j < source.cols; ++j) {
      cv::Vec3d d = rotation * directionOf(i, j, source.size());
      double theta = std::acos(std::max(-1.0, std::min(1.0, d[2])));
      double phi = std::atan2(d[1], d[0]);
      if (phi < 0) phi += 2 * kPi;
      double col = (2 * kPi - phi) * source.cols / (2 * kPi);
      mapX.at<float>(i, j) = static_cast<float>(std::fmod(col + source.cols, source.cols));
      mapY.at<float>(i, j) = static_cast<float>(theta * source.rows / kPi);
    }
  }
  cv::Mat out;
  cv::remap(source, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
  return out;
}

inline cv::Matx33d rotationAbout(cv::Vec3d axis, double degrees) {
  cv::Mat r;
  cv::Rodrigues(cv::Mat(axis * (degrees * kPi / 180.0)), r);
  return cv::Matx33d(r);
}

// PSNR over the rows within +-latitude degrees.
inline double psnrWithinLatitude(const cv::Mat& a, const cv::Mat& b, double latitude = 80.0) {
  const int margin = static_cast<int>(std::round(a.rows * (90.0 - latitude) / 180.0));
  cv::Rect band(0, margin, a.cols, a.rows - 2 * margin);
  return cv::PSNR(a(band), b(band));
}

struct TiltMatch {
  double degrees = -1;  // the best candidate tilt
  double psnr = 0;      // its PSNR within +-75 degrees
};

// Which of the tilts 0, 5, ..., 20 degrees about a horizontal axis (every 15
// degrees of azimuth, both senses) turns `scene` into `pano` best. Compared at
// 512 x 256.
inline TiltMatch bestTilt(const cv::Mat& pano, const cv::Mat& scene) {
  cv::Mat small, smallScene;
  cv::resize(pano, small, cv::Size(512, 256), 0, 0, cv::INTER_AREA);
  cv::resize(scene, smallScene, small.size(), 0, 0, cv::INTER_AREA);
  TiltMatch best;
  for (double degrees : {0.0, 5.0, 10.0, 15.0, 20.0}) {
    for (int azimuth = 0; azimuth < 360; azimuth += 15) {
      const double a = azimuth * kPi / 180.0;
      for (double sign : {1.0, -1.0}) {
        cv::Mat expected =
            rotatePanorama(smallScene, rotationAbout({std::cos(a), std::sin(a), 0}, sign * degrees));
        double psnr = psnrWithinLatitude(small, expected, 75.0);
        if (psnr > best.psnr) best = {degrees, psnr};
      }
      if (degrees == 0.0) break;
    }
  }
  return best;
}

// The number of Xmp.GPano properties in an `exiv2 -px` listing.
inline int gpanoProperties(const std::string& listing) {
  int properties = 0;
  for (size_t p = listing.find("Xmp.GPano."); p != std::string::npos; p = listing.find("Xmp.GPano.", p + 1)) {
    ++properties;
  }
  return properties;
}

}  // namespace halvo_test
