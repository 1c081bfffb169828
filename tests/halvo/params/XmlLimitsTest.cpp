// The bounds a parameter file must keep before TinyXML reads it leave room
// for the longest jobs a host writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/XmlLimits.h"

// 100,000 six-lens shots with paths as long as a desktop's (about 95
// characters): some 69 MB and 1.3 million elements and attributes.
TEST(XmlLimits, AHundredThousandShotTimeLapsePasses) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam><input type=\"timelapse\">";
  text.reserve(70000000);
  char path[160];
  for (int shot = 0; shot < 100000; ++shot) {
    text += "<imageGroup>";
    for (int lens = 0; lens < 6; ++lens) {
      std::snprintf(path, sizeof(path),
                    "/home/someone/Pictures/Halvo/2026-03-14 sunset time-lapse/IMG_20260314_%06d_%d.jpg",
                    shot, lens);
      text += std::string("<file src=\"") + path + "\"/>";
    }
    text += "</imageGroup>\n";
  }
  text += "</input><blend><offset><pano>6_x</pano></offset></blend><output dst=\"out\"/></stitchParam>\n";
  ASSERT_GT(text.size(), 60000000u);
  std::string error;
  EXPECT_TRUE(XmlLimits::check(text, error)) << error;
}
