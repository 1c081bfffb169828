#pragma once
// The rate a video stream's frames come at.
//
// FFmpeg's nominal rate (r_frame_rate) is the lowest rate that places every
// timestamp of the stream's first frames. For a clip shot at a steady rate it
// is that rate, also when the camera dropped frames and kept the others' times
// (the average, avg_frame_rate, is then lower). For a clip whose frames come at
// irregular times it is the time base (15360/1, 90000/1) or another multiple
// of the frame rate: no frame rate at all. Such a clip is taken at its average.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

namespace vlq {

// A nominal rate at or above this is a time base: no camera records that fast.
constexpr double kFrameRateCeiling = 1000;
// A nominal rate more than this many times the average, or less than its
// inverse, is not the rate the frames come at.
constexpr double kNominalToAverageLimit = 2;

struct ClipRate {
  AVRational rate{0, 1};  // 0/1 when the stream gives no usable rate
  // The stream names a nominal rate that is no frame rate: `rate` is the
  // average (or none), and the frames come at irregular times.
  bool variable = false;

  bool known() const { return rate.num > 0 && rate.den > 0; }
  double fps() const { return known() ? av_q2d(rate) : 0.0; }
};

// The nominal rate when it is a plausible frame rate, else the average; a
// rate that is not positive counts as not given.
ClipRate ClipRateOf(AVRational nominal, AVRational average);
inline ClipRate ClipRateOf(const AVStream& stream) { return ClipRateOf(stream.r_frame_rate, stream.avg_frame_rate); }

// What the first packets of a clip tell of its start, as ClipRateOf reads
// them. FFmpeg's start_time is no such fact: for a Matroska or FLV clip of
// fewer than 8 pictures without B-frames it gives the sound's start, or none.
struct ClipStart {
  // Shown times of its first pictures, seconds on its container's clock, in
  // order (those not yet come in decoding order left out); empty when none
  // was read.
  std::vector<double> pictures;
  // Its sound's first time (the best audio stream's first packet not
  // discarded), seconds; NaN when it has none among the packets read.
  double sound = std::numeric_limits<double>::quiet_NaN();
};

// The same, judged by the first frames' times: FFmpeg's nominal rate places
// them only roughly (a lens alternating 20 and 46 ms gets 45 fps, one
// jittered by 5 ms 29.917, one whose clock runs 1 % fast 30 in MP4 and
// 1000/33 in FLV, 7 FLV frames at 30 fps 30000/1001), and a remuxed Matroska
// clip may name its source's average (28.5 for 30 fps lacking frames).
// Steady is a rate whose whole steps hold every time (within the rounding of
// milliseconds): the rate the container states (FLV's metadata, Matroska's
// default duration, MP4's count over length) when it is a camera rate, else
// the nominal one, else the lowest camera rate that does; otherwise the times
// are irregular and the rate is their average, measured alike in every
// container. Reads up to kTimesLookedAt packets from the format's position:
// the caller reads no packets after it. `start`, when given, gets the times
// read.
ClipRate ClipRateOf(AVFormatContext& format, int index, ClipStart* start = nullptr);

// The video packets ClipRateOf(format, index) reads at most.
constexpr int kTimesLookedAt = 48;

// The rate of the video stream of the file at `path`, read with libavformat
// alone (its first frames' times looked at); none when the file does not open
// or holds no video stream.
ClipRate ClipRateOfFile(const std::string& path);

// The one rate the frames of a group of lenses are timed at: the `reference`
// lens's, unless its frames come at irregular times; then the first lens's
// that come at a steady rate; else the reference's average. 0/1 when none is
// known.
AVRational GroupFrameRate(const std::vector<ClipRate>& lenses, size_t reference);

// Whether a clip at `clip` and a rate `fps` are one rate, `tolerance` apart
// at most (relative). An average measured over `frames` frames (0: unknown)
// may be off by about one of them: where the first and last frame of
// irregular times fall moves it by that much.
bool SameFrameRate(const ClipRate& clip, int64_t frames, double fps, double tolerance);

}  // namespace vlq
