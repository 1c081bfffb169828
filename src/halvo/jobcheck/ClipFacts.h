#pragma once
// What the demuxer tells of a lens clip before any work: size, length, rate
// and the times of its pictures, read without decoding.
#include <cstdint>
#include <string>
#include <vector>

#include "av_toolbox/clip_rate.h"
#include "model/VideoProbeRules.h"

class VideoFileGroup;

namespace clip_facts {

struct Clip {
  std::string path;
  bool read = false;    // a regular file with a video stream
  int width = 0;
  int height = 0;
  double seconds = -1;  // -1 when the file gives no length; to the millisecond, as shown
  double exact = -1;    // the same length unrounded, to compare times with
  vlq::ClipRate rate;   // its frames' rate: the nominal one, or the average of irregular times
  double fps = 0;       // the same in frames a second; 0 when the file gives none
  int64_t frames = 0;   // pictures the container says it holds; 0 when unknown
  // Its first shown picture, seconds on its container's clock, read from its
  // packets (FFmpeg's start time of a short Matroska or FLV clip may be its
  // sound's).
  double first = 0;
  vlq::ClipStart start;  // its first packets' times (vlq::ClipRateOf)
  // How long its pictures last from the first: the video stream's length, or
  // where a container gives none (Matroska, FLV) see countPictures; -1 unknown.
  double pictureEnd = -1;
  // Its pictures' times, seconds on its container's clock, in order; see
  // pictureTimes.
  std::vector<double> times;
};

// A clip that cannot be opened comes back with `read` false; the checks of
// the files themselves say why.
Clip read(const std::string& path);

// The group's clips the job reads (the first lensCount).
std::vector<Clip> readGroup(const VideoFileGroup& group, int lensCount);

// For a container that states neither the count nor the length of its
// pictures (Matroska, FLV; the length it gives may be the sound's): counts
// them and ends them one frame after the last, reading every packet's header
// once (no decoding). Clips that state both are left as they are.
void countPictures(Clip& clip);

// Reads the times of every picture of the clip: from an MP4 or QuickTime
// index (decoding times, which follow the shown ones a few frames behind),
// else from every packet's header (no decoding).
void pictureTimes(Clip& clip);

// For a clip of irregular times: its rate becomes the average of all its
// pictures' times (pictureTimes), not of its first ones alone.
void averageRate(Clip& clip);

// Where each clip's pictures lie on the group's clock at `fps`
// (video_probe::placeLenses), one place per clip.
std::vector<video_probe::LensPlace> placeClips(const std::vector<Clip>& clips, double fps);

// The shortest clip that gives a length; null when none does.
const Clip* shortest(const std::vector<Clip>& clips);

// The time of the clip's last picture, counted from its first shown picture;
// -1 when it cannot be read. Reads from the last key frame on.
double lastPictureSeconds(const std::string& path);

// What a trim takes of one clip, as the stitcher's trimmed source shows it:
// the pictures from `startMs` (after the clip's first shown picture) up to,
// not including, `endMs` or the clip's end.
struct TrimWindow {
  bool readable = false;  // the clip opened and gave picture times
  bool holdsPicture = false;
  double before = -1;     // seconds of the last picture before the window; -1 none
  double after = -1;      // seconds of the first picture at or after its start; -1 none
};
TrimWindow trimWindow(const std::string& path, int64_t startMs, int64_t endMs);

// Whether a clip's data runs past the end of its file, read from headers
// only: the top-level boxes of an MP4 or QuickTime file, the segment of a
// Matroska file, the last tag of an FLV file, and the positions of every
// packet the container's index names.
struct DataEnd {
  // A copy or a recording cut short; else, with `why`, a file whose own
  // structure is whole while its index names data beyond it (damaged).
  bool cut = false;
  std::string why;  // what says so ("its mdat box runs to byte ..."); "" when all is there
};
DataEnd dataEnd(const std::string& path);

}  // namespace clip_facts
