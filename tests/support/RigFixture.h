#pragma once
// Test support for the calibration suites: a six-lens rig made from a seed.
//
// The nominal ring is where the calibration starts (lens poses turned 60
// degrees apart about the rig's x axis, default circles); the true rig moves
// every circle centre by up to 5 px and its radius by up to 2 px, and turns
// lenses 1 to 5 by up to 3 degrees in yaw, pitch and roll (lens 0 anchors the
// rig and keeps its angles). Both are offset strings; the true one is what
// the fisheyes are rendered from and what the exact matches are projected
// through.
//
// Frames: rig directions d (the calibration's frame) reach a lens as P d, P
// the rotation of the lens's pose record; the panorama direction of d is
// G d (rigToPanorama).

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace halvo_test {

struct Rig {
  int version = 7;
  int lensType = 12;
  cv::Size frame;
  std::string nominal;  // start ring with default circles
  std::string truth;    // the rig the images and matches come from
};

// lensType 12 by default; version 7 or 6 (the ring turns the other way).
// The nominal circles are centred with radius radiusFraction x the width
// (0.48: the default circle of a 4:3 frame).
// turnDegrees: the largest turn of lenses 1 to 5 in each of yaw, pitch and
// roll.
Rig makeRig(unsigned seed, int version = 7, cv::Size frame = cv::Size(640, 480),
            int lensType = 12, float radiusFraction = 0.48f, float turnDegrees = 3.0f);

// The start ring of the calibration as an offset string, every lens with
// the circle (cx, cy, radius).
std::string nominalRing(int version, int lensType, cv::Size frame, float cx, float cy,
                        float radius);

// The generated scene with extra texture near zenith and nadir (the ring's
// axis), where the lenses overlap most. Deterministic per size.
cv::Mat rigScene(cv::Size size = cv::Size(1024, 512));

// A scene with little texture, as outdoor photos often are: a plain sky
// gradient above the horizon, a softly textured low-contrast ground below,
// and a few objects on it. The calibration finds 100 to 300 features per
// lens in it, not thousands. Deterministic per size; its texture is the same
// at every size (only resampled).
cv::Mat sparseScene(cv::Size size = cv::Size(2048, 1024));

// The six fisheyes of the true rig, rendered from rigScene (or any scene).
std::vector<cv::Mat> renderRig(const Rig& rig, const cv::Mat& scene);

// Rotation from the calibration's rig frame to panorama directions (x, y, z
// with z up, longitude atan2(y, x)), derived from lens 0 of the string.
cv::Matx33d rigToPanorama(const std::string& offset);

// Exact matches in the calibration's layout: per lens its points (pixels),
// and per lens the matches recorded in the lower-numbered lens's list
// (queryIdx here, trainIdx in lens imgIdx).
struct RigMatches {
  std::vector<std::vector<cv::Point2f>> points;
  std::vector<std::vector<cv::DMatch>> matches;
  int count() const;
};

// perPair random rig directions for every lens pair at most maxRingDistance
// apart on the ring, projected through the offset's lens models into both
// lenses; only points inside the frame and at least `margin` px inside both
// circles are kept.
RigMatches exactMatches(const std::string& offset, unsigned seed, int perPair = 25,
                        int maxRingDistance = 2, double margin = 12.0);

// Per lens of two strings with the same lens count.
struct LensDifference {
  cv::Vec3d rotation;  // rotation vector of R1 R2^T, R = Ry(pitch + 90) Rz(yaw) Rx(roll)
  cv::Point2d centre;  // centre 1 - centre 2, px
  double radius = 0;   // radius 1 - radius 2, px
  double degrees() const;  // angle of the rotation
};
std::vector<LensDifference> compareOffsets(const std::string& a, const std::string& b);

}  // namespace halvo_test
