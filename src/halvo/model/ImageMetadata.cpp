#include "model/ImageMetadata.h"

#include <boost/filesystem.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include "StitcherApplication.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "utils/HelperProcess.h"
#include "utils/Runnable.h"
#include "utils/StillFormats.h"

// Exiv2's XMP parser must be initialised once before several threads use it,
// with a lock for the namespaces a packet registers: a sequence's reader
// thread reads its photos' metadata while its writer checks a panorama's XMP.
void ImageMetadata::initialize() {
  static std::once_flag once;
  static std::recursive_mutex namespaces;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize(
        [](void* lock, bool take) {
          auto* mutex = static_cast<std::recursive_mutex*>(lock);
          take ? mutex->lock() : mutex->unlock();
        },
        &namespaces);
  });
}

void Split(const std::string& text, char separator, std::vector<std::string>& pieces) {
  const size_t length = text.size();
  if (length == 0) return;
  size_t start = 0;
  size_t found = text.find(separator, start);
  while (found != std::string::npos) {
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
    if (start == length) return;
    found = text.find(separator, start);
  }
  pieces.push_back(text.substr(start));
}

ImageMetadata::ImageMetadata(const std::string& path) : path(path) {
  initialize();
  try {
    image = Exiv2::ImageFactory::open(path, true);
    image->readMetadata();
    opened = true;
  } catch (Exiv2::AnyError& e) {
    printf("open file failed:%s\n", e.what());
    image.reset();
    opened = false;
  }
}

std::shared_ptr<vlq::halvo::GyroData> ImageMetadata::readGyro(std::string* problem) {
  if (!opened) return nullptr;
  Exiv2::ExifData& exif = image->exifData();
  if (exif.empty()) {
    if (!problem) printf("No Exif data found in the file");
    return nullptr;
  }
  auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
  if (it == exif.end()) return nullptr;

  // The comment's own text; the value's plain string form would carry the
  // "charset=..." prefix in front of the numbers.
  std::string text;
  if (auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&it->value())) {
    text = comment->comment();
  } else {
    text = it->value().toString();
  }

  std::vector<std::string> words;
  Split(text, ' ', words);
  std::vector<double> numbers;
  for (const auto& word : words) {
    try {
      numbers.push_back(static_cast<double>(std::stof(word)));
    } catch (std::exception& e) {
      if (!problem) LLOG(ERROR) << "exception when read gyro data" << e.what();
    }
  }
  if (numbers.size() < 6) {
    if (problem && text.find_first_not_of(" \t\r\n", 0) != std::string::npos) {
      *problem = "its Exif user comment \"" + text.substr(0, 80) + "\" does not hold six numbers";
    }
    return nullptr;
  }
  auto reading = std::make_shared<vlq::halvo::GyroData>();
  reading->gx = numbers[0];
  reading->gy = numbers[1];
  reading->gz = numbers[2];
  reading->ax = numbers[3];
  reading->ay = numbers[4];
  reading->az = numbers[5];
  return reading;
}

std::vector<std::pair<std::string, std::string>> ImageMetadata::sphericalTags() const {
  const std::string width = std::to_string(opened ? image->pixelWidth() : 0);
  const std::string height = std::to_string(opened ? image->pixelHeight() : 0);
  return {{"Xmp.GPano.ProjectionType", "equirectangular"},
          {"Xmp.GPano.CroppedAreaImageWidthPixels", width},
          {"Xmp.GPano.CroppedAreaImageHeightPixels", height},
          {"Xmp.GPano.FullPanoWidthPixels", width},
          {"Xmp.GPano.FullPanoHeightPixels", height},
          {"Xmp.GPano.CroppedAreaLeftPixels", "0"},
          {"Xmp.GPano.CroppedAreaTopPixels", "0"},
          {"Xmp.GPano.InitialViewVerticalFOVDegrees", "95"},
          {"Xmp.GPano.CaptureSoftware", "VelquorHalvo"},
          {"Xmp.GPano.StitchingSoftware", "VelquorStitcher"}};
}

std::vector<std::string> ImageMetadata::exiv2Arguments() const {
  std::vector<std::string> arguments;
  for (const auto& [key, value] : sphericalTags()) {
    arguments.push_back("-M");
    arguments.push_back("add " + key + " " + value);
  }
  // The tool reads any word starting with "-" as an option, file names included.
  arguments.push_back(!path.empty() && path[0] == '-' ? "./" + path : path);
  return arguments;
}

namespace {

// A candidate exec(2) would refuse is passed over like a missing one, and
// noted for the job's WARNING.
bool usableTool(const boost::filesystem::path& file, std::vector<std::string>* passedOver) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return false;
  std::string why;
  if (runnable::canStart(file.string(), why)) return true;
  if (passedOver != nullptr) passedOver->push_back(file.string() + " cannot run: " + why);
  return false;
}

