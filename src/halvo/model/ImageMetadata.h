#pragma once
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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
  // Runs the exiv2 tool (toolPath()) on the file, within toolSeconds() of its
  // size. `ran` tells whether the tool was started (and so may have touched
  // the file). Without a tool the file is left as it is: the job warned before
  // its work. False when the file must be written again (see below).
  bool writeSphericalMetadata(bool& ran);
  // The same with an explicit tool and time limit (none when 0); reports a
  // failed run. A tool that cannot start for want of memory throws
  // std::bad_alloc. False when the tool was ended from outside, failed once
  // it ran, or did not finish in time (its group is killed then): the file
  // may be half rewritten and must be written again (its ERROR says so).
  bool writeSphericalMetadataWith(const std::string& toolPath, double seconds = 0);
  bool writeSphericalMetadataWith(const std::string& toolPath, double seconds, bool& ran);

  // The GPano properties the tool is asked to add, keys and values in order.
  std::vector<std::pair<std::string, std::string>> sphericalTags() const;
  // The argument list handed to the tool, the file path last.
  std::vector<std::string> exiv2Arguments() const;
  // The exiv2 tool: beside the executable's real path (the process's own
  // executable link, or the command-line path made absolute when that link
  // cannot be read), else the first in PATH's absolute folders; empty when
  // there is none. One that exec(2) would refuse (runnable::canStart) is
  // passed over as a missing one is, and added to `passedOver` with why.
  static std::string exiv2ToolPath(std::vector<std::string>* passedOver = nullptr);
  // How long the tool may take for a file of `bytes`: a few seconds, and one
  // more for every 4 MiB it reads and writes again.
  static double toolSeconds(uintmax_t bytes);
  // Tests only: the tool path (empty: none) and base seconds used instead
  // of the ones above; a tool that cannot run is passed over all the same.
  static void substituteTool(const std::string& path, double baseSeconds);
  static void useFoundTool();
  // Whether a still written to `dst` is given to the tool (by its ending).
  static bool tagsFormat(const std::string& dst);

 private:
  std::string path;
  std::string shownPath;
  Exiv2::Image::AutoPtr image;
  bool opened = false;
};

// Splits at every separator; a trailing separator adds no empty last piece.
void Split(const std::string& text, char separator, std::vector<std::string>& pieces);
