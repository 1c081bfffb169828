/*
 * Renders fisheye images by walking backwards from each output pixel to the panorama. The offset
 * string is parsed by vlq::Dewarp, which supplies the circle, field of view and rotation of each
 * lens; the pixel's radius is turned into an angle, the angle into a ray, and the ray into a
 * panorama position. The positions are collected in two maps and sampled in one remap at the end.
 * The offset builder and the test panorama supply inputs that follow the same conventions.
 */
#include "FisheyeRenderer.h"

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "Lens.h"

namespace halvo_test {

namespace {

// The off-axis angle (degrees, in [0, half]) at which the lens polynomial
// reaches `value`, by Newton's method: P rises monotonically over [0, half].
double invertPolynomial(double value, int lensType, double half) {
  // Five coefficients are used, lowest power first, with angles in degrees.
  std::vector<double> c;
  vlq::Lens::getCoeff(c, lensType);
  const double rim = vlq::Lens::fov2Radius(half, lensType);
  // The first guess lies on the straight line from the value at angle 0, c[0], to the value at the
  // rim, so a nearly linear lens needs few steps.
  double t = half * (value - c[0]) / (rim - c[0]);
  for (int i = 0; i < 50; ++i) {
    const double f = vlq::Lens::fov2Radius(t, lensType) - value;
    // The derivative c1 + 2 c2 t + 3 c3 t^2 + 4 c4 t^3 in nested form.
    const double slope = c[1] + t * (2 * c[2] + t * (3 * c[3] + t * 4 * c[4]));
    const double step = f / slope;
    // Clamping keeps an overshooting step inside the range where the polynomial is monotonic.
    t = std::min(std::max(t - step, 0.0), half);
    if (std::abs(step) < 1e-12) break;
  }
  return t;
}

}  // namespace

cv::Mat renderFisheye(const cv::Mat& equirect, const std::string& offset, int lens,
                      cv::Size size) {
  vlq::Dewarp dewarp;
  dewarp.setOffset(offset);
  // The index is checked before lensParams() and eulers() are indexed with it.
  if (lens < 0 || lens >= static_cast<int>(dewarp.lensParams().size()) || equirect.empty()) {
    return cv::Mat();
  }
  const vlq::_LenParam& p = dewarp.lensParams()[lens];
  if (size.width <= 0 || size.height <= 0) size = cv::Size(p.width, p.height);
  if (size.width <= 0 || size.height <= 0 || p.radius <= 0) return cv::Mat();

  float rf[9];
  vlq::Dewarp::lensRotation(dewarp.eulers()[lens], rf);
  double r[9];
  for (int i = 0; i < 9; ++i) r[i] = rf[i];

  const double half = p.fov / 2.0;
  const double rim = vlq::Lens::fov2Radius(half, p.lensType);
  // The circle is given in the offset's pixels, so output pixels are scaled to them first.
  // Rendering a 720 pixel wide lens at 360 gives a factor of 2.
  const double toCalibX = static_cast<double>(p.width) / size.width;
  const double toCalibY = static_cast<double>(p.height) / size.height;
  const int panoW = equirect.cols;
  const int panoH = equirect.rows;

  // The panorama padded so that bilinear taps never leave it: one column
  // wrapped in on the left and two on the right, rows replicated.
  cv::Mat rows, padded;
  cv::copyMakeBorder(equirect, rows, 1, 2, 0, 0, cv::BORDER_REPLICATE);
  cv::copyMakeBorder(rows, padded, 0, 0, 1, 2, cv::BORDER_WRAP);

  // At -10 all bilinear taps fall outside the padded image, so pixels skipped by the loop get the
  // constant border, black.
  cv::Mat mapX(size, CV_32F, cv::Scalar(-10.0f));
  cv::Mat mapY(size, CV_32F, cv::Scalar(-10.0f));
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) {
      const double dx = u * toCalibX - p.cx;
      const double dy = v * toCalibY - p.cy;
      const double distance = std::sqrt(dx * dx + dy * dy);
      if (distance > p.radius) continue;
      // A pixel on the circle's edge has ratio 1, hits the polynomial's value at half the field of
      // view and so gets that angle.
      const double angle = invertPolynomial(distance / p.radius * rim, p.lensType, half);
      const double theta = angle * M_PI / 180.0;
      const double alpha = std::atan2(dy, dx);
      const double lx = std::sin(theta) * std::cos(alpha);
      const double ly = std::sin(theta) * std::sin(alpha);
      const double lz = std::cos(theta);
      // p = R^T * ray.
      const double px = r[0] * lx + r[3] * ly + r[6] * lz;
      // The indices run down the columns of r, which applies the transpose and so the inverse
      // rotation.
      const double py = r[1] * lx + r[4] * ly + r[7] * lz;
      const double pz = r[2] * lx + r[5] * ly + r[8] * lz;
      // Rounding can push pz slightly past 1 or -1, where acos would return NaN.
      const double polar = std::acos(std::max(-1.0, std::min(1.0, pz)));
      double longitude = std::atan2(py, px);
      if (longitude < 0) longitude += 2 * M_PI;
      // Longitude 90 degrees falls at three quarters of the width: column 1080 of 1440. Longitude
      // 0 gives the full width, which the next line wraps to column 0.
      double column = (2 * M_PI - longitude) * panoW / (2 * M_PI);
      if (column >= panoW) column -= panoW;
      const double row = polar * panoH / M_PI;
      // The 1 added to column and row skips the border padded on the left and at the top.
      mapX.at<float>(v, u) = static_cast<float>(column + 1);
      mapY.at<float>(v, u) = static_cast<float>(row + 1);
    }
  }
  cv::Mat out;
  cv::remap(padded, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

std::vector<cv::Mat> renderFisheyes(const cv::Mat& equirect, const std::string& offset,
                                    cv::Size size) {
  vlq::Dewarp dewarp;
  dewarp.setOffset(offset);
  std::vector<cv::Mat> images;
  for (size_t i = 0; i < dewarp.lensParams().size(); ++i) {
    images.push_back(renderFisheye(equirect, offset, static_cast<int>(i), size));
  }
  return images;
}

std::string ringOffset(int lensCount, int width, int height, float radius, int lensType,
                       int version, float firstYaw) {
  // The lens count opens the string, each group ends in an underscore, and the version closes it
  // without one.
  std::string out = std::to_string(lensCount) + "_";
  char group[256];
  for (int i = 0; i < lensCount; ++i) {
    const float yaw = firstYaw + 360.0f * i / lensCount;
    std::snprintf(group, sizeof(group), "%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%d_%d_%d_", radius,
                  width / 2.0f, height / 2.0f, yaw, 0.0f, 0.0f, width, height, lensType);
    out += group;
  }
  return out + std::to_string(version);
}

cv::Mat makeTestPanorama(cv::Size size) {
  cv::Mat pano(size, CV_8UC3);
  for (int i = 0; i < size.height; ++i) {
    const double polar = 180.0 * i / size.height;
    for (int j = 0; j < size.width; ++j) {
      // Column 0 is longitude 360 and the last column lies just above 0, so sine and cosine meet
      // at the seam.
      const double longitude = 360.0 - 360.0 * j / size.width;
      const double rad = longitude * M_PI / 180.0;
      cv::Vec3b& px = pano.at<cv::Vec3b>(i, j);
      px[0] = cv::saturate_cast<uchar>(128 + 100 * std::sin(rad));
      px[1] = cv::saturate_cast<uchar>(128 + 100 * std::cos(rad));
      px[2] = cv::saturate_cast<uchar>(40 + polar);
      const double lonGrid = std::fmod(longitude, 30.0);
      const double polarGrid = std::fmod(polar, 30.0);
      const double lineHalfWidth = 0.5;
      if (lonGrid < lineHalfWidth || lonGrid > 30.0 - lineHalfWidth || polarGrid < lineHalfWidth ||
          polarGrid > 30.0 - lineHalfWidth) {
        px = cv::Vec3b(20, 20, 20);
      }
    }
  }
  return pano;
}

}  // namespace halvo_test
