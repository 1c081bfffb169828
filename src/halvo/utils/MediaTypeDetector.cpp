/*
 * Sorts input paths into images, videos and the rest by the ending of the name, and works out
 * which files a still job reads. The name check runs each path through the same classifier and
 * stops at the first mismatch, so an empty list passes.
 */
#include "utils/MediaTypeDetector.h"

#include <algorithm>
#include <regex>

#include "llog.h"
#include "model/StitchParam.h"

MediaTypeDetector::Kind MediaTypeDetector::kindByEnding(const std::string& path) {
  // Both patterns are static, so they are built once, on the first call. The final anchor makes
  // "a.jpg.bak" kOther.
  static const std::regex image(R"(\.(jpe?g|png|vlqp|dng)$)",
                                std::regex::ECMAScript | std::regex::icase);
  static const std::regex video(R"(\.(mp4|mov|vlqv|mkv|flv)$)",
                                std::regex::ECMAScript | std::regex::icase);
  if (std::regex_search(path, image)) return kImage;
  if (std::regex_search(path, video)) return kVideo;
  return kOther;
}

std::string MediaTypeDetector::endings(int kind) {
  // Any kind except kVideo, kOther included, gets the image list.
  return kind == kVideo ? ".mp4, .mov, .vlqv, .mkv or .flv" : ".jpg, .jpeg, .png, .vlqp or .dng";
}

bool MediaTypeDetector::namesAreOfKind(const std::vector<std::string>& paths, int kind) {
  for (const std::string& path : paths) {
    if (kindByEnding(path) == kind) continue;
    LLOG(ERROR) << (kind == kVideo ? "not a video file (by its name): " : "not an image file (by its name): ") << path
                << "; accepted endings (any case): " << endings(kind);
    return false;
  }
  return true;
}

std::vector<std::string> MediaTypeDetector::usedFiles(const StitchParam& param, size_t groups) {
  std::vector<std::string> files;
  const int lenses = param.input.lensCount;
  for (size_t g = 0; g < std::min(groups, param.input.groups.size()); ++g) {
    const auto& group = param.input.groups[g];
    if (!group) continue;
    // With 6 lenses, a group of 8 files gives 6 and a group of 4 gives all 4.
    const size_t used = lenses >= 1 ? std::min(group->files.size(), static_cast<size_t>(lenses)) : group->files.size();
    files.insert(files.end(), group->files.begin(), group->files.begin() + used);
  }
  return files;
}
