// What a calibrating job leaves in its -l log, run through the real program:
// the offset strings it stitched with and the lens-arrangement WARNING, while
// standard output keeps the strings in the form hosts read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/CalibrationSteps.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::ScratchDir;

TEST(CalibrationLog, KeepsTheOffsetStringsAndTheVersionWarning) {
  ScratchDir dir("calib-log");
  const std::vector<std::string> photos = calibration_test::flatPhotos(dir, cv::Size(64, 48));
  std::string xml = "<stitchParam><input type=\"image\"><imageGroup>";
  for (const std::string& photo : photos) xml += "<file src=\"" + photo + "\"/>";
  // lensVersion 5 is neither arrangement, so the offsets show another.
  xml += "</imageGroup></input><preference><blender type=\"cpu\"/></preference>"
         "<blend mode=\"stereo_top_left\"><calibration lensVersion=\"5\" useDefaultCircle=\"true\" "
         "useDefaultOffset=\"true\"/></blend><output width=\"64\" height=\"64\" dst=\"" +
         dir.file("stereo.jpg") + "\"/></stitchParam>";
  const auto result = halvo_test::runStitchJob(dir, "job", xml);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const std::string log = halvo_test::readFile(dir.file("job.log"));

  const auto warnings = halvo_test::logTexts(log, "WARNING");
  const std::string version = "input camera version seams not correct. please check... (the "
                              "offsets show version 6, <calibration> lensVersion is 5)";
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), version), 1) << log;

  // Standard output: the label run on into the string; the log: one line each.
  const auto info = halvo_test::logTexts(log, "INFO");
  for (const std::string label : {"got pano offset", "got stereo left offset",
                                  "got stereo right offset"}) {
    SCOPED_TRACE(label);
    const size_t at = result.output.find(label + "6_");
    ASSERT_NE(at, std::string::npos) << result.output;
    const size_t from = at + label.size();
    const std::string offset =
        result.output.substr(from, result.output.find_first_not_of("0123456789.-_", from) - from);
    EXPECT_EQ(std::count(info.begin(), info.end(), label + " " + offset), 1) << log;
  }
}

}  // namespace
