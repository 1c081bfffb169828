#pragma once
// Checks the clips of one video group before its pipe is built: a lens whose
// clip cannot feed the frame synchronisation would otherwise stall the job or
// end it with an error that names only the output.
#include <string>
#include <vector>

namespace video_probe {

// Every clip opens, holds a video stream FFmpeg can decode and is a moving
// picture: not a still image, and not a single picture while another lens
// holds more. Logs one ERROR per bad clip, naming it and its lens; false when
// there was any.
bool checkLensClips(const std::vector<std::string>& clips);

}  // namespace video_probe
