// Judging a calibration run from its facts: a good run's report with one fact
// spoilt per row must be refused with the lens or pair that is at fault, and
// facts that are not numbers must never pass.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "AutoCalib/CalibrationReport.h"

namespace {

// Figures of a good run on the 640 x 480 rig.
CalibrationReport goodRun() {
  CalibrationReport report;
  report.frame = cv::Size(640, 480);
  report.status = 0;
  report.runs = 1;
  for (int i = 0; i < 6; ++i) {
    CalibrationReport::Lens lens;
    lens.features = 3000;
    lens.start = cv::Point3f(320, 240, 307.2f);
    lens.result = cv::Point3f(321, 239, 306);
    report.lenses.push_back(lens);
  }
  for (int a = 0; a < 6; ++a) {
    for (int b = a + 1; b < 6; ++b) {
      const int gap = std::min(b - a, 6 - (b - a));
      if (gap > 2) continue;
      CalibrationReport::Pair pair;
      pair.a = a;
      pair.b = b;
      pair.matches = gap == 1 ? 1200 : 600;
      pair.inliers = gap == 1 ? 1150 : 500;
      pair.kept = 25;
      pair.medianDegrees = 0.03;
      report.pairs.push_back(pair);
    }
  }
  return report;
}

CalibrationReport::Pair& pairOf(CalibrationReport& report, int a, int b) {
  for (auto& pair : report.pairs) {
    if (pair.a == a && pair.b == b) return pair;
  }
  throw std::logic_error("no such pair");
}

TEST(CalibrationVerdictTest, EachSpoiltFactNamesItsLensOrPair) {
  EXPECT_TRUE(judge(goodRun()).plausible()) << judge(goodRun()).reason;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::function<void(CalibrationReport&)> spoil;
    int lens, other;
    std::string reason;  // the start of the text
  };
  const std::vector<Row> rows = {
      {"blank lens 4", [](CalibrationReport& r) { r.lenses[4].features = 0; }, 4, -1,
       "lens 4: 0 features in its photo"},
      {"neighbours that disagree", [](CalibrationReport& r) { pairOf(r, 2, 3).inliers = 40; }, 2,
       3, "lenses 2 and 3: 40 of 1200 matches agree on one rotation, more than half needed"},
      {"too few agree to fix a rotation",
       [](CalibrationReport& r) {
         pairOf(r, 2, 3).matches = 14;
         pairOf(r, 2, 3).inliers = 14;
       },
       2, 3, "lenses 2 and 3: 14 of 14 matches agree on one rotation, at least 15 needed"},
      {"white lens", [](CalibrationReport& r) { r.lenses[4].features = 35; }, 4, -1,
       "lens 4: 35 features in its photo, at least 50 needed"},
      {"neighbours without matches",
       [](CalibrationReport& r) {
         r.pairs.erase(r.pairs.begin());  // lenses 0 and 1
       },
       0, 1, "lenses 0 and 1: 0 of 0 matches agree"},
      {"lens 5 and 0 are neighbours too", [](CalibrationReport& r) { pairOf(r, 0, 5).inliers = 9; },
       0, 5, "lenses 0 and 5: 9 of"},
      {"failed adjustment", [](CalibrationReport& r) { r.status = -2; }, -1, -1,
       "the adjustment of circles and rotations failed"},
      {"centre outside the photo",
       [](CalibrationReport& r) { r.lenses[1].result = cv::Point3f(700, 240, 307); }, 1, -1,
       "lens 1: the adjusted circle's centre (700.0, 240.0) lies outside the 640x480 photo"},
      {"radius far off", [](CalibrationReport& r) { r.lenses[2].result.z = 13491; }, 2, -1,
       "lens 2: the adjusted circle's radius is 13491.0 px, expected about 307.2 px"},
      {"radius not a number", [&](CalibrationReport& r) { r.lenses[2].result.z = nan; }, 2, -1,
       "lens 2: the adjusted circle's radius is nan"},
      {"centre moved", [](CalibrationReport& r) { r.lenses[3].result = cv::Point3f(340, 240, 307); },
       3, -1, "lens 3: the adjustment moved the circle's centre by 20.0 px"},
      {"matches apart", [](CalibrationReport& r) { pairOf(r, 1, 3).medianDegrees = 2.5; }, 1, 3,
       "lenses 1 and 3: matches still 2.50 degrees apart (median)"},
      {"median not a number", [&](CalibrationReport& r) { pairOf(r, 4, 5).medianDegrees = nan; },
       4, 5, "lenses 4 and 5: matches still nan degrees apart"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CalibrationReport report = goodRun();
    row.spoil(report);
    const CalibrationVerdict verdict = judge(report);
    EXPECT_FALSE(verdict.plausible());
    EXPECT_EQ(verdict.reason.rfind(row.reason, 0), 0u) << verdict.reason;
    EXPECT_EQ(verdict.lens, row.lens);
    EXPECT_EQ(verdict.other, row.other);
  }
}

// Figures of a good run on a scene with little texture (sky, sand, a few
// rocks): few features and matches, but they agree and the fit is tight.
TEST(CalibrationVerdictTest, FewFeaturesThatAgreeArePlausible) {
  CalibrationReport report = goodRun();
  for (auto& lens : report.lenses) lens.features = 97;
  for (auto& pair : report.pairs) {
    const bool neighbours = pair.b - pair.a == 1 || pair.b - pair.a == 5;
    pair.matches = neighbours ? 36 : 12;
    pair.inliers = neighbours ? 30 : 5;
    pair.kept = neighbours ? 25 : 0;
    pair.medianDegrees = neighbours ? 0.064 : -1;
  }
  const CalibrationVerdict verdict = judge(report);
  EXPECT_TRUE(verdict.plausible()) << verdict.reason;
}

TEST(CalibrationVerdictTest, SummaryHasALinePerLensAndPair) {
  CalibrationReport report = goodRun();
  pairOf(report, 0, 2).kept = 0;
  pairOf(report, 0, 2).medianDegrees = -1;
  const std::vector<std::string> lines = summaryLines(report);
  ASSERT_EQ(lines.size(), 6u + 12u);
  EXPECT_EQ(lines[0],
            "lens 0: 3000 features, circle (320.0, 240.0) radius 307.2 -> (321.0, 239.0) radius "
            "306.0");
  EXPECT_EQ(lines[6],
            "lenses 0 and 1: 1200 matches, 1150 agree, 25 kept, 0.030 degrees apart (median) "
            "after the adjustment");
  EXPECT_EQ(lines[7], "lenses 0 and 2: 600 matches, 500 agree, 0 kept");
}

}  // namespace
