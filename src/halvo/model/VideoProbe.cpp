#include <algorithm>
#include <cmath>
#include <vector>

#include "av_toolbox/clip_rate.h"
#include "av_toolbox/demuxer.h"
#include "av_toolbox/ffmpeg_util.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "model/VideoProbeRules.h"

namespace {

// Reads the video stream facts of one file, and the rate its frames come at
// (their first times looked at); false when it has no video stream (the
// demuxer has logged why it did not open).
bool probeFile(const std::string& path, video_probe::StreamFacts& facts, vlq::ClipRate& rate) {
  vlq::Demuxer demuxer(path);
  demuxer.Open(nullptr);
  const AVStream* stream = demuxer.video_stream();
  if (!stream) return false;
  facts.width = stream->codecpar->width;
  facts.height = stream->codecpar->height;
  facts.durationMs = demuxer.video_duration();
  facts.avgRateNum = stream->avg_frame_rate.num;
  facts.avgRateDen = stream->avg_frame_rate.den;
  facts.realRateNum = stream->r_frame_rate.num;
  facts.realRateDen = stream->r_frame_rate.den;
  // Reads packets: the demuxer is not read from after it.
  vlq::ClipStart start;
  rate = vlq::ClipRateOf(*demuxer.fmt_ctx(), stream->index, &start);
  // Matroska and FLV streams carry no duration of their own; the container's
  // is the length to trim against.
  if (facts.durationMs < 0) {
    facts.durationMs = demuxer.duration();
    // Counted from the earliest stream's start: sound that starts before the
    // first picture (Matroska and FLV move the pictures by an AAC encoder's
    // priming, ~21 ms) is no length of the pictures. The first picture is
    // the first read (FFmpeg's start time of a short clip may be the sound's).
    const AVFormatContext* format = demuxer.fmt_ctx();
    if (facts.durationMs > 0 && !start.pictures.empty() && format->start_time != AV_NOPTS_VALUE) {
      const int64_t lead = std::llround(start.pictures.front() * 1000) -
                           av_rescale_q(format->start_time, AV_TIME_BASE_Q, AVRational{1, 1000});
      if (lead > 0 && lead < facts.durationMs) facts.durationMs -= lead;
    }
  }
  return true;
}

}  // namespace

void StitchParam::detectVideoInfo() {
  vlq::InitFFmpeg();
  if (input.type != InputParam::kVideo || input.groups.empty() ||
      !dynamic_cast<VideoFileGroup*>(input.groups.front().get())) {
    LLOG(ERROR) << "no video group";
    return;
  }
  // Every group is probed from its own first file, so later groups get their
  // own trim end and frame rate too.
  for (size_t i = 0; i < input.groups.size(); ++i) {
    auto* group = dynamic_cast<VideoFileGroup*>(input.groups[i].get());
    if (!group) continue;
    // A lens count below 1 lets an empty group through the reader.
    if (group->files.empty()) {
      LLOG(ERROR) << "video group " << i << " has no files";
      continue;
    }
    video_probe::StreamFacts facts;
    vlq::ClipRate firstRate;
    if (!probeFile(group->files.front(), facts, firstRate)) continue;
    video_probe::applyToGroup(*group, facts, group->files.front());
    // The group's video keeps one rate whichever lens lacks frames or has
    // frames at irregular times (the video stitcher times it so): not lens
    // 0's average, nor a nominal rate FFmpeg guessed from jittered times. The
    // other lenses are read only when lens 0 has no steady rate to give.
    std::vector<vlq::ClipRate> rates = {firstRate};
    if (rates[0].variable || !rates[0].known()) {
      const size_t lenses = std::min(group->files.size(), static_cast<size_t>(std::max(input.lensCount, 1)));
      for (size_t lens = 1; lens < lenses; ++lens) rates.push_back(vlq::ClipRateOfFile(group->files[lens]));
    }
    const AVRational rate = vlq::GroupFrameRate(rates, 0);
    if (rate.num > 0 && rate.den > 0) {
      group->fps = static_cast<float>(av_q2d(rate));
      group->rateNum = rate.num;
      group->rateDen = rate.den;
    }
    if (i == 0) video_probe::applyToJob(*this, facts, group->fps);
  }
}
