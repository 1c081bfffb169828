#include "AutoCalib/CalibrationReport.h"

#include <cmath>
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
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (!ringNeighbours(a, b, n)) continue;
      CalibrationReport::Pair found;
      found.a = a;
      found.b = b;
      for (const auto& pair : report.pairs) {
        if (pair.a == a && pair.b == b) found = pair;
      }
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
  return CalibrationVerdict();
}

std::vector<std::string> summaryLines(const CalibrationReport& report) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < report.lenses.size(); ++i) {
    const auto& lens = report.lenses[i];
    lines.push_back("lens " + std::to_string(i) + ": " + std::to_string(lens.features) +
                    " features, circle " + circleText(lens.start) + " -> " +
                    circleText(lens.result));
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
