#include "stitcher/VideoStitcher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <type_traits>
#include <opencv2/core.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "RunPipe.h"
#include "SeamlessBlender/SeamlessBlender.h"
#include "av_toolbox/memory_limits.h"
#include "editor/file_media_src.h"
#include "editor/filter/decode_filter.h"
#include "editor/filter/encode_filter.h"
#include "editor/filter/mux_sink.h"
#include "editor/filter/queue_filter.h"
#include "editor/filter/statistic_filter.h"
#include "editor/media_pipe.h"
#include "av_toolbox/clip_rate.h"
#include "jobcheck/ClipFacts.h"
#include "model/VideoProbeRules.h"
#include "llog.h"
#include "media/blend_filter.h"
#include "media/framesyncfilter.h"
#include "stitcher/CpuSeamlessBlender.h"
#include "stitcher/OpenCLBlender.h"
#include "stitcher/OpenGLBlender.h"
#include "media/frame_converters.h"
#include "utils/MediaTypeDetector.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

namespace {

constexpr int kQueueSize = 3;

// Two seconds of frames between key frames, at most 60; the encoder's own
// default when the group has no frame rate.
int gopSize(float fps) {
  if (!(fps > 0)) return -1;
  return std::min(60, static_cast<int>(2.0f * fps));
}

// The parameter model keeps the codec as the camera's host writes it; this
// FFmpeg numbers its codecs differently.
AVCodecID codecId(int32_t codec) {
  return codec == OutputParam::kCodecHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

// `stage` names the stage the queue's thread runs.
template <typename T>
std::shared_ptr<vlq::QueueFilter<T>> makeQueue(const char* stage) {
  auto queue = std::make_shared<vlq::QueueFilter<T>>();
  queue->max_size_ = kQueueSize;
  queue->name_ = stage;
  return queue;
}

// A stage may fail for want of memory and say only that it failed (libraries
// that hide the cause): with a memory limit used up, the job ends as
// memory that ran out, said once, not as a broken group.
bool memoryRanOut() { return vlq::MemoryNearlyFull(); }

// Times the lenses of a group on their containers' clocks, each placed by its
// own clock (video_probe::placeLenses): a lens whose first picture comes
// later keeps its place among the others' frames instead of being stitched
// ahead of them, a lens whose writer moved its pictures by its sound's
// priming is in step with the others, and a lens of irregular times keeps
// them, its first picture's jitter included. The video starts where every
// lens has begun and ends where the first lens ends (the frames before and
// after have nothing to be stitched with), and so does the sound.
void timeLenses(const std::vector<std::shared_ptr<vlq::FileMediaSrc>>& sources, const VideoFileGroup& group,
                AVRational rate) {
  if (sources.empty()) return;
  double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  if (!(fps > 0) && sources[0]->video_stream() != nullptr) fps = vlq::ClipRateOf(*sources[0]->video_stream()).fps();
  if (!(fps > 0)) fps = 30;
  // The first pictures' times as the packets give them: FFmpeg's start time
  // of a Matroska or FLV clip of under 8 pictures without B-frames is its
  // sound's, or none.
  std::vector<clip_facts::Clip> clips;
  for (const auto& source : sources) clips.push_back(clip_facts::read(source->path()));
  const std::vector<video_probe::LensPlace> places = clip_facts::placeClips(clips, fps);
  std::vector<double> firsts, lengths;
  for (size_t i = 0; i < sources.size(); ++i) {
    const AVStream* video = sources[i]->video_stream();
    double length = -1;
    if (video != nullptr) {
      if (video->duration >= 0) {
        length = static_cast<double>(video->duration) * av_q2d(video->time_base);
      } else {
        // Matroska and FLV give the container's length, which may be the sound's.
        const double last = clip_facts::lastPictureSeconds(sources[i]->path());
        if (last >= 0) length = last + 1 / fps;
      }
    }
    firsts.push_back(clips[i].read ? clips[i].first : 0);
    lengths.push_back(length);
  }
  const double earliest = *std::min_element(firsts.begin(), firsts.end());
  // Each lens's start on the group's clock, in whole frames.
  std::vector<double> offsets, starts;
  for (const video_probe::LensPlace& place : places) {
    offsets.push_back(static_cast<double>(place.frames) / fps);
    starts.push_back(place.first);
  }
  double end = -1;
  for (size_t i = 0; i < sources.size(); ++i) {
    const double own = starts[i] + lengths[i];
    if (lengths[i] >= 0 && (end < 0 || own < end)) end = own;
  }
  double start = group.start;
  const video_probe::LateStart late = video_probe::lateStart(offsets, fps);
  if (late.frames > 0 && start < late.keepFrom) {
    // The earliest frame kept: each lens's first from there on.
    double from = late.after;
    for (double own : offsets) {
      const double steps = std::max(0.0, std::ceil((late.keepFrom - own) * fps - 1e-6));
      from = std::min(from, own + steps / fps);
    }
    start = std::floor(from * 1000) / 1000;
  }
  // The probe's end is lens 0's length from its own first picture (in
  // Matroska and FLV the container's less the sound's lead, as the probe
  // counts it) unless a trim's end came before it.
  const double probed = clips[0].seconds;
  double stop = group.end;
  const bool toTheEnd = stop <= 0 || (probed >= 0 && stop >= probed - 0.001);
  if (end >= 0) stop = toTheEnd ? end : std::min(stop, end);
  LLOG(VERBOSE) << "lenses timed from " << earliest << " s of their clips: " << start << " s to " << stop << " s";
  for (size_t i = 0; i < sources.size(); ++i) {
    LLOG(VERBOSE) << "lens " << i << " timed from " << places[i].origin << " s of its clip, its first picture at "
                  << places[i].first << " s of the group's";
    sources[i]->set_time_origin(std::llround(places[i].origin * 1e6));
    sources[i]->set_trim_range(std::llround(start * 1000), std::llround(stop * 1000));
  }
}

}  // namespace

VideoStitcher::VideoStitcher() = default;

VideoStitcher::~VideoStitcher() { releasePipe(); }

void VideoStitcher::releasePipe() {
  if (pipe) {
    pipe->Release();
    pipe.reset();
  }
  sink.reset();
  frameQueue.reset();
  output.reset();  // an unfinished temporary file goes with it
}

std::string VideoStitcher::shownOutput() const {
  if (parameters.output.shownDst.empty()) return parameters.output.dst;
  return parameters.output.shownDst + " (group " + std::to_string(groupIndex) + ")";
}

bool VideoStitcher::initWithParam(StitchParam const& param) {
  parameters = param;
  ++groupIndex;
  groupCount = static_cast<int>(parameters.input.groups.size());
  // The blenders take the clips' size from the first group: a later group of
  // another size stands in for it, and is scaled to the offset's size as the
  // first is. (The groups are shared with the caller's parameters: a copy.)
  if (groupIndex > 0 && groupIndex < groupCount) {
    const auto first = std::dynamic_pointer_cast<VideoFileGroup>(parameters.input.groups[0]);
    const auto& current = parameters.input.groups[groupIndex];
    if (first && current && (current->width != first->width || current->height != first->height)) {
      auto sized = std::make_shared<VideoFileGroup>(*first);
      sized->width = current->width;
      sized->height = current->height;
      parameters.input.groups[0] = sized;
    }
  }
  wasCancelled = false;
  // The last group's pipe, blender and file go before anything of the next
  // is built: one group's GL context, decoders and encoder at a time.
  releasePipe();

  bool built = false;
  const StitchingPreference::BlenderType type = parameters.preference.blenderType;
  if ((type == StitchingPreference::kOpencl || type == StitchingPreference::kAuto) &&
      vlq::SeamlessBlender::isOpenclAvailable()) {
    built = createPipe<cv::UMat, OpenCLBlender>();
  } else if (parameters.blend.useOpticalFlow) {
    built = createPipe<cv::Mat, CpuSeamlessBlender>();
  } else {
    built = createPipe<cv::Mat, OpenGLBlender>();
  }
  if (!built) {
    releasePipe();
    if (memoryRanOut()) throw std::bad_alloc();
    LLOG(ERROR) << "cannot stitch video group " << groupIndex << " into " << shownOutput();
  }
  return built;
}

template <typename T, typename B>
bool VideoStitcher::createPipe() {
  if (groupIndex < 0 || groupIndex >= groupCount || !parameters.input.groups[groupIndex]) {
    LLOG(ERROR) << "init videostitcher failed: there is no video group " << groupIndex;
    return false;
  }
  const auto group = std::dynamic_pointer_cast<VideoFileGroup>(parameters.input.groups[groupIndex]);
  if (!group) {
    LLOG(ERROR) << "init videostitcher failed.Some of the input are not video";
    return false;
  }
  for (const std::string& path : group->files) {
    if (MediaTypeDetector::kindByEnding(path) != MediaTypeDetector::kVideo) {
      LLOG(ERROR) << "init videostitcher failed.Some of the input are not video";
      LLOG(ERROR) << "not a video file: " << path;
      return false;
    }
  }
  const int lensCount = parameters.input.lensCount;
  if (lensCount < 1 || static_cast<int>(group->files.size()) < lensCount) {
    LLOG(ERROR) << "init videostitcher failed: group " << groupIndex << " has " << group->files.size()
                << " files for " << lensCount << " lenses";
    return false;
  }

  const std::string& dst = parameters.output.dst;
  const std::string shown = shownOutput();
  const AVOutputFormat* format = av_guess_format(nullptr, dst.c_str(), nullptr);
  if (!format) {
    LLOG(ERROR) << "init videostitcher failed: no container format for the name of " << shown;
    return false;
  }
  // Made at once and exclusively: never a file that is already there.
  output = std::make_unique<PartialFile>(dst);
  if (!output->registered()) {
    LLOG(ERROR) << "init videostitcher failed: cannot create a temporary file beside " << shown << ": "
                << output->problem();
    return false;
  }

  // One rate times the group's video, whichever lens lacks frames or has
  // frames at irregular times (the probe's vlq::GroupFrameRate): the sync's
  // clock ticks at it and the encoder writes it. Unknown (no probe ran), the
  // sync finds it in the lenses' streams and the encoder takes lens 0's.
  const AVRational rate{group->rateNum, group->rateDen};
  const bool rateKnown = rate.num > 0 && rate.den > 0;

  auto sync = std::make_shared<FrameSyncFilter>(lensCount);
  if (rateKnown) sync->setClockRate(rate);
  // Through the file's descriptor, never its name (see PartialFile).
  sink = std::make_shared<vlq::MuxSink>(format->name, output->descriptorPath());
  sink->set_shown_path(shown);
  sink->stereo_mode_ = parameters.blend.mode == vlq::halvo::kPano ? "mono" : "top-bottom";
  sink->spherical_mapping_ = "equirectangular";
  if (rateKnown) sink->frame_rate_ = rate;
  // Joined groups: each group's sound starts with its first picture, so
  // that every join starts the next one's on the same terms.
  sink->sound_from_first_picture_ = rateKnown && groupCount > 1;
  LLOG(INFO) << "save to dst:" << dst << ";" << (parameters.preference.decodeUseHardware ? 1 : 0);

  auto setQueue = makeQueue<std::shared_ptr<DecodedFrameSet>>("to-images");
  auto toImages = std::make_shared<AVFrameTransformOutFilter<T>>(std::make_shared<AVFrameConverter<T>>());
  auto imageQueue = makeQueue<std::shared_ptr<BlendFrame<T>>>("blend");
  auto blend = std::make_shared<BlendFilter<T, B>>(parameters);
  blend->setUpEarly = std::is_same_v<B, CpuSeamlessBlender>;
  auto blendedQueue = makeQueue<std::shared_ptr<BlendedFrame<T>>>("to-frames");
  auto toFrames = std::make_shared<AVFrameTransformInFilter<T>>(std::make_shared<AVFrameInConverter<T>>());
  auto statistic = std::make_shared<vlq::StatisticFilter<std::shared_ptr<AVFrame>>>();
  frameQueue = makeQueue<std::shared_ptr<AVFrame>>("encode");
  auto encode = std::make_shared<vlq::EncodeFilter>();
  encode->stream_index_ = -1;
  encode->bit_rate_ = static_cast<int>(parameters.output.bitrate);
  encode->max_b_frames_ = -1;
  encode->gop_size_ = gopSize(group->fps);
  if (rateKnown) encode->frame_rate_ = rate;
  encode->thread_count_ = parameters.preference.encodeThreads;
  encode->use_hwaccel_ = parameters.preference.encodeUseHardware;
  encode->realtime_ = true;
  encode->codec_id_ = codecId(parameters.output.codec);
  encode->output_path_ = shown;

  sync->next_filter_ = setQueue;
  setQueue->next_filter_ = toImages;
  toImages->next_filter_ = imageQueue;
  imageQueue->next_filter_ = blend;
  blend->next_filter_ = blendedQueue;
  blendedQueue->next_filter_ = toFrames;
  toFrames->next_filter_ = statistic;
  statistic->next_filter_ = frameQueue;
  frameQueue->next_filter_ = encode;
  encode->next_filter_ = sink;
  sync->setTimeBaseLens(0);
  LLOG(INFO) << "use cuda blender:" << 0;

  pipe = std::make_shared<vlq::MediaPipe>();
  std::vector<std::shared_ptr<vlq::FileMediaSrc>> sources;
  int hardwareDecoders = 0;
  for (int i = 0; i < lensCount; ++i) {
    auto source = std::make_shared<vlq::FileMediaSrc>(group->files[i]);
    const bool hardware =
        parameters.preference.decodeUseHardware && hardwareDecoders < parameters.preference.decodeCount;
    if (hardware) ++hardwareDecoders;
    auto decode = std::make_shared<vlq::DecodeFilter>(hardware, true, parameters.preference.decodeThreads);
    source->set_trim_range(static_cast<long long>(group->start * 1000.0f),
                           static_cast<long long>(group->end * 1000.0f));
    source->video_sink_ = decode;
    decode->next_filter_ = sync;
    if (i == 0) {
      source->audio_sink_ = sink;
      source->set_sound_across_start(sink->sound_from_first_picture_);
    }
    pipe->AddMediaSrc(source);
    sources.push_back(source);
  }
  if (!pipe->Prepare()) {
    if (memoryRanOut()) throw std::bad_alloc();
    LLOG(ERROR) << "init videostitcher failed: the pipe for " << shown << " could not be prepared";
    return false;
  }
  timeLenses(sources, *group, rate);
  // A group joined to the next keeps an audio frame more of sound than its
  // pictures need: the join starts the next group's sound right after it,
  // from the frame nearest in time, and needs that much to choose from.
  const AVStream* sound = sources[0]->audio_stream();
  if (groupIndex + 1 < groupCount && sound != nullptr && sound->codecpar->sample_rate > 0) {
    const int samples = sound->codecpar->frame_size > 0 ? sound->codecpar->frame_size : 1024;
    sources[0]->set_sound_past_end((samples * 1000LL + sound->codecpar->sample_rate - 1) / sound->codecpar->sample_rate + 1);
  }
  std::printf("Pipe prepare over;");
  std::fflush(stdout);
  return true;
}

int32_t VideoStitcher::stitch() {
  wasCancelled = false;
  if (!pipe || !sink || !output) {
    LLOG(ERROR) << "stitch without a prepared pipe";
    return -1;
  }
  const std::string dst = shownOutput();
  bool cancelled = false;
  const uint64_t errorsBefore = vlq::ErrorLinesWritten();
  int32_t result = vlq::halvo::RunPipe(pipe, groupIndex, 2.0f * groupCount - 1.0f, -1, &cancelled);
  // The pipe has closed its sources, and with them the sink.
  pipe->Release();
  pipe.reset();
  if (result != 0 && memoryRanOut()) {
    sink.reset();
    output.reset();
    throw std::bad_alloc();
  }

  if (result == 0 && cancelled && sink->VideoPacketsWritten() == 0) {
    // Cancelled before the first frame left the encoder: nothing to keep.
    LLOG(WARNING) << "cancelled before any frame was written; nothing is left at " << dst;
    sink.reset();
    output.reset();
    wasCancelled = true;
    return 0;
  }
  if (result == 0 && !sink->FinishedCleanly()) {
    LLOG(ERROR) << "the video file was not finished cleanly: " << dst;
    result = -1;
  } else if (result == 0 && sink->VideoPacketsWritten() == 0) {
    LLOG(ERROR) << "no video frame was stitched into " << dst;
    result = -1;
  }
  sink.reset();
  if (result != 0) {
    // The stage that failed has said why (a damaged clip): the job's one ERROR.
    if (vlq::ErrorLinesWritten() != errorsBefore) {
      LLOG(WARNING) << "video group " << groupIndex << " failed; nothing is left at " << dst;
    } else {
      LLOG(ERROR) << "video group " << groupIndex << " failed; nothing is left at " << dst;
    }
    output.reset();
    return result;
  }
  std::string error;
  // One group: its file is the job's destination.
  if (groupCount == 1) job_ending::destinationCompleting();
  if (!output->commit(error)) {
    LLOG(ERROR) << "cannot move the stitched video to " << dst << ": " << error;
    output.reset();
    return -1;
  }
  output.reset();
  wasCancelled = cancelled;
  return 0;
}
