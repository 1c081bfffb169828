#include <gtest/gtest.h>

#include "utils/MediaTypeDetector.h"

TEST(MediaTypeDetector, ClassifiesByTheVeryEndOfThePath) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"/in/a.JPG", 0},     {"/in/a.Jpeg", 0},       {"a.jpg", 0},
      {"a.png", 0},         {"a.vlqp", 0},           {"/x/a.DNG", 0},
      {"a.MOV", 1},         {"a.mp4", 1},            {"a.vlqv", 1},
      {"a.mkv", 1},         {"a.Flv", 1},            {"a.jpg.bak", 2},
      {"a.jpg ", 2},        {"a.tif", 2},            {"a.jpgx", 2},
      {"jpg", 2},           {"", 2},                 {"/in.mp4/a", 2},
      {"/in.jpg/a.mp4", 1}, {"a.mp4.jpg", 0},        {"a..jpe", 2},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(MediaTypeDetector::detectFileContents(path), expected) << "'" << path << "'";
  }
}
