/*
 * Refuses a numbered-panorama job in three steps: dst must be a folder, the size must suit the
 * encoder, and no output name may lead to an input photo. The first two return at once. The third
 * first collects the identity of the photos, then looks up the outputs in it, and goes on after a
 * clash so that one run logs all of them.
 */
#include "stitcher/SequenceOutputCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "llog.h"
#include "model/StitchParam.h"
#include "stitcher/ImageSequenceStitcher.h"
#include "stitcher/PanoramaFile.h"
#include "utils/OutputCheck.h"

bool checkSequenceOutputs(const StitchParam& param) {
  const std::string& dst = param.output.dst;
  if (!PanoramaFile::isFolder(dst)) {
    struct stat info;
    const std::string why = stat(dst.c_str(), &info) == 0 ? "not a folder" : std::strerror(errno);
    LLOG(ERROR) << "dst " << dst << ": " << why
                << "; a time-lapse or burst job needs dst to be an existing folder, into which "
                   "it writes output_<group>.jpg";
    return false;
  }
  // Sizes the JPEG encoder cannot take are refused before any work.
  const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
  std::string error;
  if (!OutputCheck::image(ImageSequenceStitcher::outputPath(dst, 0), param.output.width,
                          param.output.height, eyes, error)) {
    LLOG(ERROR) << error << ": " << dst;
    return false;
  }
  // Files compare by device and inode, so links and other spellings of a
  // photo's path are found too.
  std::map<std::pair<dev_t, ino_t>, std::string> photos;
  struct stat info;
  for (const auto& group : param.input.groups) {
    if (!group) continue;
    for (const std::string& file : group->files) {
      // A photo that stat cannot reach is passed over here without a message. When two paths lead
      // to one file, emplace keeps the first, and the ERROR below names that one.
      if (stat(file.c_str(), &info) == 0) photos.emplace(std::make_pair(info.st_dev, info.st_ino), file);
    }
  }
  bool ok = true;
  for (size_t i = 0; i < param.input.groups.size(); ++i) {
    const int number = ImageSequenceStitcher::groupNumber(param, i);
    const std::string output = ImageSequenceStitcher::outputPath(dst, number);
    // The usual good case: a name that does not exist yet cannot be a photo.
    if (stat(output.c_str(), &info) != 0) continue;
    const auto photo = photos.find(std::make_pair(info.st_dev, info.st_ino));
    if (photo == photos.end()) continue;
    LLOG(ERROR) << "the output " << output << " of group " << number << " is the input photo " << photo->second
                << "; it would be overwritten";
    ok = false;
  }
  return ok;
}
