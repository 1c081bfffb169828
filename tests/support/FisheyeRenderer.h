#pragma once
// Test support: the fisheye images a rig would record of an equirectangular
// panorama, by inverting the lens model for every fisheye pixel:
//   pixel -> radius from the circle centre -> off-axis angle (lens polynomial
//   inverted) -> ray in the lens frame -> inverse lens rotation -> panorama
//   direction -> bilinear sample (longitude wraps, latitude clamps).
// Pixels outside the image circle are black. The panorama follows the maps'
// direction convention (vlq::Dewarp): column j is longitude 360 - 360 j / W,
// row i polar angle 180 i / H; lens i of a six-lens ring with yaw 60 i looks at
// longitude 180 - 60 i. Round-trip tests render with it, stitch, and compare
// the panorama with the source.
//
// Not a feature of the program: it lives with the tests.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace halvo_test {

// Lens `lens` of an offset string, rendered at `size` (default: the width and
// height the offset gives for that lens). Same type as the panorama (8-bit,
// 1 to 4 channels). An empty Mat when the lens does not exist.
cv::Mat renderFisheye(const cv::Mat& equirect, const std::string& offset, int lens,
                      cv::Size size = cv::Size());

// Every lens of the offset string (one image per lens record).
std::vector<cv::Mat> renderFisheyes(const cv::Mat& equirect, const std::string& offset,
                                    cv::Size size = cv::Size());

// An N-lens ring offset string: lens i has yaw firstYaw + 360 i / N (60 i for
// six), pitch and roll 0, the circle centred in a width x height image with the
// given radius, and the lens type; then the version.
std::string ringOffset(int lensCount, int width, int height, float radius, int lensType,
                       int version = 1, float firstYaw = 0.0f);

// A deterministic, seamless (left edge meets right edge) 8-bit BGR panorama
// with colour that changes smoothly with longitude and latitude and a dark
// grid line every 30 degrees, so features are easy to find after a round
// trip.
cv::Mat makeTestPanorama(cv::Size size);

}  // namespace halvo_test
