#include "llog.h"
#include "model/StitchParam.h"

// Probing a video needs the FFmpeg demuxer of the media library.
void StitchParam::detectVideoInfo() {
  LLOG(ERROR) << "video probe not available in this build: the media library has no demuxer yet";
}
