#include "jobcheck/VideoSettingsCheck.h"

#include <cmath>
#include <iomanip>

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
  return true;
}

}  // namespace video_settings
