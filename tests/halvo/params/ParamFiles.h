#pragma once
// Builds parameter files from parts, so that each test states only the part it
// is about.

#include <string>

namespace halvo_test {

inline std::string fileElements(int count, const std::string& stem, const std::string& ext) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "<file src=\"" + stem + std::to_string(i) + ext + "\"/>";
  }
  return out;
}

struct ParamFile {
  std::string input = "<input type=\"image\"><imageGroup>" + fileElements(6, "/in/lens", ".jpg") +
                      "</imageGroup></input>";
  std::string preference;
  std::string blend = "<blend><offset><pano>6_offset</pano></offset></blend>";
  std::string gyro;
  std::string output = "<output width=\"64\" height=\"32\" dst=\"/out/pano.jpg\"/>";

  std::string text() const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>" + input + preference +
           blend + gyro + output + "</stitchParam>\n";
  }
};

// A video job with `groups` groups of six files each, destination `dst`.
inline ParamFile videoParamFile(int groups, const std::string& dst) {
  ParamFile file;
  file.input = "<input type=\"video\">";
  for (int g = 0; g < groups; ++g) {
    file.input += "<videoGroup>" +
                  fileElements(6, "/in/g" + std::to_string(g) + "_lens", ".mp4") +
                  "</videoGroup>";
  }
  file.input += "</input>";
  file.output = "<output width=\"64\" height=\"32\" dst=\"" + dst + "\"><video/></output>";
  return file;
}

}  // namespace halvo_test
