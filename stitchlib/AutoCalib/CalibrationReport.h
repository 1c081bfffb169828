#pragma once
// What one calibration run of the ring saw, lens by lens and pair by pair,
// and whether its result can be trusted. A run that "succeeds" on photos the
// lens model does not fit (another lens type, no image circle, noise) still
// hands out a string; these facts tell such a result from a good one.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct CalibrationReport {
  struct Lens {
    int features = 0;              // keypoints found in both unfolded views
    cv::Point3f start{0, 0, -1};   // circle the calibration was given: cx, cy, radius
    cv::Point3f result{0, 0, -1};  // circle after the adjustment (start when it did not run)
  };
  struct Pair {
    int a = 0;
    int b = 0;
    int matches = 0;  // descriptor matches with a ray in both lenses
    int inliers = 0;  // of them, the ones that agree on one rotation (RANSAC)
    int kept = 0;     // handed to the adjustment
    // Median angle (degrees) between the rig directions of the kept matches
    // after the adjustment; -1 when it did not run or nothing was kept.
    double medianDegrees = -1;
  };

  cv::Size frame;
  std::vector<Lens> lenses;
  std::vector<Pair> pairs;  // every pair that had matches, in lens order
  int status = -1;          // of the run: 0, -1 matching failed, -2 adjustment failed
  int runs = 0;             // runs on images since the circles were given
};

// Why a result cannot be trusted: the first reason found, as text that
// names the lens or the pair, and their numbers.
struct CalibrationVerdict {
  std::string reason;  // empty: plausible
  int lens = -1;       // the lens, or the first lens of the pair; -1 none
  int other = -1;      // the pair's second lens; -1 none

  bool plausible() const { return reason.empty(); }
};

// A lens without usable content (too few features), a pair of ring
// neighbours with too few matches agreeing on one rotation or only a minority
// agreeing, a failed run, a circle outside the photo or far from
// the one the calibration was given, matches that stay apart after the
// adjustment.
CalibrationVerdict judge(const CalibrationReport& report);

// One line per lens and per pair, for the log.
std::vector<std::string> summaryLines(const CalibrationReport& report);
