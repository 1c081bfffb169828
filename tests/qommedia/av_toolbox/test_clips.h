#pragma once
// Small media files made with the ffmpeg tool on first use, in a scratch
// folder of the build tree removed when the test program ends.

#include <string>
#include <vector>

#include "av_toolbox/packet_util.h"

namespace vlq::test {

// Runs the ffmpeg tool with these arguments (no shell); true on exit status 0.
bool RunFFmpegTool(const std::vector<std::string>& args);

// The clip the ffmpeg tool makes from `args` (inputs and settings; the output
// path is added), made once per build folder and shared by every test process
// (the name's ending picks the format). A failed run fails the calling test.
std::string SharedClip(const std::string& name, const std::vector<std::string>& args);

// 2 s of 160x120 30 fps H.264 (key frame every 15 frames, B-frames) with AAC
// audio, in MP4.
const std::string& H264AacMp4();
// 1 s of 160x120 30 fps H.265 in MP4.
const std::string& HevcMp4();
// 1 s of AAC only.
const std::string& AudioOnlyM4a();
// 10 frames of 4:2:2 H.264 in MP4.
const std::string& H264Yuv422Mp4();
// Two H.264 video streams (160x120 and 96x64) in one MP4.
const std::string& TwoVideoMp4();
// H.264 in MPEG-TS: already start-code framed.
const std::string& H264Ts();

// 2 s of 160x120 30 fps H.264, every frame a key frame, no audio.
const std::string& H264IntraMp4();
// As H264AacMp4, fragmented at each key frame with the audio track first, so
// each fragment's audio is read before its video.
const std::string& H264AacFragmentedMp4();
// H264AacMp4 with its media data overwritten by pseudo-random bytes (the
// index stays intact).
const std::string& ScrambledH264Mp4();

// A raw H.264 elementary stream: no extradata, no durations.
const std::string& RawH264();
// Bytes that no demuxer recognises, named like an MP4.
const std::string& GarbageMp4();
// An H.264 MP4 whose avcC record claims a longer SPS than it holds.
const std::string& BrokenAvcCMp4();

// A path in the scratch folder for a file a test writes.
std::string ScratchPath(const std::string& name);

// Every packet as libavformat reads it, no conversion.
struct RawPacket {
  int stream_index;
  std::vector<uint8_t> data;
};
std::vector<RawPacket> ReadRawPackets(const std::string& path);

bool HasStartCode(const uint8_t* data, int size);

// Collects what the log writes to standard output while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Stops capturing (once) and returns the text.
  const std::string& Text();
  int Count(const std::string& needle);

 private:
  bool capturing_ = true;
  std::string text_;
};

}  // namespace vlq::test