// The tool and base time that tests put in place of the ones found.
struct Substitute {
  std::mutex lock;
  bool set = false;
  std::string path;
  double baseSeconds = 0;
} substitute;

constexpr double kToolBaseSeconds = 5;
constexpr double kToolBytesPerSecond = 4.0 * (1 << 20);

}  // namespace

void ImageMetadata::substituteTool(const std::string& path, double baseSeconds) {
  std::lock_guard<std::mutex> hold(substitute.lock);
  substitute.set = true;
  substitute.path = path;
  substitute.baseSeconds = baseSeconds;
}

void ImageMetadata::useFoundTool() {
  std::lock_guard<std::mutex> hold(substitute.lock);
  substitute.set = false;
}

double ImageMetadata::toolSeconds(uintmax_t bytes) {
  double base = kToolBaseSeconds;
  {
    std::lock_guard<std::mutex> hold(substitute.lock);
    if (substitute.set) base = substitute.baseSeconds;
  }
  return base + static_cast<double>(bytes) / kToolBytesPerSecond;
}

std::string ImageMetadata::exiv2ToolPath(std::vector<std::string>* passedOver) {
  {
    std::lock_guard<std::mutex> hold(substitute.lock);
    if (substitute.set) {
      return substitute.path.empty() || usableTool(substitute.path, passedOver) ? substitute.path : "";
    }
  }
  namespace fs = boost::filesystem;
  boost::system::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) {
    executable = fs::absolute(StitcherApplication::getInstance().executablePath, fs::initial_path());
  }
  const fs::path beside = executable.parent_path() / "exiv2";
  if (usableTool(beside, passedOver)) return beside.string();
  // PATH's empty or relative entries would name the current folder: only
  // absolute folders are searched.
  const char* path = std::getenv("PATH");
  std::vector<std::string> folders;
  if (path != nullptr) Split(path, ':', folders);
  for (const std::string& folder : folders) {
    if (folder.empty() || folder[0] != '/') continue;
    const fs::path candidate = fs::path(folder) / "exiv2";
    if (usableTool(candidate, passedOver)) return candidate.string();
  }
  return "";
}

bool ImageMetadata::tagsFormat(const std::string& dst) {
  return still_formats::givenToTool(still_formats::formatOf(dst));
}

bool ImageMetadata::writeSphericalMetadata(bool& ran) {
  ran = false;
  if (!opened) return true;
  const std::string tool = exiv2ToolPath();
  if (tool.empty()) {
    LLOG(INFO) << "no exiv2 tool: " << (shownPath.empty() ? path : shownPath) << " has no spherical metadata";
    return true;
  }
  struct stat info;
  const uintmax_t bytes = stat(path.c_str(), &info) == 0 ? static_cast<uintmax_t>(info.st_size) : 0;
  return writeSphericalMetadataWith(tool, toolSeconds(bytes), ran);
}

bool ImageMetadata::writeSphericalMetadataWith(const std::string& toolPath, double seconds) {
  bool ran = false;
  return writeSphericalMetadataWith(toolPath, seconds, ran);
}

bool ImageMetadata::writeSphericalMetadataWith(const std::string& toolPath, double seconds, bool& ran) {
  ran = false;
  if (!opened) return true;
  LLOG(INFO) << "exiv2 path:" << boost::filesystem::path(toolPath);
  const std::string& shown = shownPath.empty() ? path : shownPath;
  // An argument vector, never a shell: the path is data. A signal that ends
  // the job stops the tool before the file is removed.
  std::string error;
  const int status = runGuardedProcess(toolPath, exiv2Arguments(), error, seconds);
  ran = status != -1;
  // A tool that could not start for want of memory (no fork, or its loader
  // unable to map a library under the job's limit: status 127) is the job's
  // memory, not this file's; so is one the kernel killed for memory.
  if ((status < 0 || status == 127) && vlq::MemoryNearlyFull()) throw std::bad_alloc();
  if (status == kEndedAbnormally || status == kTimedOut) {
    // It may have stopped half way through rewriting the file.
    LLOG(ERROR) << "call exiv2 error: " << error << "; " << shown << " is written again without spherical metadata";
    return false;
  }
  if (status < 0) {
    LLOG(ERROR) << "call exiv2 error: " << error << "; " << shown << " has no spherical metadata";
    return true;
  }
  if (status != 0) {
    // A tool that failed may have failed half way through its rewrite (a
    // full disk, a file-size limit): the file is not trusted either.
    LLOG(ERROR) << "exiv2 failed with status " << status << ", no spherical metadata in " << shown
                << "; it is written again without it";
    return false;
  }
  return true;
}
