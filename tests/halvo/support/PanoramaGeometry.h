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
#include <vector>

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
// degrees of azimuth, both senses) turns a scene into a panorama best,
// compared at 512 x 256 within +-75 degrees of latitude. The 193 tilted scenes
// are made once and compared with any number of panoramas; each is
// rotatePanorama's result on the rows compared (a pixel's value depends on its
// own map entry only), with the pixel directions computed once.
class TiltCandidates {
 public:
  explicit TiltCandidates(const cv::Mat& scene) {
    cv::resize(scene, scene_, kSize, 0, 0, cv::INTER_AREA);
    const int margin = static_cast<int>(std::round(kSize.height * (90.0 - 75.0) / 180.0));
    band_ = cv::Rect(0, margin, kSize.width, kSize.height - 2 * margin);
    directions_.reserve(band_.area());
    for (int i = band_.y; i < band_.y + band_.height; ++i) {
      for (int j = 0; j < band_.width; ++j) directions_.push_back(directionOf(i, j, kSize));
    }
    for (double degrees : {0.0, 5.0, 10.0, 15.0, 20.0}) {
      for (int azimuth = 0; azimuth < 360; azimuth += 15) {
        const double a = azimuth * kPi / 180.0;
        for (double sign : {1.0, -1.0}) {
          candidates_.push_back({degrees, rotatedBand(rotationAbout({std::cos(a), std::sin(a), 0}, sign * degrees))});
        }
        if (degrees == 0.0) break;
      }
    }
  }

  TiltMatch best(const cv::Mat& pano) const {
    cv::Mat small;
    cv::resize(pano, small, kSize, 0, 0, cv::INTER_AREA);
    const cv::Mat compared = small(band_);
    TiltMatch best;
    for (const Candidate& candidate : candidates_) {
      const double psnr = cv::PSNR(compared, candidate.band);
      if (psnr > best.psnr) best = {candidate.degrees, psnr};
    }
    return best;
  }

 private:
  struct Candidate {
    double degrees;
    cv::Mat band;
  };

  // rotatePanorama's arithmetic, on the band's rows.
  cv::Mat rotatedBand(const cv::Matx33d& rotation) const {
    cv::Mat mapX(band_.size(), CV_32F), mapY(band_.size(), CV_32F);
    const cv::Vec3d* direction = directions_.data();
    for (int i = 0; i < band_.height; ++i) {
      float* x = mapX.ptr<float>(i);
      float* y = mapY.ptr<float>(i);
      for (int j = 0; j < band_.width; ++j) {
        const cv::Vec3d d = rotation * *direction++;
        const double theta = std::acos(std::max(-1.0, std::min(1.0, d[2])));
        double phi = std::atan2(d[1], d[0]);
        if (phi < 0) phi += 2 * kPi;
        const double col = (2 * kPi - phi) * kSize.width / (2 * kPi);
        x[j] = static_cast<float>(std::fmod(col + kSize.width, kSize.width));
        y[j] = static_cast<float>(theta * kSize.height / kPi);
      }
    }
    cv::Mat out;
    cv::remap(scene_, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
    return out;
  }

  static inline const cv::Size kSize{512, 256};
  cv::Mat scene_;
  cv::Rect band_;
  std::vector<cv::Vec3d> directions_;
  std::vector<Candidate> candidates_;
};

inline TiltMatch bestTilt(const cv::Mat& pano, const cv::Mat& scene) { return TiltCandidates(scene).best(pano); }

// The number of Xmp.GPano properties in an `exiv2 -px` listing.
inline int gpanoProperties(const std::string& listing) {
  int properties = 0;
  for (size_t p = listing.find("Xmp.GPano."); p != std::string::npos; p = listing.find("Xmp.GPano.", p + 1)) {
    ++properties;
  }
  return properties;
}

}  // namespace halvo_test
