#pragma once
#include <cstdint>
#include <memory>
#include <string>

class PartialFile;
class TiXmlElement;

// Where and how the panorama is written.
class OutputParam {
 public:
  static constexpr int32_t kCodecH264 = 28;   // FFmpeg's AV_CODEC_ID_H264
  static constexpr int32_t kCodecHevc = 174;  // FFmpeg's AV_CODEC_ID_HEVC

  // kCodecH264 for "h264", "h.264", "avc", "x264", kCodecHevc for "h265",
  // "h.265", "hevc", "x265", in any case; 0 for any other word.
  static int32_t str2Codec(const std::string& word);

  // Reads the `output` element; false when `dst` is empty or absent.
  bool parseXml(TiXmlElement* element);

  // For a stereo job: one WARNING, naming the size that gives 2:1 eyes, when
  // the eyes (width x height/2 each, one above the other) are not 2:1.
  void warnUnlessTwoToOneEyes(const TiXmlElement* element) const;

  int32_t width = 1920;  // always written by the reader
  int32_t height = 960;  // always written by the reader
  std::string dst;       // a file, or a folder for image sequences
  float fps = 0;         // 0 takes the first video group's frame rate
  // 30000 when the file has no video element; a video element without a
  // bitrate gives 3e7.
  double bitrate = 30000.0;
  int32_t codec = kCodecH264;
  // When `codec` was a word the reader did not know: which, and what it was
  // replaced by, for an ERROR the replacement leads to; "" otherwise.
  std::string codecReplaced;
  // When `width` or `height` is a number followed by other text ("2O48"):
  // the ERROR that refuses the job before work, naming the text and its line;
  // "" otherwise. The side then keeps its default.
  std::string sizeRefused;
  // Not read from the file: the name messages give the output while `dst` is
  // a group's own file of a longer job (the job's dst); empty: `dst`.
  std::string shownDst;
  // Not read from the file: a video job of several groups keeps every
  // group's sound here, raw, for the joins to encode once (JobSound).
  std::shared_ptr<PartialFile> soundSpool;
};
