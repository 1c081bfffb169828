#pragma once
// The clips of a video job before any pipe is built: a lens whose clip cannot
// feed the frame synchronisation would stall the job or end it with an error
// that names only the output, and clips that do not match one another would
// be stitched wrongly or fail late.
#include <string>
#include <vector>

class StitchParam;

namespace video_clips {

// Frame rates closer than this (relative) count as one: 29.97 and 30 fps
// clips are synchronised by their timestamps.
constexpr double kRateTolerance = 0.01;

// Every clip opens, holds a video stream FFmpeg can decode and is a moving
// picture: not a still image, and not a single picture while another lens
// holds more. Logs one ERROR per bad clip, naming it and its lens; false when
// there was any.
bool checkLensClips(const std::vector<std::string>& clips);

// No clip of any group is cut short (its container names data past the end
// of the file: a copy or a recording that did not finish), which the job
// would find only when it reaches the missing part; nor names data past its
// end in an index while the rest of the file is whole (a damaged index). One
// ERROR per such clip, naming it once with every group and lens it is named
// for; false when there was any.
bool wholeClips(const StitchParam& param);

// Every group's clips (the first lensCount) pass checkLensClips.
bool movingPictures(const StitchParam& param);

// Every group's clips are of one size and frame rate, and of the first
// group's frame rate (a group of another size is scaled to the offset's size
// like any); false after an ERROR naming the lens or group. Clips are
// compared by the rate their first frames' times lie on (vlq::ClipRateOf), a
// clip whose frames come at irregular times by their average, with one
// WARNING naming it and that rate. Each lens's times are judged against the
// group's clock, alike in every container: one whose times drift more than
// half a frame from it over the clip gets one WARNING naming the drift; one
// whose times are whole steps of it with some missing (a camera that dropped
// frames) one naming how many it lacks. A lens that ends before the others
// gives one WARNING naming it, its length and where the group's video ends;
// the lenses that begin a frame or more late, one naming each with its
// lateness.
bool clipsMatch(const StitchParam& param);

// Clips holding several video streams (a camera's proxy beside the picture)
// are read from one, by one rule (vlq::BestVideoStream) everywhere: one
// WARNING names the clips, the stream read and its size, and the others.
void noteVideoStreams(const StitchParam& param);

}  // namespace video_clips
