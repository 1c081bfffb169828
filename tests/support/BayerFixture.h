#pragma once
// Raw test photos: a colour picture as the 12-bit RGGB mosaic a camera would
// record of it, and the DNG negative the fixtures are written with (white
// 4095, black 0, identity ColorMatrix1, neutral white balance).
#include <string>

#include <opencv2/core.hpp>

#include "DngNegative.h"

namespace halvo_test {

constexpr int kFixtureWhite = 4095;

// 8-bit BGR in, 16-bit one-plane RGGB mosaic of 12-bit samples out (255 maps
// to 4095). Odd sizes keep their last row or column.
cv::Mat bayer12(const cv::Mat& bgr);

// A 12-bit mosaic as 16-bit full scale (what a linear 16-bit develop gives).
cv::Mat to16Bit(const cv::Mat& mosaic12);

// The colour a develop at raw colour gives for a 12-bit RGGB mosaic: each
// site's own colour kept, the others interpolated, all scaled to 16 bits.
// Used as the reference for a linear develop of the same mosaic.
cv::Mat developReference(const cv::Mat& bgr8);

// A three-plane (LinearRaw) 16-bit DNG of width x height, every sample 1000:
// a valid DNG that is no CFA mosaic. False when libtiff fails.
bool writeLinearRawDng(const std::string& path, int width, int height);

vlq::dng::Negative fixtureNegative(const cv::Mat& mosaic, const std::string& uniqueCameraModel);

}  // namespace halvo_test
