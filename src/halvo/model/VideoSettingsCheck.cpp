#include "model/VideoSettingsCheck.h"

#include <cmath>
#include <cstring>
#include <iomanip>

extern "C" {
#include <libavformat/avformat.h>
}

#include "llog.h"
#include "model/StitchParam.h"

namespace video_settings {

namespace {

// The codecs would quietly run one thread for a negative count.
void checkThreads(const char* element, int32_t& threads, int32_t fallback) {
  if (threads >= 0) return;
  LLOG(WARNING) << element << " threads=\"" << threads << "\" is not used: using the default " << fallback;
  threads = fallback;
}

}  // namespace

bool usable(StitchParam& param) {
  checkThreads("encode", param.preference.encodeThreads, StitchingPreference().encodeThreads);
  checkThreads("decode", param.preference.decodeThreads, StitchingPreference().decodeThreads);
  const double bitrate = param.output.bitrate;
  if (!(bitrate >= kMinBitrate && bitrate <= kMaxBitrate)) {
    // Ten digits: the range's ends and their neighbours print as written.
    LLOG(ERROR) << "output video bitrate=\"" << std::setprecision(10) << bitrate
                << "\" cannot be used: the encoder takes " << kMinBitrate << " to "
                << static_cast<long long>(kMaxBitrate) << " bits per second, file:" << param.output.dst;
    return false;
  }
  // The mux sink marks the panorama in these containers only (QuickTime
  // files are written in the MP4 flavour for that).
  const AVOutputFormat* format = av_guess_format(nullptr, param.output.dst.c_str(), nullptr);
  if (format && std::strcmp(format->name, "mp4") != 0 && std::strcmp(format->name, "mov") != 0 &&
      std::strcmp(format->name, "matroska") != 0) {
    LLOG(WARNING) << "the " << format->name << " container of " << param.output.dst
                  << " cannot carry the 360-degree metadata; players will show a flat video "
                  << "(.mp4, .mov and .mkv carry it)";
  }
  return true;
}

}  // namespace video_settings
