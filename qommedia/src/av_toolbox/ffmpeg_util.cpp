/*
 * Starts FFmpeg's network layer once, routes its log into the program's own, and turns its error
 * codes into text or an out-of-memory exception.
 */
#include "av_toolbox/ffmpeg_util.h"

#include <cstdio>
#include <mutex>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "llog.h"

namespace vlq {

void InitFFmpeg() {
  static std::once_flag init_once;
  std::call_once(init_once, [] {
    LLOG(INFO) << "ffmpeg init";
    // Codecs and formats register themselves since FFmpeg 4; only the
    // network layer still needs starting.
    avformat_network_init();
    av_log_set_callback(FFmpegLogCallback);
  });
}

void FFmpegLogCallback(void* /*ctx*/, int level, const char* fmt, va_list args) {
  // FFmpeg's levels grow as severity falls, so this drops info and debug lines; fatal and panic
  // are logged as errors.
  if (level > AV_LOG_WARNING) return;
  const int32_t our_level = level == AV_LOG_WARNING ? LLOG_LEVEL_WARNING : LLOG_LEVEL_ERROR;

  char text[1024];
  // Longer messages are cut to 1023 characters and stay terminated.
  vsnprintf(text, sizeof(text), fmt, args);

  if (our_level == LLOG_LEVEL_WARNING) {
    LLOG(WARNING) << "FFmpeg Log:" << text;
  } else {
    LLOG(ERROR) << "FFmpeg Log:" << text;
  }
}

std::string FFmpegErrorToString(int code) {
  char text[64] = {0};
  av_strerror(code, text, sizeof(text));
  return std::string(text);
}

void ThrowIfMemoryRanOut(int code) {
  if (code == AVERROR(ENOMEM)) throw std::bad_alloc();
}

}  // namespace vlq
