#include "jobcheck/ClipFacts.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "model/SourceFileGroup.h"

namespace clip_facts {

namespace {

using FormatCloser = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>;

// libavformat alone, as the demuxer reads the stream, without the demuxer's
// converter and its log lines. Null, or the format with `index` its best
// video stream.
FormatCloser openVideo(const std::string& path, int& index) {
  FormatCloser closer(nullptr, [](AVFormatContext* f) { avformat_close_input(&f); });
  // Only regular files: a FIFO would block the demuxer. The job's file check
  // names the others.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return closer;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return closer;
  closer.reset(format);
  avformat_find_stream_info(format, nullptr);
  index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) closer.reset();
  return closer;
}

int64_t shownStart(const AVStream& stream) { return stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0; }

}  // namespace

Clip read(const std::string& path) {
  Clip clip;
  clip.path = path;
  int index = -1;
  FormatCloser format = openVideo(path, index);
  if (!format) return clip;
  const AVStream* stream = format->streams[index];
  clip.read = true;
  clip.width = stream->codecpar->width;
  clip.height = stream->codecpar->height;
  // Matroska and FLV streams carry no length of their own: the container's.
  if (stream->duration >= 0) {
    clip.seconds = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000}) / 1000.0;
    clip.exact = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    clip.pictureEnd = clip.exact;
  } else if (format->duration >= 0) {
    clip.seconds = av_rescale_q(format->duration, AV_TIME_BASE_Q, AVRational{1, 1000}) / 1000.0;
    clip.exact = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  // The nominal rate: a camera that dropped a frame keeps its timestamps, and
  // only the average says fewer frames a second. A clip of irregular times
  // has no nominal rate (FFmpeg gives its time base): its average.
  clip.first = static_cast<double>(shownStart(*stream)) * av_q2d(stream->time_base);
  clip.frames = stream->nb_frames;
  // Reads the first packets: the last use of the format.
  clip.rate = vlq::ClipRateOf(*format, index);
  clip.fps = clip.rate.fps();
  return clip;
}

void countPictures(Clip& clip) {
  if (!clip.read || (clip.frames > 0 && clip.pictureEnd >= 0)) return;
  int index = -1;
  FormatCloser format = openVideo(clip.path, index);
  if (!format) return;
  const AVStream* stream = format->streams[index];
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return;
  int64_t count = 0, last = AV_NOPTS_VALUE;
  while (av_read_frame(format.get(), packet) == 0) {
    if (packet->stream_index == index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      ++count;
      if (packet->pts != AV_NOPTS_VALUE) last = last == AV_NOPTS_VALUE ? packet->pts : std::max(last, packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (count == 0 || last == AV_NOPTS_VALUE) return;
  clip.frames = count;
  const double frame = clip.fps > 0 ? 1 / clip.fps : 0;
  clip.pictureEnd = static_cast<double>(last - shownStart(*stream)) * av_q2d(stream->time_base) + frame;
}

std::vector<Clip> readGroup(const VideoFileGroup& group, int lensCount) {
  std::vector<Clip> clips;
  const size_t used = std::min(group.files.size(), static_cast<size_t>(std::max(lensCount, 0)));
  for (size_t i = 0; i < used; ++i) clips.push_back(read(group.files[i]));
  return clips;
}

const Clip* shortest(const std::vector<Clip>& clips) {
  const Clip* found = nullptr;
  for (const Clip& clip : clips) {
    if (clip.read && clip.exact >= 0 && (found == nullptr || clip.exact < found->exact)) found = &clip;
  }
  return found;
}

double lastPictureSeconds(const std::string& path) {
  int index = -1;
  FormatCloser format = openVideo(path, index);
  if (!format) return -1;
  const AVStream* stream = format->streams[index];
  const int64_t first = shownStart(*stream);
  if (stream->duration > 0) av_seek_frame(format.get(), index, first + stream->duration, AVSEEK_FLAG_BACKWARD);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return -1;
  int64_t last = AV_NOPTS_VALUE;
  while (av_read_frame(format.get(), packet) == 0) {
    // Pictures an edit list hides are not the clip's.
    if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      last = last == AV_NOPTS_VALUE ? packet->pts : std::max(last, packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (last == AV_NOPTS_VALUE) return -1;
  return static_cast<double>(last - first) * av_q2d(stream->time_base);
}

TrimWindow trimWindow(const std::string& path, int64_t startMs, int64_t endMs) {
  TrimWindow window;
  int index = -1;
  FormatCloser format = openVideo(path, index);
  if (!format) return window;
  const AVStream* stream = format->streams[index];
  const AVRational ms{1, 1000}, us{1, 1000000};
  // As the trimmed source counts: its length is the longer stream's, and the
  // pictures shown run from the start for that length less the start.
  int64_t fileMs = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* any = format->streams[i];
    const AVMediaType type = any->codecpar->codec_type;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && any->duration >= 0) {
      fileMs = std::max(fileMs, av_rescale_q(any->duration, any->time_base, ms));
    }
  }
  const int64_t lengthMs = (fileMs < 0 ? endMs : std::min(fileMs, endMs)) - startMs;
  const int64_t shownUs = av_rescale_q(shownStart(*stream), stream->time_base, us);
  const int64_t from = av_rescale_q(shownUs + startMs * 1000, us, stream->time_base);
  const int64_t until = from + av_rescale_q(std::max<int64_t>(lengthMs, 0), ms, stream->time_base);
  // From a key frame before the start; decoding times run ahead of the shown ones.
  av_seek_frame(format.get(), index, from, AVSEEK_FLAG_BACKWARD);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return window;
  int64_t before = AV_NOPTS_VALUE, after = AV_NOPTS_VALUE;
  bool any = false;
  while (av_read_frame(format.get(), packet) == 0) {
    const bool picture = packet->stream_index == index && packet->pts != AV_NOPTS_VALUE &&
                         !(packet->flags & AV_PKT_FLAG_DISCARD);
    const int64_t pts = packet->pts, dts = packet->dts;
    av_packet_unref(packet);
    if (!picture) continue;
    any = true;
    if (pts < from) {
      before = before == AV_NOPTS_VALUE ? pts : std::max(before, pts);
    } else {
      after = after == AV_NOPTS_VALUE ? pts : std::min(after, pts);
      if (pts < until) window.holdsPicture = true;
    }
    // Pictures decoded from here on are shown later still.
    if (window.holdsPicture || (dts != AV_NOPTS_VALUE && dts >= until && after != AV_NOPTS_VALUE)) break;
  }
  av_packet_free(&packet);
  window.readable = any;
  const int64_t first = shownStart(*stream);
  if (before != AV_NOPTS_VALUE) window.before = static_cast<double>(before - first) * av_q2d(stream->time_base);
  if (after != AV_NOPTS_VALUE) window.after = static_cast<double>(after - first) * av_q2d(stream->time_base);
  return window;
}

}  // namespace clip_facts
