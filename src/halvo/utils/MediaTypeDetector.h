#pragma once
#include <string>

// Classifies an input path by its file-name extension; reads nothing.
class MediaTypeDetector {
 public:
  enum : int { kImage = 0, kVideo = 1, kOther = 2 };

  // kImage for .jpg .jpeg .png .vlqp .dng, kVideo for .mp4 .mov .vlqv .mkv
  // .flv (any case, at the very end of the path), kOther for anything else.
  static int detectFileContents(const std::string& path);
};
