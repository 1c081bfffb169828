#pragma once
// The encoder settings of a video job, checked before any work: a value the
// encoder cannot take is refused with an ERROR naming the attribute, instead
// of failing later with an error that blames an input clip.

class StitchParam;

namespace video_settings {

// libx264 and libx265 count the rate in kbit/s: below 1000 bit/s they are
// left without one and refuse to open; the encoder takes an int.
constexpr double kMinBitrate = 1000.0;
constexpr double kMaxBitrate = 2e9;

// False after one ERROR when a value of the output's video element or the
// preference's encode element cannot be used. A negative thread count, which
// the codecs would take as one thread, becomes the default with a WARNING.
bool usable(StitchParam& param);

}  // namespace video_settings
