#include "AutoCalib/CalibrationReport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace {

// Limits with a wide margin on both sides of what good and bad runs show
// (measured figures in docs/notes-calib.md). They judge the fit, not the
// amount of texture: outdoor scenes (sky, sand, water) give a hundred or a
// few hundred features per lens and a few dozen matches per neighbour pair,
// nearly all of them agreeing. Features and inliers do not grow with the
// frame size: the matching works on views of a fixed size.
constexpr int kMinFeatures = 50;           // content floor: good >= 97, white <= 35, black 0
constexpr int kMinInliers = 15;            // to fix a rotation: good >= 30, noise or white <= 9
constexpr double kMinInlierShare = 0.5;    // good >= 0.79, noise 0
constexpr double kRadiusTolerance = 0.03;  // good <= 0.7 %, worst lens of another type >= 10 %
constexpr double kCentreTolerance = 0.03;  // of the radius: good <= 0.6 %
constexpr double kMaxMedianDegrees = 0.3;  // good <= 0.073, worst pair of another type >= 2.1
// Ring slots are 60 degrees apart: a lens more than halfway to the next slot
// is not where the camera puts it. A rig 20 degrees off its nominal passes.
constexpr double kRingToleranceDegrees = 30.0;
// Two lenses whose axes are this close look at the same part of the scene.
constexpr double kSameWayDegrees = 15.0;
// Predicted rotation error (one standard deviation, from the fit's own
// information) a lens may have. It leaves out what all matches share (the
// lens model, the photos' rendering): on real scenes the true error was up
// to three times it. Good rigs <= 0.127 since sparse views are detected
// again; a lens blurred by 10 px >= 0.19 (true 0.36), vignetted rims >= 0.19.
constexpr double kMaxPredictedDegrees = 0.16;
constexpr double kRingStepDegrees = 60.0;

bool ringNeighbours(int a, int b, int n) {
  const int gap = std::abs(a - b);
  return gap == 1 || gap == n - 1;
}

std::string pairName(const CalibrationReport::Pair& pair) {
  return "lenses " + std::to_string(pair.a) + " and " + std::to_string(pair.b);
}

std::string number(double value, int precision = 1) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(precision);
  out << value;
  return out.str();
}

std::string circleText(const cv::Point3f& c) {
  return "(" + number(c.x) + ", " + number(c.y) + ") radius " + number(c.z);
}

double degreesBetween(const cv::Vec3d& u, const cv::Vec3d& v) {
  return std::atan2(cv::norm(u.cross(v)), u.dot(v)) * 180.0 / CV_PI;
}

// Where lens i's axis points in lens 0's frame, as the camera's arrangement
// puts it: the ring turns about the rig's x axis, the other way round for
// version 6.
cv::Vec3d nominalAxis(int i, int version) {
  const double step = (version == 6 ? -kRingStepDegrees : kRingStepDegrees) * CV_PI / 180.0;
  const double angle = -step * i;  // lens 0's frame seen from lens i: the inverse turn
  return cv::Vec3d(0, -std::sin(angle), std::cos(angle));
}

// Lens i's axis in lens 0's frame after the adjustment.
cv::Vec3d fittedAxis(const CalibrationReport& report, int i) {
  const cv::Matx33d P0 = report.lenses[0].pose;
  const cv::Matx33d Pi = report.lenses[i].pose;
  return P0 * Pi.t() * cv::Vec3d(0, 0, 1);
}

