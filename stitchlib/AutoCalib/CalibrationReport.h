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
    // Rotation after the adjustment: takes rig directions to the lens's rays.
    cv::Matx33f pose = cv::Matx33f::eye();
    // How far (degrees, about one standard deviation) the adjusted rotation
    // may be from the true one, predicted from the spread, number and
    // agreement of the lens's matches; -1 when the adjustment did not run,
    // infinite when the matches do not fix the rotation at all.
    double predictedDegrees = -1;
  };
  struct Pair {
    int a = 0;
    int b = 0;
    int matches = 0;  // descriptor matches with a ray in both lenses
    int inliers = 0;  // of them, the ones that agree on one rotation (RANSAC)
    int kept = 0;     // handed to the adjustment
    bool dropped = false;  // the matcher gave up on the pair
    // Median angle (degrees) between the rig directions of the kept matches
    // after the adjustment; -1 when it did not run or nothing was kept.
    double medianDegrees = -1;
  };

  cv::Size frame;
  int version = 7;  // lens arrangement asked for (a vlq::Lens::LENSVER): where each lens should face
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
// neighbours the matcher gave up on, with too few matches agreeing on one
// rotation or only a minority agreeing, a failed run, a circle outside the
// photo or far from the one the calibration was given, matches that stay
// apart after the adjustment, a lens that does not face where the camera's
// ring puts it (photos out of order, one given twice), a rotation the
// matches do not pin down.
CalibrationVerdict judge(const CalibrationReport& report);

// One line per lens and per pair, for the log.
std::vector<std::string> summaryLines(const CalibrationReport& report);
