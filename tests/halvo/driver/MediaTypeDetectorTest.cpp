/*
 * Runs a table of paths through MediaTypeDetector::kindByEnding and compares the kind returned,
 * printing the path in quotes so that a trailing blank can be seen.
 */
#include <gtest/gtest.h>

#include "utils/MediaTypeDetector.h"

TEST(MediaTypeDetector, ClassifiesByTheVeryEndOfThePath) {
  constexpr auto kImage = MediaTypeDetector::kImage, kVideo = MediaTypeDetector::kVideo,
                 kOther = MediaTypeDetector::kOther;
  // Letter case does not matter and the last ending decides: a.mp4.jpg is an image, a.jpg.bak is
  // neither, and jpg without a dot is kOther.
  const std::vector<std::pair<std::string, MediaTypeDetector::Kind>> cases = {
      {"/in/a.JPG", kImage}, {"/in/a.Jpeg", kImage}, {"a.jpg", kImage},         {"a.png", kImage},
      {"a.vlqp", kImage},    {"/x/a.DNG", kImage},   {"a.MOV", kVideo},         {"a.mp4", kVideo},
      {"a.vlqv", kVideo},    {"a.mkv", kVideo},      {"a.Flv", kVideo},         {"a.jpg.bak", kOther},
      {"a.jpg ", kOther},    {"a.tif", kOther},      {"a.jpgx", kOther},        {"jpg", kOther},
      {"", kOther},          {"/in.mp4/a", kOther},  {"/in.jpg/a.mp4", kVideo}, {"a.mp4.jpg", kImage},
      {"a..jpe", kOther},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(MediaTypeDetector::kindByEnding(path), expected) << "'" << path << "'";
  }
}
