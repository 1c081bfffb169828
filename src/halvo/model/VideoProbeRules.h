#pragma once
// How the facts of a group's first video settle the group's trim range and
// frame rate, and the job's capture time and output frame rate.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

class StitchParam;
class VideoFileGroup;

namespace video_probe {

// What the demuxer tells about the video stream of one file.
struct StreamFacts {
  int32_t width = 0;
  int32_t height = 0;
  int64_t durationMs = -1;  // -1 when the file gives none
  int avgRateNum = 0;       // average frame rate
  int avgRateDen = 0;
  int realRateNum = 0;      // the stream's real (base) frame rate
  int realRateDen = 0;
};

// The average rate as an exact quotient (30000/1001 is 29.97). A rate without
// a positive numerator and denominator is no rate: the real rate is used, or
// else 30, with a WARNING naming `path`.
float frameRate(const StreamFacts& facts, const std::string& path);

// Size, trim clamp (an end of 0 becomes the duration) and frame rate of one group.
void applyToGroup(VideoFileGroup& group, const StreamFacts& facts, const std::string& path);

// From the first group's file: the capture time is held inside the file and an
// output frame rate of 0 takes the group's rate.
void applyToJob(StitchParam& param, const StreamFacts& facts, float groupFps);

// A lens whose first picture comes after the others' (times as the clips'
// containers give them: a camera that starts a lens late keeps them). The
// group's video starts where every lens has begun, as it ends where the first
// lens ends: the others' frames before have nothing to be stitched with.
struct LateStart {
  size_t lens = 0;       // the lens whose first picture comes last
  double after = 0;      // seconds after the earliest first picture
  int64_t frames = 0;    // the earliest lens's frames before it at the group's rate; 0: not late
  double keepFrom = 0;   // seconds after the earliest first picture: frames before it are left out
  // Every lens a frame or more late, in lens order, with its whole frames.
  std::vector<std::pair<size_t, int64_t>> late;
};
// `firsts`: each lens's first shown picture, seconds on its container's clock.
// Less than a frame (and the rounding of milliseconds) apart is in step: the
// frame sync matches such frames.
LateStart lateStart(const std::vector<double>& firsts, double fps);

// How a lens's picture times run against the group's clock at `fps`: each
// picture is placed on the clock's frame times by the line its times follow
// (so jitter of up to about half a frame places it right, and a gap of whole
// steps leaves frame times empty), and that line's pace is compared with the
// clock's.
struct LensTimes {
  int64_t pictures = 0;  // times looked at
  int64_t slots = 0;     // frame times from its first picture to its last at its own pace
  // Every picture on the clock's frame times from the first, within the
  // rounding of milliseconds: frame times it lacks are whole steps.
  bool wholeSteps = false;
  double pace = 0;   // frames a second its times run at
  // Frames the line its times follow has moved from the clock by its last
  // picture: negative when its clock runs fast. Jitter moves it little.
  double drift = 0;
  // Where that line has its first picture's frame: the lens's own clock,
  // which jitter on the first picture does not move (seconds, as `times`).
  double line = 0;
  // Frames the last picture itself lies from the clock's time for it
  // (negative: ahead), given where the first lies (`firstOffset`).
  double lastOffset = 0;
};
// `times`: seconds in order of showing, any origin. `firstOffset`: seconds
// the first picture lies after the clock's time for it.
LensTimes lensTimes(const std::vector<double>& times, double fps, double firstOffset = 0);

// What places a lens's pictures on the group's clock: the times of its first
// pictures (vlq::ClipStart, read from its packets), whether they lie on a
// rate's steps, and when its sound starts.
struct LensClock {
  std::vector<double> pictures;  // seconds on its container's clock, in order
  bool steady = true;            // not vlq::ClipRate::variable
  double sound = std::numeric_limits<double>::quiet_NaN();  // its sound's first time; NaN: none
};
struct LensPlace {
  double origin = 0;   // the time on its container's clock that is the group's 0
  double first = 0;    // its first picture on the group's clock
  int64_t frames = 0;  // whole frames its clock starts after the group's
};
// The clips' times are their containers' own, on one clock: a camera that
// starts a lens late keeps them, and such a lens starts whole frames late.
// Less than a frame is the writer's, not the camera's: a lens whose sound
// starts before its pictures had them moved by the sound's priming (~21 ms
// for AAC in Matroska and FLV), and a lens of steady times a part of a frame
// off the others' is counted from its own first picture (its whole frames
// late kept). Either lens is placed by its own clock, the line all its first
// pictures follow (its first picture, when steady): jitter on one picture
// moves nothing. A lens of irregular times keeps its times as they are:
// nothing says what in them would be the writer's (frames 20 and 46 ms apart
// in turn, or jittered ones, are nearest the clock where they are). The
// group's 0 is the earliest lens's start. `fps`: the group's rate.
std::vector<LensPlace> placeLenses(const std::vector<LensClock>& lenses, double fps);

// A drift over the clip beyond this many frames is told of.
constexpr double kToldDrift = 0.5;

// The whole frames at `fps` a first picture at `first` comes after one at
// `earliest`: less than a frame (and the rounding of milliseconds) is none.
int64_t framesLate(double first, double earliest, double fps);

}  // namespace video_probe
