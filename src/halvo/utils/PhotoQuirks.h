#pragma once
// The WARNINGs for photos stitched as decoded although the decoder warned of
// something in them that leaves every pixel whole (ImageQuirk): one per kind
// of quirk, naming every photo that shows it. A photo is named once per job
// for each kind, however often it is read (the check before the work, then
// the stitcher).
#include <string>
#include <vector>

#include "utils/ImageInfo.h"

class PhotoQuirks {
 public:
  void add(const std::string& photo, const std::vector<ImageQuirk>& quirks);

  // One WARNING per kind among the photos added since the last call, naming
  // those not named for it before in the job; then forgets them.
  void warn();

 private:
  struct Kind {
    std::string kind;
    std::string message;  // libjpeg's words for the first photo
    std::vector<std::string> photos;
  };
  std::vector<Kind> kinds;
};
