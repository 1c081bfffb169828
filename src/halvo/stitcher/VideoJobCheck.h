#pragma once
// What a video job needs from its files, checked before the first group is
// stitched, so that a job that cannot finish fails in a moment with the
// reason instead of after hours of stitching (and leaves nothing behind).

class StitchParam;

namespace VideoJobCheck {

// The destination: its folder exists and is writable, it is not a folder,
// its name tells FFmpeg a container format that can hold the video element's
// codec, and it is none of the clips.
// At most PartialFile::kMaxRegistered - 1 groups (more: that ERROR alone).
// Every group's clips: regular files with a video ending that hold a video
// stream, and the clips of all groups of one size and frame rate. Logs one
// ERROR per problem, naming the file; false on any.
bool run(const StitchParam& param);

}  // namespace VideoJobCheck