// The first lens that does not face where the arrangement puts it, with the
// likely cause.
CalibrationVerdict ringVerdict(const CalibrationReport& report) {
  const int n = static_cast<int>(report.lenses.size());
  std::vector<cv::Vec3d> fitted(n), nominal(n);
  for (int i = 0; i < n; ++i) {
    fitted[i] = fittedAxis(report, i);
    nominal[i] = nominalAxis(i, report.version);
  }
  // The nearest slot of every lens; all of them mirrored is a ring turning
  // the other way.
  std::vector<int> nearest(n, 0);
  bool mirrored = n > 2;
  for (int i = 0; i < n; ++i) {
    for (int j = 1; j < n; ++j) {
      if (degreesBetween(fitted[i], nominal[j]) < degreesBetween(fitted[i], nominal[nearest[i]])) {
        nearest[i] = j;
      }
    }
    mirrored = mirrored && nearest[i] == (n - i) % n;
  }
  for (int i = 1; i < n; ++i) {
    const double off = degreesBetween(fitted[i], nominal[i]);
    if (off <= kRingToleranceDegrees) continue;  // NaN fails
    CalibrationVerdict verdict;
    verdict.lens = i;
    const std::string lens = "lens " + std::to_string(i);
    const std::string howFar =
        std::isfinite(off) ? std::to_string(static_cast<int>(std::lround(off))) +
                                 " degrees from where it should"
                           : "away from where it should";
    for (int j = 0; j < n; ++j) {
      if (j == i || !(degreesBetween(fitted[i], fitted[j]) <= kSameWayDegrees)) continue;
      verdict.other = j;
      verdict.reason = lens + ": faces the same way as lens " + std::to_string(j) + ", " + howFar +
                       " (one photo given twice?)";
      return verdict;
    }
    if (mirrored) {
      verdict.other = nearest[i];
      verdict.reason = lens + ": faces where lens " + std::to_string(nearest[i]) +
                       " should, and so does every lens of the ring turned the other way (photos "
                       "in reverse order, or a camera of the other lensVersion?)";
      return verdict;
    }
    if (nearest[i] != i && degreesBetween(fitted[i], nominal[nearest[i]]) <= kRingToleranceDegrees) {
      verdict.other = nearest[i];
      verdict.reason = lens + ": faces where lens " + std::to_string(nearest[i]) +
                       " should (photos out of order, or one given twice?)";
      return verdict;
    }
    verdict.reason = lens + ": faces " + howFar + " (photos out of order, or not of this camera?)";
    return verdict;
  }
  return CalibrationVerdict();
}

}  // namespace

