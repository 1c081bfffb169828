#include "jobcheck/ClipFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_toolbox/demuxer.h"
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
  index = vlq::BestVideoStream(*format);
  if (index < 0) closer.reset();
  return closer;
}

int64_t shownStart(const AVStream& stream) { return stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0; }

// A file read at given places; a short read gives false.
struct FileBytes {
  int fd = -1;
  int64_t size = 0;
  explicit FileBytes(const std::string& path) {
    // O_NONBLOCK: a FIFO is not waited on (only regular files are read).
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) size = info.st_size;
  }
  ~FileBytes() {
    if (fd >= 0) close(fd);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  bool read(int64_t at, unsigned char* out, size_t count) const {
    return at >= 0 && at + static_cast<int64_t>(count) <= size &&
           pread(fd, out, count, at) == static_cast<ssize_t>(count);
  }
};

uint64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::string beyond(const std::string& what, uint64_t end, int64_t size) {
  return what + " runs to byte " + std::to_string(end) + ", the file holds " + std::to_string(size) + " bytes";
}

// Files of many pictures have many top-level boxes or tags; a walk stops
// here rather than read the whole file a few bytes at a time.
constexpr int kMaxSteps = 1 << 20;

// What a container's own structure says of the file: nothing (null), that it
// is whole (""), or why it is cut short.
using Structure = std::optional<std::string>;

// The top-level boxes of an MP4 or QuickTime file follow one another to the
// end of the file; a copy cut short ends inside the last one. This also sees
// a file whose index (moov) was at its end and is gone.
Structure boxesCut(const FileBytes& file) {
  int64_t at = 0;
  std::string last;
  for (int step = 0; step < kMaxSteps && file.size - at >= 8; ++step) {
    unsigned char header[16];
    if (!file.read(at, header, 8)) return std::nullopt;
    // Only a walk of box names is followed: other bytes are not ours to judge.
    for (int i = 4; i < 8; ++i) {
      if (header[i] < 0x20 || header[i] > 0x7e) return std::nullopt;
    }
    const std::string type(reinterpret_cast<const char*>(header + 4), 4);
    // A file of another kind is not walked.
    if (step == 0 && type != "ftyp" && type != "moov" && type != "mdat" && type != "free" && type != "skip" &&
        type != "wide" && type != "pnot" && type != "styp") {
      return std::nullopt;
    }
    uint64_t length = bigEndian(header, 4);
    uint64_t headerLength = 8;
    if (length == 0) return std::nullopt;  // runs to the end of the file, whatever it holds
    if (length == 1) {
      if (!file.read(at + 8, header + 8, 8)) return beyond("its " + type + " box", at + 16, file.size);
      length = bigEndian(header + 8, 8);
      headerLength = 16;
    }
    if (length < headerLength) return std::nullopt;
    if (length > static_cast<uint64_t>(file.size - at)) return beyond("its " + type + " box", at + length, file.size);
    at += static_cast<int64_t>(length);
    last = type;
  }
  // A fragment's header (moof) comes before its pictures (mdat): a file that
  // ends with one was cut right after it.
  if (at == file.size && last == "moof") {
    return "its last moof box ends the file at byte " + std::to_string(at) + ", without the pictures it describes";
  }
  if (at == file.size) return std::string();
  return std::nullopt;
}

