#include "utils/MediaTypeDetector.h"

#include <regex>

int MediaTypeDetector::detectFileContents(const std::string& path) {
  static const std::regex image(R"(\.(jpe?g|png|vlqp|dng)$)",
                                std::regex::ECMAScript | std::regex::icase);
  static const std::regex video(R"(\.(mp4|mov|vlqv|mkv|flv)$)",
                                std::regex::ECMAScript | std::regex::icase);
  if (std::regex_search(path, image)) return kImage;
  if (std::regex_search(path, video)) return kVideo;
  return kOther;
}
