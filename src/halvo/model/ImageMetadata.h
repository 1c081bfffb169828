#pragma once
#include <exiv2/exiv2.hpp>

#include <memory>
#include <string>
#include <vector>

#include "model/GyroData.h"

// Reads the camera's gyro reading from a photo's Exif user comment, and marks
// a finished JPEG panorama as equirectangular with GPano XMP properties.
class ImageMetadata {
 public:
  explicit ImageMetadata(const std::string& path);
  // The file the messages name, when `path` is a temporary file that becomes
  // it (the panorama's destination).
  void nameInMessages(const std::string& shown) { shownPath = shown; }

  // Readies Exiv2 once per process (later calls return at once). Done early
  // by the job: should memory run out during it later, on a writer thread,
  // the XMP toolkit throws its own type, which says nothing of memory.
  static void initialize();

  // The first six numbers of the user comment (gx gy gz ax ay az), or empty.
  // With `problem`, a comment that holds text but not six numbers is
  // described there instead of logged word by word (and a photo without Exif
  // data is not reported on standard output); a photo without a comment (or
  // with a blank one) leaves it empty.
  std::shared_ptr<vlq::halvo::GyroData> readGyro(std::string* problem = nullptr);
  // Runs the exiv2 tool found beside the running executable.
  bool writeSphericalMetadata();
  // The same with an explicit tool; reports a missing tool or a failed run.
  // A tool that cannot start for want of memory throws std::bad_alloc.
  // False when the tool was ended from outside or failed once it ran: the
  // file may be half rewritten and must be written again (its ERROR says so).
  bool writeSphericalMetadataWith(const std::string& toolPath);

  // The argument list handed to the tool, the file path last.
  std::vector<std::string> exiv2Arguments() const;
  // exiv2 beside the executable's real path (the process's own executable link,
  // or the command-line path made absolute when that link cannot be read).
  static std::string exiv2ToolPath();

 private:
  std::string path;
  std::string shownPath;
  Exiv2::Image::AutoPtr image;
  bool opened = false;
};

// Splits at every separator; a trailing separator adds no empty last piece.
void Split(const std::string& text, char separator, std::vector<std::string>& pieces);
