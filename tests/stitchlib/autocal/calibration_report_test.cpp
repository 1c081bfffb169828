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

#include <opencv2/calib3d.hpp>

#include "AutoCalib/CalibrationReport.h"

namespace {

// Takes rig directions to the rays of a lens at `degrees` about the ring's
// axis (x), tilted by `tilt` degrees about y.
cv::Matx33f ringPose(double degrees, double tilt = 0) {
  cv::Matx33d turn, lean;
  cv::Rodrigues(cv::Vec3d(degrees * CV_PI / 180, 0, 0), turn);
  cv::Rodrigues(cv::Vec3d(0, tilt * CV_PI / 180, 0), lean);
  // The right-hand factor acts first: a direction is turned about x and then leant about y. The
  // work is done in double and narrowed to float only at the end.
  return cv::Matx33f(lean * turn);
}

// Figures of a good run on the 640 x 480 rig.
CalibrationReport goodRun() {
  // The figures sit well inside the limits, so that a test can spoil one fact and be sure that
  // this fact alone causes the refusal.
  CalibrationReport report;
  report.frame = cv::Size(640, 480);
  report.status = 0;
  report.runs = 1;
  for (int i = 0; i < 6; ++i) {
    CalibrationReport::Lens lens;
    lens.features = 3000;
    lens.start = cv::Point3f(320, 240, 307.2f);
    // The circle moves a little, as in a real adjustment: about 1.4 px at the centre and 1.2 px in
    // the radius.
    lens.result = cv::Point3f(321, 239, 306);
    lens.pose = ringPose(60.0 * i);
    // Lens 0 is the anchor the other rotations are measured from, so it has no uncertainty of its
    // own.
    lens.predictedDegrees = i == 0 ? 0 : 0.02;
    report.lenses.push_back(lens);
  }
  for (int a = 0; a < 6; ++a) {
    for (int b = a + 1; b < 6; ++b) {
      // The distance goes the shorter way round the ring: lenses 0 and 5 give min(5, 1) = 1 and so
      // are neighbours.
      const int gap = std::min(b - a, 6 - (b - a));
      // Facing lenses, three apart, get no pair, which leaves 12 of the 15 combinations.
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

// Returns a reference into the report, so callers can spoil the pair in place. The pairs are
// stored with a < b, so lenses 0 and 5 must be asked for in that order; an unknown pair throws and
// fails the test.
CalibrationReport::Pair& pairOf(CalibrationReport& report, int a, int b) {
  for (auto& pair : report.pairs) {
    if (pair.a == a && pair.b == b) return pair;
  }
  throw std::logic_error("no such pair");
}

TEST(CalibrationVerdictTest, EachSpoiltFactNamesItsLensOrPair) {
  // The unspoilt report must pass first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(judge(goodRun()).plausible()) << judge(goodRun()).reason;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::function<void(CalibrationReport&)> spoil;
    // The expected culprits: a lens alone leaves other at -1, and a failure of the whole
    // adjustment leaves both at -1.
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
         // All 14 matches agree, so the demand for more than half is met and only the minimum of
         // 15 is missed.
         pairOf(r, 2, 3).matches = 14;
         pairOf(r, 2, 3).inliers = 14;
       },
       2, 3, "lenses 2 and 3: 14 of 14 matches agree on one rotation, at least 15 needed"},
      {"white lens", [](CalibrationReport& r) { r.lenses[4].features = 35; }, 4, -1,
       "lens 4: 35 features in its photo, at least 50 needed"},
      {"neighbours without matches",
       [](CalibrationReport& r) {
         // goodRun adds lenses 0 and 1 first, so this removes their pair. An absent pair of
         // neighbours must read as 0 of 0 matches and not be passed over.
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
      {"the pair the matcher gave up on, after a weak one",
       [](CalibrationReport& r) {
         // Lenses 2 and 3 are also below the minimum of 15 and come first in the list, yet the
         // verdict must name the pair marked as dropped.
         pairOf(r, 2, 3).inliers = 14;
         pairOf(r, 3, 4).inliers = 9;
         pairOf(r, 3, 4).dropped = true;
       },
       3, 4, "lenses 3 and 4: 9 of 1200 matches agree"},
      {"photos of lenses 2 and 3 swapped",
       [](CalibrationReport& r) { std::swap(r.lenses[2].pose, r.lenses[3].pose); }, 2, 3,
       "lens 2: faces where lens 3 should (photos out of order, or one given twice?)"},
      {"lens 2's photo given as lens 3's too",
       [](CalibrationReport& r) { r.lenses[3].pose = r.lenses[2].pose; }, 3, 2,
       "lens 3: faces the same way as lens 2, 60 degrees from where it should (one photo given "
       "twice?)"},
      {"the ring turned the other way",
       [](CalibrationReport& r) {
         // Turned backwards, lens 1 stands at -60 degrees, which is 300 degrees, the place of lens
         // 5. Lenses 0 and 3 look the same either way, so lens 1 is the first to give the reversal
         // away.
         for (int i = 0; i < 6; ++i) r.lenses[i].pose = ringPose(-60.0 * i);
       },
       1, 5,
       "lens 1: faces where lens 5 should, and so does every lens of the ring turned the other "
       "way (photos in reverse order, or a camera of the other lensVersion?)"},
      {"a version-7 ring judged as version 6", [](CalibrationReport& r) { r.version = 6; }, 1, 5,
       "lens 1: faces where lens 5 should, and so does every lens"},
      {"a lens tilted off the ring", [](CalibrationReport& r) { r.lenses[4].pose = ringPose(240, 40); },
       4, -1, "lens 4: faces 40 degrees from where it should (photos out of order, or not of this "
              "camera?)"},
      {"a pose that is not a number",
       [&](CalibrationReport& r) { r.lenses[5].pose(2, 1) = nan; }, 5, -1,
       "lens 5: faces away from where it should"},
      {"a rotation its matches do not fix",
       [](CalibrationReport& r) { r.lenses[3].predictedDegrees = 0.4; }, 3, -1,
       "lens 3: its matches fix its rotation only to about 0.400 degrees"},
      // A lens out of focus (10 px) on a scene of little texture: its
      // matches still look tight enough to the fit, its true error was 0.36.
      {"a blurred lens",
       [](CalibrationReport& r) { r.lenses[3].predictedDegrees = 0.19; }, 3, -1,
       "lens 3: its matches fix its rotation only to about 0.190 degrees"},
      {"a rotation its matches leave free",
       [](CalibrationReport& r) {
         // Infinity stands for a rotation that the matches do not restrict, and it must be worded
         // as such rather than printed as a number.
         r.lenses[2].predictedDegrees = std::numeric_limits<double>::infinity();
       },
       2, -1, "lens 2: its matches fix its rotation not at all"},
      {"a prediction that is not a number",
       [&](CalibrationReport& r) { r.lenses[1].predictedDegrees = nan; }, 1, -1,
       "lens 1: its matches fix its rotation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh report for each row keeps one row's damage out of the next.
    CalibrationReport report = goodRun();
    row.spoil(report);
    const CalibrationVerdict verdict = judge(report);
    EXPECT_FALSE(verdict.plausible());
    // Searching backwards from position 0 can only match at the very start, so this tests a prefix
    // and leaves the rest of the text free.
    EXPECT_EQ(verdict.reason.rfind(row.reason, 0), 0u) << verdict.reason;
    EXPECT_EQ(verdict.lens, row.lens);
    EXPECT_EQ(verdict.other, row.other);
  }
}

// Figures of a good run on a scene with little texture (sky, sand, a few
// rocks): few features and matches, but they agree and the fit is tight.
TEST(CalibrationVerdictTest, FewFeaturesThatAgreeArePlausible) {
  CalibrationReport report = goodRun();
  // Far fewer than the 3000 of a good run, but above the 50 a lens needs.
  for (auto& lens : report.lenses) lens.features = 97;
  // The loosest good rig measured since sparse views are detected again.
  for (int i = 1; i < 6; ++i) report.lenses[i].predictedDegrees = 0.13;
  for (auto& pair : report.pairs) {
    // A difference of 5 is the pair of lenses 0 and 5, which closes the ring.
    const bool neighbours = pair.b - pair.a == 1 || pair.b - pair.a == 5;
    pair.matches = neighbours ? 36 : 12;
    // Neighbours pass with 30 of 36, more than half and at least 15. Pairs two apart have only 5
    // of 12, which would fail both limits, so the limits must not be applied to them.
    pair.inliers = neighbours ? 30 : 5;
    pair.kept = neighbours ? 25 : 0;
    // With no matches kept there is no median, which -1 stands for; it must not be judged as an
    // angle.
    pair.medianDegrees = neighbours ? 0.064 : -1;
  }
  const CalibrationVerdict verdict = judge(report);
  EXPECT_TRUE(verdict.plausible()) << verdict.reason;
}

// A rig built off its nominal (lenses turned by up to 20 degrees each way)
// is still the camera's ring, in either lens arrangement.
TEST(CalibrationVerdictTest, RingWithinItsToleranceIsPlausible) {
  for (const int version : {7, 6}) {
    SCOPED_TRACE(version);
    // The version 6 ring turns the other way, so its lenses step by -60 degrees.
    const double step = version == 7 ? 60 : -60;
    for (const double off : {-20.0, 20.0}) {
      CalibrationReport report = goodRun();
      report.version = version;
      for (int i = 1; i < 6; ++i) {
        // Odd lenses are moved along the ring and even ones are tilted out of it. In version 7
        // with an offset of 20, lens 1 stands at 80 degrees instead of 60, and lens 2 stays at 120
        // but leans by 20. Lens 0 is the anchor and keeps its place.
        report.lenses[i].pose = i % 2 ? ringPose(step * i + off) : ringPose(step * i, off);
      }
      const CalibrationVerdict verdict = judge(report);
      EXPECT_TRUE(verdict.plausible()) << verdict.reason;
    }
  }
}

TEST(CalibrationVerdictTest, SummaryHasALinePerLensAndPair) {
  CalibrationReport report = goodRun();
  // A pair without kept matches has no angle to report, so its line must end after the kept count.
  pairOf(report, 0, 2).kept = 0;
  pairOf(report, 0, 2).medianDegrees = -1;
  // Leaves lens 2 at its place on the ring but tilts it by 4.5 degrees, the deviation its rotation
  // line has to show.
  report.lenses[2].pose = ringPose(120, 4.5);
  const std::vector<std::string> lines = summaryLines(report);
  // Lens 0 anchors the rig: no line of its rotation.
  ASSERT_EQ(lines.size(), 6u + 5u + 12u);
  EXPECT_EQ(lines[0],
            "lens 0: 3000 features, circle (320.0, 240.0) radius 307.2 -> (321.0, 239.0) radius "
            "306.0");
  EXPECT_EQ(lines[4],
            "rotation of lens 2: fixed to about 0.020 degrees by its matches, facing 4.5 degrees "
            "from where the ring puts it");
  // The pairs start after the 6 circle lines and 5 rotation lines, at index 11, in the order in
  // which goodRun added them.
  EXPECT_EQ(lines[11],
            "lenses 0 and 1: 1200 matches, 1150 agree, 25 kept, 0.030 degrees apart (median) "
            "after the adjustment");
  EXPECT_EQ(lines[12], "lenses 0 and 2: 600 matches, 500 agree, 0 kept");
}

}  // namespace
