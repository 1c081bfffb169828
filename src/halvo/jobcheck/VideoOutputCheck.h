#pragma once
// The output of a video job before any work: a job that could never write its
// video fails in a moment with the reason, instead of after the first group's
// frames are decoded (or with an error that blames a lens clip).

class StitchParam;

namespace video_output {

// At most PartialFile::kMaxRegistered - 2 groups (each group's file is kept
// until the join, beside the groups' sound); the destination's folder exists and is writable and it is
// not a folder; its ending tells FFmpeg a container that can hold the video
// element's codec; the encoder of that codec takes the output size (H.264 and
// H.265 in 4:2:0 need an even width and height, libx264 at most 16384 per
// side, libx265 at least 16). One ERROR naming the value and the rule per
// fault; false on any. A container without the 360-degree marks gets a
// WARNING.
bool usable(const StitchParam& param);

}  // namespace video_output
