#pragma once
// Process-wide FFmpeg start-up, the bridge from FFmpeg's log into ours, and
// error codes as text.

#include <cstdarg>
#include <string>

namespace vlq {

// Once per process (later calls return at once): network start-up and the log
// bridge. Call before the first demuxing.
void InitFFmpeg();

// av_log callback: FFmpeg warnings become WARNING lines and errors ERROR lines,
// each starting "FFmpeg Log:"; anything chattier is dropped.
void FFmpegLogCallback(void* ctx, int level, const char* fmt, va_list args);

// av_strerror text of an FFmpeg result code (at most 63 characters).
std::string FFmpegErrorToString(int code);

// Throws std::bad_alloc for AVERROR(ENOMEM): memory that ran out is thrown
// like any allocation, so that the job reports it once, not as a broken file.
void ThrowIfMemoryRanOut(int code);

}  // namespace vlq
