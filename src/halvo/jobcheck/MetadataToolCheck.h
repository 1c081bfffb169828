#pragma once
// The exiv2 tool that tags still panoramas with their GPano properties,
// looked for before any work: without it (or with one that cannot run) the
// panoramas are written untagged, which the job says once here rather than
// once per panorama.

class StitchParam;

namespace metadata_tool {

// One WARNING when the job would hand its panoramas to the tool (image,
// stereo, HDR, time-lapse and burst jobs writing a format it tags) and no
// tool that can run is found beside the executable or on PATH; it names
// each one passed over and why. Never refuses the job.
void warnWhenMissing(const StitchParam& param);

}  // namespace metadata_tool
