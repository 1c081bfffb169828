#pragma once
#include <string>
#include <vector>

class StitchParam;

// Classifies an input path by its file-name extension; reads nothing.
class MediaTypeDetector {
 public:
  enum Kind : int { kImage = 0, kVideo = 1, kOther = 2 };

  // kImage for .jpg .jpeg .png .vlqp .dng, kVideo for .mp4 .mov .vlqv .mkv
  // .flv (any case, at the very end of the path), kOther for anything else.
  // Judged by the name alone: the file is not opened.
  static Kind kindByEnding(const std::string& path);

  // The endings of `kind` (kImage or kVideo) for a message:
  // ".jpg, .jpeg, .png, .vlqp or .dng".
  static std::string endings(int kind);

  // Logs one ERROR naming the first of `paths` whose name is not of `kind`
  // and the endings accepted; false then. The input's kind is taken from its
  // name on every road, as the host expects.
  static bool namesAreOfKind(const std::vector<std::string>& paths, int kind);

  // The files a still job reads from its first `groups` groups: the first
  // lensCount of each (all when lensCount is below 1).
  static std::vector<std::string> usedFiles(const StitchParam& param, size_t groups);
};
