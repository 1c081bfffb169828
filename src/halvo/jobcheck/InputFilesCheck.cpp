#include "jobcheck/InputFilesCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "llog.h"
#include "model/StitchParam.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"
#include "utils/MediaTypeDetector.h"
#include "utils/PhotoList.h"
#include "utils/PhotoQuirks.h"
#include "utils/RawPhotoFile.h"

namespace input_files {

namespace {

// Files named in a message before "and <n> more".
constexpr size_t kNamedInMessage = 3;
// Reasons given an ERROR each before the rest are counted.
constexpr size_t kErrorsForUnreadable = 10;

bool isVideo(const StitchParam& param) { return param.input.type == InputParam::kVideo; }

// What a message calls one of the job's media files.
std::string mediaWord(const StitchParam& param) {
  switch (param.input.type) {
    case InputParam::kVideo:
      return "input clip";
    case InputParam::kRaw:
      return "raw photo";
    case InputParam::kHdr:
      return "bracket";
    default:
      return "input photo";
  }
}

std::string listed(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size() && i < kNamedInMessage; ++i) out += (i ? ", " : "") + files[i];
  if (files.size() > kNamedInMessage) out += " and " + std::to_string(files.size() - kNamedInMessage) + " more";
  return out;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool folderExists(const std::string& folder) {
  struct stat info;
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One WARNING for the files beyond lensCount in the groups the job reads.
void warnBeyondLensCount(const StitchParam& param) {
  const int32_t type = param.input.type;
  const size_t lenses = static_cast<size_t>(param.input.lensCount);
  const size_t groups = type == InputParam::kImage || type == InputParam::kRaw ? 1 : param.input.groups.size();
  size_t extra = 0, groupsWithExtra = 0;
  std::string first;
  int firstGroup = 0;
  for (size_t g = 0; g < std::min(groups, param.input.groups.size()); ++g) {
    const auto& group = param.input.groups[g];
    if (!group || group->files.size() <= lenses) continue;
    // A calibration takes its first group whole: a file more is its own ERROR.
    if (g == 0 && param.blend.calibration) continue;
    if (first.empty()) {
      first = group->files[lenses];
      firstGroup = group->number >= 0 ? group->number : static_cast<int>(g);
    }
    extra += group->files.size() - lenses;
    ++groupsWithExtra;
  }
  if (extra == 0) return;
  std::string where;
  if (param.input.groups.size() > 1) {
    where = " (group " + std::to_string(firstGroup) + (groupsWithExtra > 1 ? ", and " + std::to_string(groupsWithExtra - 1) + " more group(s)" : "") + ")";
  }
  std::string how;
  if (type == InputParam::kHdr) {
    how = "; in an HDR job each <imageGroup> is one exposure, one photo per lens in lens order: " +
          std::to_string(lenses) + " lenses at 3 exposures are 3 groups of " + std::to_string(lenses) + " files";
  } else if (type == InputParam::kTimelapse || type == InputParam::kBurst) {
    how = "; each <imageGroup> is one shot, one photo per lens in lens order";
  }
  LLOG(WARNING) << extra << " file(s) beyond lensCount " << lenses << " ignored, the first being " << first << where
                << how;
}

// The one ERROR for files that do not exist: one file, or the first few and
// how many, and where they were looked for when that is their common cause (a
// relative path taken from the current folder, a folder that does not exist
// or is a file);
// a WARNING when the parameter file's folder holds them.
void sayMissing(const std::vector<std::string>& missing, size_t of, const std::string& what,
                const std::string& paramFile) {
  const bool allRelative = std::all_of(missing.begin(), missing.end(), [](const std::string& f) {
    return !f.empty() && f[0] != '/';
  });
  const std::string folder = folderOf(missing.front());
  const bool oneFolder = std::all_of(missing.begin(), missing.end(),
                                     [&](const std::string& f) { return folderOf(f) == folder; });
  std::string cause;
  const std::string file = oneFolder ? input_path::fileAmongFolders(missing.front()) : "";
  if (!file.empty()) {
    cause = "; " + file + " is a file, not a folder";
  } else if (oneFolder && !folderExists(folder)) {
    cause = std::string(missing.size() > 1 ? "; their" : "; its") + " folder " + folder + " does not exist";
  }
  if (allRelative) {
    std::string where = input_path::whereMissing(missing.front());
    if (where.empty()) where = " (a relative path)";
    if (missing.size() > 1) where.replace(where.find("a relative path"), 15, "relative paths");
    cause += where;
  }
  const std::string reason = std::strerror(ENOENT);
  if (missing.size() == 1) {
    LLOG(ERROR) << "cannot read " << what << " " << missing.front() << ": " << reason << cause;
  } else {
    LLOG(ERROR) << "cannot read " << missing.size() << " of the job's " << of << " " << what << "s: " << reason
                << ": " << listed(missing) << cause;
  }
  // Found in the parameter file's folder: the likely cause, said once.
  const std::string paramFolder = folderOf(paramFile);
  if (allRelative && paramFolder != "." && std::all_of(missing.begin(), missing.end(), [&](const std::string& f) {
        struct stat info;
        return stat((paramFolder + "/" + f).c_str(), &info) == 0;
      })) {
    LLOG(WARNING) << "they are in the folder of the parameter file, " << paramFolder
                  << ": relative paths are taken from the current folder, not the parameter file's; run the job "
                     "from that folder, or give full paths";
  }
}

// One look at each file: the missing ones in one ERROR, another failure to
// look at one an ERROR each; then each that is no regular file.
bool filesThere(const std::vector<std::string>& files, const std::string& word, const std::string& paramFile) {
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, bool>> notRegular;  // the file, and whether it is a folder
  bool ok = true;
  for (const std::string& file : files) {
    struct stat info;
    if (stat(file.c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) notRegular.push_back({file, S_ISDIR(info.st_mode)});
    } else if (errno == ENOENT || errno == ENOTDIR) {
      missing.push_back(file);
    } else {
      LLOG(ERROR) << "cannot read " << word << " " << file << ": " << std::strerror(errno);
      ok = false;
    }
  }
  if (!missing.empty()) sayMissing(missing, files.size(), word, paramFile);
  if (!ok || !missing.empty()) return false;
  for (const auto& [file, folder] : notRegular) {
    LLOG(ERROR) << word << " " << file << " is not a regular file" << (folder ? " but a folder" : "");
  }
  return notRegular.empty();
}

// The host's line first, as tools reading the log expect it; then ours.
bool namesOfKind(const StitchParam& param, const std::vector<std::string>& files) {
  const int kind = isVideo(param) ? MediaTypeDetector::kVideo : MediaTypeDetector::kImage;
  const auto misnamed = std::find_if(files.begin(), files.end(), [&](const std::string& file) {
    return MediaTypeDetector::kindByEnding(file) != kind;
  });
  if (misnamed == files.end()) return true;
  if (kind == MediaTypeDetector::kVideo) {
    LLOG(ERROR) << "init videostitcher failed.Some of the input are not video";
  } else {
    LLOG(ERROR) << "file is not image,file:" << *misnamed;
  }
  return MediaTypeDetector::namesAreOfKind(files, kind);
}

using Size = std::pair<int, int>;

std::string sizeText(const Size& size) { return std::to_string(size.first) + "x" + std::to_string(size.second); }

// A file the job reads, with its group (its place among the parameter file's
// group elements) and lens.
struct Placed {
  std::string file;
  int group = 0;
  int lens = 0;
};

// The files of `read`, in its order, with their places.
std::vector<Placed> placed(const StitchParam& param) {
  const int32_t type = param.input.type;
  const size_t groups = type == InputParam::kImage || type == InputParam::kRaw ? 1 : param.input.groups.size();
  const int lenses = param.input.lensCount;
  std::vector<Placed> out;
  for (size_t g = 0; g < std::min(groups, param.input.groups.size()); ++g) {
    const auto& group = param.input.groups[g];
    if (!group) continue;
    const size_t used = lenses >= 1 ? std::min(group->files.size(), static_cast<size_t>(lenses)) : group->files.size();
    for (size_t lens = 0; lens < used; ++lens) {
      out.push_back({group->files[lens], group->number >= 0 ? group->number : static_cast<int>(g),
                     static_cast<int>(lens)});
    }
  }
  return out;
}

// Image and raw jobs stitch their first group alone: the others are named
// once, so that a host expecting them stitched learns it from the log.
void warnIgnoredGroups(const StitchParam& param) {
  const int32_t type = param.input.type;
  const auto& groups = param.input.groups;
  if ((type != InputParam::kImage && type != InputParam::kRaw) || groups.size() < 2) return;
  std::string names;
  for (size_t g = 1; g < groups.size(); ++g) {
    const int number = groups[g] && groups[g]->number >= 0 ? groups[g]->number : static_cast<int>(g);
    names += (g == 1 ? "" : g + 1 == groups.size() ? " and " : ", ") + std::to_string(number);
  }
  LLOG(WARNING) << (type == InputParam::kRaw ? "a raw" : "an image") << " job stitches its first <imageGroup> only: "
                << (groups.size() > 2 ? "groups " : "group ") << names << (groups.size() > 2 ? " are" : " is")
                << " not read (give each shot a job of its own"
                << (type == InputParam::kRaw ? ")" : ", or use type=\"timelapse\" or \"burst\")");
}

// Whether the job reads this photo whole before any work: the few photos of
// a calibration and of an HDR fusion, which would otherwise fail only once the
// work has started. Time-lapse and burst photos are read by their headers (a
// long series is checked in moments); image and raw jobs read theirs whole
// while preparing, before any work.
bool readWhole(const StitchParam& param, const Placed& photo, size_t firstGroupPlace) {
  if (param.input.type == InputParam::kHdr) return true;
  return param.blend.calibration && static_cast<size_t>(photo.group) == firstGroupPlace;
}

// Photos by their headers: JPEG or PNG (raw: DNG) within the size limits,
// all of one size as shown (after the Exif orientation the decoder applies:
// the size a job stitches at), the few read whole (readWhole) complete.
// Photos refused for one reason are one fault: one ERROR names them all.
// Usable photos get one WARNING per kind of quirk.
bool photosUsable(const StitchParam& param, const std::vector<Placed>& files, const std::string& word) {
  const bool raw = param.input.type == InputParam::kRaw;
  const size_t firstGroup = files.empty() ? 0 : static_cast<size_t>(files.front().group);
  struct Measured {
    const Placed* photo;
    Size shown;
    ImageInfo info;
  };
  std::vector<Measured> sizes;
  std::vector<std::pair<std::string, std::vector<std::string>>> refused;  // reason, files; in order found
  for (const Placed& photo : files) {
    const std::string& file = photo.file;
    std::string error;
    ImageInfo info;
    bool read = false;
    const bool whole = readWhole(param, photo, firstGroup);
    if (raw && whole) {
      vlq::dng::Negative negative;
      read = RawPhotoFile::read(file, negative, error);
      info.width = negative.stage1.cols;
      info.height = negative.stage1.rows;
    } else if (raw) {
      read = RawPhotoFile::measure(file, info.width, info.height, error);
    } else if (whole) {
      read = ImageFile::readComplete(file, info, error);
    } else {
      read = ImageFile::readInfo(file, info, error);
    }
    if (read) {
      sizes.push_back({&photo, {info.shownWidth(), info.shownHeight()}, info});
      continue;
    }
    // The reason without the file's own figures ("truncated JPEG file ..." is
    // one reason; a size is said per file).
    auto same = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == error; });
    if (same == refused.end()) {
      refused.push_back({error, {}});
      same = refused.end() - 1;
    }
    same->second.push_back(file);
  }
  // A type the parameter file gave in a word the job does not know is said
  // with the fault it leads to.
  const std::string& replaced = param.input.typeReplaced;
  const std::string note = replaced.empty() ? "" : " (" + replaced + ")";
  for (size_t i = 0; i < refused.size() && i < kErrorsForUnreadable; ++i) {
    const auto& [reason, which] = refused[i];
    if (which.size() == 1) {
      LLOG(ERROR) << "cannot read " << word << " " << which.front() << ": " << reason << note;
    } else {
      LLOG(ERROR) << "cannot read " << which.size() << " of the job's " << files.size() << " " << word << "s: " << reason
                  << ": " << photo_list::named(which) << note;
    }
  }
  if (refused.size() > kErrorsForUnreadable) {
    LLOG(WARNING) << refused.size() - kErrorsForUnreadable << " more " << word << "s cannot be read either";
  }
  if (!refused.empty()) return false;
  // The job's size is the most common one; on a tie the first photo's (group
  // 0's), so that the odd group out is blamed, not the one the job began with.
  std::map<Size, size_t> counts;
  for (const Measured& m : sizes) ++counts[m.shown];
  if (counts.size() <= 1) {
    PhotoQuirks quirks;
    for (const Measured& m : sizes) quirks.add(m.photo->file, m.info.quirks);
    quirks.warn();
    return true;
  }
  Size common{0, 0};
  size_t best = 0;
  for (const Measured& m : sizes) {
    if (counts[m.shown] > best) {
      best = counts[m.shown];
      common = m.shown;
    }
  }
  const Measured* odd = nullptr;
  size_t others = 0;
  for (const Measured& m : sizes) {
    if (m.shown == common) continue;
    if (!odd) odd = &m;
    else ++others;
  }
  std::string place = "group " + std::to_string(odd->photo->group) + ", lens " + std::to_string(odd->photo->lens);
  if (odd->info.orientation != 1) {
    place += "; stored " + sizeText({odd->info.width, odd->info.height}) + ", Exif orientation " +
             std::to_string(odd->info.orientation);
  }
  std::string notes;
  if (others) notes = std::to_string(others) + " more of another size";
  if (odd->shown == Size{common.second, common.first}) {
    notes += std::string(notes.empty() ? "" : "; ") + "it is turned a quarter against them";
  }
  LLOG(ERROR) << word << " " << odd->photo->file << " is " << sizeText(odd->shown) << " (" << place
              << "), the job's other " << word << "s are "
              << sizeText(common) << (notes.empty() ? "" : " (" + notes + ")")
              << ": the photos of a job must all be of one size";
  return false;
}

}  // namespace

std::vector<std::string> read(const StitchParam& param) {
  const int32_t type = param.input.type;
  const size_t groups = type == InputParam::kImage || type == InputParam::kRaw ? 1 : param.input.groups.size();
  return MediaTypeDetector::usedFiles(param, groups);
}

bool usable(const StitchParam& param, const std::string& paramFile) {
  warnBeyondLensCount(param);
  warnIgnoredGroups(param);
  const std::vector<std::string> files = read(param);
  const std::string word = mediaWord(param);
  if (!filesThere(files, word, paramFile)) return false;
  if (!namesOfKind(param, files)) return false;
  // Clips are looked into by the video checks.
  if (isVideo(param)) return true;
  return photosUsable(param, placed(param), word);
}

}  // namespace input_files