// An EBML number: its length from the leading zeros of the first byte;
// `keepMarker` for an element's id. False past the file's end.
bool ebmlNumber(const FileBytes& file, int64_t& at, bool keepMarker, uint64_t& value, bool& unknown) {
  unsigned char bytes[8];
  if (!file.read(at, bytes, 1) || bytes[0] == 0) return false;
  int length = 1;
  while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
  if (length > 1 && !file.read(at + 1, bytes + 1, length - 1)) return false;
  value = keepMarker ? bytes[0] : bytes[0] & (0xff >> length);
  const uint64_t allOnes = (uint64_t(1) << (7 * length)) - 1;
  for (int i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  unknown = !keepMarker && value == allOnes;
  at += length;
  return true;
}

// A Matroska file is its EBML header and one segment whose size the muxer
// writes once the file is complete (a recording still open says "unknown").
Structure segmentCut(const FileBytes& file) {
  int64_t at = 0;
  uint64_t id = 0, length = 0;
  bool unknown = false;
  if (!ebmlNumber(file, at, true, id, unknown) || id != 0x1A45DFA3) return std::nullopt;
  if (!ebmlNumber(file, at, false, length, unknown) || unknown) return std::nullopt;
  at += static_cast<int64_t>(length);
  if (!ebmlNumber(file, at, true, id, unknown) || id != 0x18538067) return std::nullopt;
  if (!ebmlNumber(file, at, false, length, unknown) || unknown) return std::nullopt;
  if (length > static_cast<uint64_t>(file.size - at)) return beyond("its segment", at + length, file.size);
  return std::string();
}

// An FLV file ends with the size of its last tag. When that does not lead
// to a tag, the tags are walked from the start: the last one that overruns
// the file says it was cut.
Structure tagsCut(const FileBytes& file) {
  unsigned char header[11];
  if (!file.read(0, header, 9) || std::memcmp(header, "FLV", 3) != 0) return std::nullopt;
  const int64_t first = static_cast<int64_t>(bigEndian(header + 5, 4)) + 4;
  if (file.size < first + 11 + 4) return std::nullopt;
  const auto tagAt = [&](int64_t at, uint64_t& length) {
    if (!file.read(at, header, 11)) return false;
    const int type = header[0] & 0x1f;
    length = bigEndian(header + 1, 3) + 11;
    return type == 8 || type == 9 || type == 18;
  };
  unsigned char last[4];
  if (!file.read(file.size - 4, last, 4)) return std::nullopt;
  const int64_t lastLength = static_cast<int64_t>(bigEndian(last, 4));
  uint64_t length = 0;
  if (lastLength >= 11 && file.size - 4 - lastLength >= first && tagAt(file.size - 4 - lastLength, length) &&
      static_cast<int64_t>(length) == lastLength) {
    return std::string();
  }
  int64_t at = first;
  for (int step = 0; step < kMaxSteps && file.size - at >= 11; ++step) {
    if (!tagAt(at, length)) return std::nullopt;
    if (length + 4 > static_cast<uint64_t>(file.size - at)) return beyond("its last tag", at + length + 4, file.size);
    at += static_cast<int64_t>(length) + 4;
  }
  if (at == file.size) return std::string();
  return std::nullopt;
}

// The end of the data FFmpeg's index names for any packet (an MP4's sample
// table; Matroska cues are read only on a seek), against the file's size: ""
// when it lies within the file.
std::string indexPast(const std::string& path, int64_t size) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) != 0) return "";
  FormatCloser format(opened, [](AVFormatContext* f) { avformat_close_input(&f); });
  int64_t end = 0;
  for (unsigned s = 0; s < format->nb_streams; ++s) {
    AVStream* stream = format->streams[s];
    const int entries = avformat_index_get_entries_count(stream);
    for (int i = 0; i < entries; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      if (entry != nullptr && entry->pos >= 0) end = std::max<int64_t>(end, entry->pos + std::max(entry->size, 1));
    }
  }
  if (end <= size) return "";
  return "its index names packets up to byte " + std::to_string(end) + ", the file holds " + std::to_string(size) +
         " bytes";
}

}  // namespace

