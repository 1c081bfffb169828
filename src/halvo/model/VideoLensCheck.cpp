/*
 * Checks that each lens's clip can be opened and decoded as video, and that still and moving clips
 * are not mixed. Each clip is first reduced to a count of 0, 1 or 2 pictures, and the counts are
 * then compared across lenses. A bad clip does not stop the check, so one run logs the problems of
 * all lenses.
 */
#include "model/VideoLensCheck.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_toolbox/demuxer.h"
#include "av_toolbox/ffmpeg_util.h"
#include "llog.h"

namespace {

// How many pictures a clip is found to hold: 0 when it is unusable (logged),
// 1 for a single picture, 2 for two or more.
int countPictures(const std::string& clip, size_t lens) {
  vlq::Demuxer demuxer(clip);
  const int opened = demuxer.Open(nullptr);
  const std::string which = "lens " + std::to_string(lens) + " clip " + clip;
  if (opened != 0) {
    LLOG(ERROR) << which << " cannot be opened: " << vlq::FFmpegErrorToString(opened);
    return 0;
  }
  const AVStream* stream = demuxer.video_stream();
  if (!stream) {
    LLOG(ERROR) << which << " holds no video stream";
    return 0;
  }
  if (!avcodec_find_decoder(stream->codecpar->codec_id)) {
    LLOG(ERROR) << which << " holds video no decoder here can read ("
                << avcodec_get_name(stream->codecpar->codec_id) << ")";
    return 0;
  }
  // Image formats (a photo renamed .mp4) and cover art are stills.
  const char* format = demuxer.fmt_ctx()->iformat->name;
  // Matches names that end in "_pipe": "png_pipe" has 8 characters and is compared from the fourth
  // on. The length test keeps the pointer from landing before the start of a shorter name.
  const size_t length = std::strlen(format);
  const bool imageFormat = std::strcmp(format, "image2") == 0 ||
                           (length > 5 && std::strcmp(format + length - 5, "_pipe") == 0);
  if (imageFormat || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    LLOG(ERROR) << which << " is a still image (" << format << "), not a video";
    return 0;
  }
  int pictures = 0;
  std::shared_ptr<vlq::QOMPacket> packet;
  // Counts packets of the video stream without decoding them, and stops at two, since that already
  // tells a video from a single picture. A read error ends the loop just as the end of the file
  // does.
  while (pictures < 2 && demuxer.ReadNextPacket(packet) == 0) {
    if (packet && packet->stream_index == stream->index) ++pictures;
  }
  if (pictures == 0) LLOG(ERROR) << which << " holds no picture";
  return pictures;
}

}  // namespace

namespace video_probe {

bool checkLensClips(const std::vector<std::string>& clips) {
  std::vector<int> pictures;
  bool ok = true;
  for (size_t lens = 0; lens < clips.size(); ++lens) {
    pictures.push_back(countPictures(clips[lens], lens));
    if (pictures.back() == 0) ok = false;
  }
  // The first clip with two pictures serves as the reference, and the `break` keeps a
  // single-picture lens from being reported once per moving lens. Counts of 1, 2, 2 give one
  // ERROR, for lens 0 against lens 1. When no clip moves, single pictures pass; clips counted 0
  // were logged before.
  for (size_t moving = 0; moving < clips.size(); ++moving) {
    if (pictures[moving] < 2) continue;
    // One picture cannot follow the others' frames.
    for (size_t lens = 0; lens < clips.size(); ++lens) {
      if (pictures[lens] != 1) continue;
      LLOG(ERROR) << "lens " << lens << " clip " << clips[lens] << " holds a single picture while lens "
                  << moving << " holds a video";
      ok = false;
    }
    break;
  }
  return ok;
}

}  // namespace video_probe
