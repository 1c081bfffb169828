/*
 * Joins names with commas, cutting long lists: 32 photos give the first 30, then " and 2 more".
 */
#include "utils/PhotoList.h"

namespace photo_list {

std::string named(const std::vector<std::string>& photos) {
  std::string out;
  for (size_t i = 0; i < photos.size() && i < kNamed; ++i) out += (i ? ", " : "") + photos[i];
  if (photos.size() > kNamed) out += " and " + std::to_string(photos.size() - kNamed) + " more";
  return out;
}

}  // namespace photo_list