CalibrationVerdict judge(const CalibrationReport& report) {
  const auto lensVerdict = [](int lens, const std::string& reason) {
    CalibrationVerdict verdict;
    verdict.reason = "lens " + std::to_string(lens) + ": " + reason;
    verdict.lens = lens;
    return verdict;
  };
  const auto pairVerdict = [](const CalibrationReport::Pair& pair, const std::string& reason) {
    CalibrationVerdict verdict;
    verdict.reason = pairName(pair) + ": " + reason;
    verdict.lens = pair.a;
    verdict.other = pair.b;
    return verdict;
  };
  const int n = static_cast<int>(report.lenses.size());
  for (int i = 0; i < n; ++i) {
    const int features = report.lenses[i].features;
    if (features < kMinFeatures) {
      return lensVerdict(i, std::to_string(features) + " features in its photo, at least " +
                                std::to_string(kMinFeatures) +
                                " needed (blank or featureless photo?)");
    }
  }
  std::vector<CalibrationReport::Pair> neighbours;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (!ringNeighbours(a, b, n)) continue;
      CalibrationReport::Pair found;
      found.a = a;
      found.b = b;
      found.dropped = true;  // no matches at all
      for (const auto& pair : report.pairs) {
        if (pair.a == a && pair.b == b) found = pair;
      }
      neighbours.push_back(found);
    }
  }
  // The pair the matcher gave up on first: a weak pair before it in lens
  // order is not why the run failed.
  std::stable_partition(neighbours.begin(), neighbours.end(),
                        [](const CalibrationReport::Pair& pair) { return pair.dropped; });
  for (const auto& found : neighbours) {
    const std::string agree = std::to_string(found.inliers) + " of " +
                              std::to_string(found.matches) + " matches agree on one rotation, ";
    if (found.inliers < kMinInliers) {
      return pairVerdict(found, agree + "at least " + std::to_string(kMinInliers) +
                                    " needed (photos without overlap, or not of this rig?)");
    }
    if (!(found.inliers > kMinInlierShare * found.matches)) {
      return pairVerdict(found, agree + "more than half needed (photos without overlap, or "
                                        "not of this rig?)");
    }
  }
  CalibrationVerdict failed;
  if (report.status == -2) failed.reason = "the adjustment of circles and rotations failed";
  if (report.status != 0 && failed.reason.empty()) failed.reason = "the matching failed";
  if (!failed.plausible()) return failed;

  const cv::Size photo = report.frame;
  for (int i = 0; i < n; ++i) {
    const auto& lens = report.lenses[i];
    const cv::Point2f centre(lens.result.x, lens.result.y);
    if (!(centre.x >= 0 && centre.y >= 0 && centre.x <= photo.width &&
          centre.y <= photo.height)) {
      return lensVerdict(i, "the adjusted circle's centre (" + number(centre.x) + ", " +
                                number(centre.y) + ") lies outside the " +
                                std::to_string(photo.width) + "x" +
                                std::to_string(photo.height) + " photo");
    }
    const double expected = lens.start.z;
    if (!(std::abs(lens.result.z - expected) <= kRadiusTolerance * expected)) {
      return lensVerdict(i, "the adjusted circle's radius is " + number(lens.result.z) +
                                " px, expected about " + number(expected) +
                                " px (a lens of another type or circle size?)");
    }
    const double moved = std::hypot(lens.result.x - lens.start.x, lens.result.y - lens.start.y);
    if (!(moved <= kCentreTolerance * expected)) {
      return lensVerdict(i, "the adjustment moved the circle's centre by " + number(moved) +
                                " px, from " + circleText(lens.start) + " to " +
                                circleText(lens.result));
    }
  }
  for (const auto& pair : report.pairs) {
    if (pair.kept == 0) continue;
    if (!(pair.medianDegrees <= kMaxMedianDegrees)) {
      return pairVerdict(pair, "matches still " + number(pair.medianDegrees, 2) +
                                   " degrees apart (median) after the adjustment, at most " +
                                   number(kMaxMedianDegrees, 2) +
                                   " allowed (a lens of another type?)");
    }
  }
  const CalibrationVerdict ring = ringVerdict(report);
  if (!ring.plausible()) return ring;
  for (int i = 0; i < n; ++i) {
    const double predicted = report.lenses[i].predictedDegrees;
    if (predicted < 0 || predicted <= kMaxPredictedDegrees) continue;
    const std::string amount =
        std::isfinite(predicted) ? "only to about " + number(predicted, 3) + " degrees" : "not at all";
    return lensVerdict(i, "its matches fix its rotation " + amount + ", at most " +
                              number(kMaxPredictedDegrees, 2) +
                              " allowed (too few matches, all in one part of the overlap, or a "
                              "blurred photo?)");
  }
  return CalibrationVerdict();
}

std::vector<std::string> summaryLines(const CalibrationReport& report) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < report.lenses.size(); ++i) {
    const auto& lens = report.lenses[i];
    lines.push_back("lens " + std::to_string(i) + ": " + std::to_string(lens.features) +
                    " features, circle " + circleText(lens.start) + " -> " +
                    circleText(lens.result));
    if (i > 0 && lens.predictedDegrees >= 0) {
      lines.push_back("rotation of lens " + std::to_string(i) + ": fixed to about " +
                      number(lens.predictedDegrees, 3) + " degrees by its matches, facing " +
                      number(degreesBetween(fittedAxis(report, static_cast<int>(i)),
                                            nominalAxis(static_cast<int>(i), report.version)),
                             1) +
                      " degrees from where the ring puts it");
    }
  }
  for (const auto& pair : report.pairs) {
    std::string line = pairName(pair) + ": " + std::to_string(pair.matches) + " matches, " +
                       std::to_string(pair.inliers) + " agree, " + std::to_string(pair.kept) +
                       " kept";
    if (pair.medianDegrees >= 0 || std::isnan(pair.medianDegrees)) {
      line += ", " + number(pair.medianDegrees, 3) + " degrees apart (median) after the adjustment";
    }
    lines.push_back(line);
  }
  return lines;
}
