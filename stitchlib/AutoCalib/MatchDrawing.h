#pragma once
// Matched points drawn for a look: red markers at both points of a match and
// a line between them. Points are rounded to the nearest pixel.

#include <opencv2/core.hpp>
#include <vector>

#include "AutoCalib/FeatureMatchers.h"

// The first image above the second (same width and type, else OpenCV
// throws); per pair crosses (size 20) and a green line, width 1.
void visualizeMatches(const cv::Mat& first, const cv::Mat& second, cv::Mat& out,
                      const PointPairs& pairs);
// The same canvas; index i joins firstPoints[i] and secondPoints[i] with
// diamonds (size 40) and a green line, width 3. An index whose point in
// either list is (-1, -1) is skipped; indices past the shorter list are not
// read.
void visualizeMatches(const cv::Mat& first, const cv::Mat& second, cv::Mat& out,
                      std::vector<cv::Point_<float>> firstPoints,
                      std::vector<cv::Point_<float>> secondPoints);
// Both points in one image: a copy of it (the input stays as it was) with
// crosses (size 20) and a yellow line, width 2, per index.
void visualizeMatches(const cv::Mat& image, cv::Mat& out,
                      std::vector<cv::Point_<float>> firstPoints,
                      std::vector<cv::Point_<float>> secondPoints);