DataEnd dataEnd(const std::string& path) {
  DataEnd result;
  Structure structure;
  int64_t size = 0;
  {
    const FileBytes file(path);
    unsigned char start[8];
    if (file.fd < 0 || !file.read(0, start, 8)) return result;
    size = file.size;
    if (std::memcmp(start, "FLV", 3) == 0) {
      structure = tagsCut(file);
    } else if (bigEndian(start, 4) == 0x1A45DFA3) {
      structure = segmentCut(file);
    } else {
      structure = boxesCut(file);
    }
  }
  if (structure && !structure->empty()) {
    result.cut = true;
    result.why = *structure;
    return result;
  }
  result.why = indexPast(path, size);
  // A file whose structure runs whole to its end was not cut: its index is wrong.
  result.cut = !result.why.empty() && !structure;
  return result;
}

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
  }
  // The nominal rate: a camera that dropped a frame keeps its timestamps, and
  // only the average says fewer frames a second. A clip of irregular times
  // has no nominal rate (FFmpeg gives its time base): its average.
  clip.first = static_cast<double>(shownStart(*stream)) * av_q2d(stream->time_base);
  clip.frames = stream->nb_frames;
  const bool containerLength = stream->duration < 0 && format->duration >= 0;
  const int64_t formatStart = format->start_time;
  const int64_t formatLength = format->duration;
  // Reads the first packets: the last use of the format.
  clip.rate = vlq::ClipRateOf(*format, index, &clip.start);
  clip.fps = clip.rate.fps();
  if (!clip.start.pictures.empty()) clip.first = clip.start.pictures.front();
  if (containerLength) {
    // Counted from the earliest stream's start: sound before the first
    // picture (an AAC encoder's priming moves Matroska and FLV pictures by
    // ~21 ms) is no length of the pictures.
    int64_t length = formatLength;
    if (formatStart != AV_NOPTS_VALUE) {
      const int64_t lead = std::llround(clip.first * AV_TIME_BASE) - formatStart;
      if (lead > 0 && lead < length) length -= lead;
    }
    clip.seconds = av_rescale_q(length, AV_TIME_BASE_Q, AVRational{1, 1000}) / 1000.0;
    clip.exact = static_cast<double>(length) / AV_TIME_BASE;
  }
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
  clip.pictureEnd = static_cast<double>(last) * av_q2d(stream->time_base) - clip.first + frame;
}

void pictureTimes(Clip& clip) {
  if (!clip.read || !clip.times.empty()) return;
  int index = -1;
  FormatCloser format = openVideo(clip.path, index);
  if (!format) return;
  AVStream* stream = format->streams[index];
  const double base = av_q2d(stream->time_base);
  const int entries = avformat_index_get_entries_count(stream);
  if (stream->nb_frames > 0 && entries >= stream->nb_frames) {
    // The sample table names every picture: no packet need be read.
    for (int i = 0; i < entries; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      if (entry != nullptr && !(entry->flags & AVINDEX_DISCARD_FRAME)) {
        clip.times.push_back(static_cast<double>(entry->timestamp) * base);
      }
    }
    std::sort(clip.times.begin(), clip.times.end());
    return;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return;
  while (av_read_frame(format.get(), packet) == 0) {
    if (packet->stream_index == index && !(packet->flags & AV_PKT_FLAG_DISCARD) && packet->pts != AV_NOPTS_VALUE) {
      clip.times.push_back(static_cast<double>(packet->pts) * base);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  std::sort(clip.times.begin(), clip.times.end());
}

void averageRate(Clip& clip) {
  if (!clip.read || !clip.rate.variable) return;
  pictureTimes(clip);
  const size_t count = clip.times.size();
  if (count < 2 || !(clip.times.back() > clip.times.front())) return;
  clip.fps = static_cast<double>(count - 1) / (clip.times.back() - clip.times.front());
  clip.rate.rate = av_d2q(clip.fps, 1 << 20);
}

std::vector<video_probe::LensPlace> placeClips(const std::vector<Clip>& clips, double fps) {
  std::vector<video_probe::LensClock> lenses;
  for (const Clip& clip : clips) {
    video_probe::LensClock lens;
    lens.pictures = clip.start.pictures;
    if (lens.pictures.empty() && clip.read) lens.pictures.push_back(clip.first);
    lens.steady = !clip.rate.variable;
    lens.sound = clip.start.sound;
    lenses.push_back(lens);
  }
  return video_probe::placeLenses(lenses, fps);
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
  int64_t first = shownStart(*stream);
  // Read from the start (no length to seek by: Matroska, FLV), the first
  // picture is the earliest read, whatever FFmpeg's start time says.
  const bool fromStart = stream->duration <= 0;
  if (!fromStart) av_seek_frame(format.get(), index, first + stream->duration, AVSEEK_FLAG_BACKWARD);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return -1;
  int64_t last = AV_NOPTS_VALUE, earliest = AV_NOPTS_VALUE;
  while (av_read_frame(format.get(), packet) == 0) {
    // Pictures an edit list hides are not the clip's.
    if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
      last = last == AV_NOPTS_VALUE ? packet->pts : std::max(last, packet->pts);
      earliest = earliest == AV_NOPTS_VALUE ? packet->pts : std::min(earliest, packet->pts);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (last == AV_NOPTS_VALUE) return -1;
  if (fromStart) first = earliest;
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
