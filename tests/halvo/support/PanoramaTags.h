// What the suites that write panoramas look for afterwards: the GPano tags the
// metadata tool adds, and whether a helper process is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include <exiv2/exiv2.hpp>

#include "model/ImageMetadata.h"
#include "support/TestSupport.h"

namespace halvo_test {

// True when the file holds the equirectangular projection tag the tool writes.
inline bool hasPanoramaTags(const std::string& path) {
  ImageMetadata::initialize();
  try {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    const auto& xmp = image->xmpData();
    const auto found = xmp.findKey(Exiv2::XmpKey("Xmp.GPano.ProjectionType"));
    return found != xmp.end() && found->toString() == "equirectangular";
  } catch (const Exiv2::AnyError&) {
    return false;
  }
}

// Gone, or ended and waiting to be reaped by whoever inherited it.
inline bool processGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace halvo_test
