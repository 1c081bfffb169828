/*
 * Plans a video job's sound from the clips' stream parameters, before the sound itself is decoded.
 * `plan` walks the groups in order, probes the first file of each video group through `soundOf`
 * and records per group whether FFmpeg has a decoder for it. The output format comes from the
 * first decodable group that yields a valid one. Last, the destination's container is asked
 * whether it takes AAC; if not, the format is cleared.
 */
#include "stitcher/JobSound.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <new>
#include <string>

#include "llog.h"
#include "model/StitchParam.h"

namespace job_sound {

namespace {

// The best sound stream's parameters, as the file source picks it; false
// when the clip has none or does not open.
bool soundOf(const std::string& path, AVCodecParameters& out) {
  AVFormatContext* format = nullptr;
  // A failed open frees the context itself, so returning here leaks nothing.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  bool found = false;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    found = index >= 0 && avcodec_parameters_copy(&out, format->streams[index]->codecpar) >= 0;
  }
  // Reached whether or not a stream was found. `out` holds its own copy of the parameters, so it
  // stays usable after the close.
  avformat_close_input(&format);
  return found;
}

// FFmpeg's name of the codec, or the tag a codec it does not know goes by.
std::string codecName(const AVCodecParameters& sound) {
  if (sound.codec_id != AV_CODEC_ID_NONE) return avcodec_get_name(sound.codec_id);
  if (sound.codec_tag == 0) return "a codec FFmpeg does not know";
  char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
  av_fourcc_make_string(tag, sound.codec_tag);
  return std::string("a codec FFmpeg does not know (tag ") + tag + ")";
}

}  // namespace

Plan plan(const StitchParam& param, bool say) {
  Plan out;
  bool any = false;
  for (size_t g = 0; g < param.input.groups.size(); ++g) {
    const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups[g].get());
    AVCodecParameters* sound = avcodec_parameters_alloc();
    if (sound == nullptr) throw std::bad_alloc();
    bool decoded = false;
    if (group != nullptr && !group->files.empty() && soundOf(group->files[0], *sound)) {
      if (avcodec_find_decoder(sound->codec_id) == nullptr) {
        if (say) {
          LLOG(WARNING) << "the sound of " << group->files[0] << " (lens 0 of video group " << g << ") is "
                        << codecName(*sound) << ", which no decoder here reads: the group is stitched with silence for its sound";
        }
      } else {
        decoded = true;
        // Tests the format, not the group number: a group without a valid format leaves the choice
        // to the next. With a silent group, then 48000 Hz stereo, then 44100 Hz mono, and 48000/2
        // giving a valid format, that format stays and `decoded` is {false, true, true}.
        if (!out.format.valid()) {
          out.format = vlq::SoundTrack::Encodable(sound->sample_rate, sound->ch_layout.nb_channels);
        }
      }
    }
    avcodec_parameters_free(&sound);
    any = any || decoded;
    // Pushed for non-video and silent groups too, so index g here is index g of the job's groups.
    out.decoded.push_back(decoded);
  }
  if (!any) {
    out.format = vlq::SoundFormat{};
    return out;
  }
  const std::string& dst = param.output.dst;
  const AVOutputFormat* container = av_guess_format(nullptr, dst.c_str(), nullptr);
  // A QuickTime destination is written in the MP4 form (MuxSink).
  if (container != nullptr && std::string(container->name) == "mov")
    container = av_guess_format("mp4", nullptr, nullptr);
  // Only 0 means a refusal; a negative answer means FFmpeg cannot tell, and the sound is then
  // kept.
  if (container == nullptr || avformat_query_codec(container, AV_CODEC_ID_AAC, FF_COMPLIANCE_UNOFFICIAL) == 0) {
    if (say) {
      LLOG(WARNING) << dst << ": its container (" << (container ? container->name : "unknown")
                    << ") takes no AAC sound: the video is written without sound";
    }
    out.format = vlq::SoundFormat{};
  }
  return out;
}

}  // namespace job_sound
