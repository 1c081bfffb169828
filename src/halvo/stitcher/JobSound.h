#pragma once
// The sound a video job writes: lens 0's sound of every group, decoded and
// encoded once to AAC in one format, the first group's that has sound (the
// rate and channels the encoder takes nearest it). A group whose lens 0 has
// no sound, or sound no decoder here reads, gets silence of its length.

#include <vector>

#include "av_toolbox/sound_track.h"

class StitchParam;

namespace job_sound {

struct Plan {
  // Not valid: the job writes no sound (no group has any, or the container
  // takes no AAC).
  vlq::SoundFormat format;
  // Per group: its lens 0's sound is decoded (else silence stands in).
  std::vector<bool> decoded;
};

// Reads lens 0's stream headers of every group. With `say`, one WARNING for
// each clip whose sound is left out and for a container that takes no sound.
Plan plan(const StitchParam& param, bool say);

}  // namespace job_sound
