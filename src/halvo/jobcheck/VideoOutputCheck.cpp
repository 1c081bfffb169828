#include "jobcheck/VideoOutputCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/ffmpeg_util.h"
#include "jobcheck/OutputCheck.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "utils/PartialFile.h"

namespace video_output {

namespace {

const char* codecWord(int32_t codec) { return codec == OutputParam::kCodecHevc ? "h265" : "h264"; }

AVCodecID codecId(int32_t codec) { return codec == OutputParam::kCodecHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

// The ending of the name as the user wrote it (".M4V"), or "".
std::string ending(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// How messages name a container: by the ending of dst, which the user wrote,
// rather than by FFmpeg's name for it ("ipod" for .m4v).
std::string containerWords(const std::string& dst) {
  const std::string end = ending(dst);
  return end.empty() ? "the container of " + dst : "a " + end + " file";
}

// False only when FFmpeg knows that the container cannot hold the codec
// (WebM: VP8, VP9 and AV1 only); the muxer would refuse it once the first
// group's frames are ready. A container that does not say is tried.
bool containerTakes(const AVOutputFormat& format, int32_t codec) {
  // The compliance the mux sink writes with.
  return avformat_query_codec(&format, codecId(codec), FF_COMPLIANCE_UNOFFICIAL) != 0;
}

// Why the encoder of `codec` cannot take frames of width x height, or "".
// The frames reach it in 4:2:0, which halves both sides of the colour planes;
// the encoder itself is then opened with the size, as the pipe will open it,
// for the limits of its own (libx264: 16384 per side; libx265: 16 at least,
// and limits by shape).
std::string sizeProblem(int width, int height, int32_t codec) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < OutputCheck::kMinSide || height < OutputCheck::kMinSide) {
    return "output size " + size + " is too small: a video needs at least " +
           std::to_string(OutputCheck::kMinSide) + " pixels each way";
  }
  if (width % 2 != 0 || height % 2 != 0) {
    return std::string("output size ") + size + " cannot be encoded: " + codecWord(codec) +
           " video in 4:2:0 needs an even width and height (for example " + std::to_string(width + width % 2) +
           "x" + std::to_string(height + height % 2) + ")";
  }
  std::shared_ptr<AVCodecContext> context = vlq::NewAVEncodeContextFromID(codecId(codec));
  if (!context) return std::string("no ") + codecWord(codec) + " encoder is available";
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  // One thread: the trial need not allocate a frame pool per core.
  context->thread_count = 1;
  // Quiet, as the pipe's encoder is: libx265 writes its banner to standard error.
  if (codecId(codec) == AV_CODEC_ID_HEVC) av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
  // A failed open clears the context's codec.
  const AVCodec* encoder = context->codec;
  const int opened = avcodec_open2(context.get(), encoder, nullptr);
  // Memory is said by the job when it runs out for real.
  if (opened >= 0 || opened == AVERROR(ENOMEM)) return "";
  return "output size " + size + " cannot be encoded: the " + encoder->name +
         " encoder refuses it (" + vlq::FFmpegErrorToString(opened) + "; libx264 takes at most 16384 pixels " +
         "each way, libx265 at least 16)";
}

}  // namespace

bool usable(const StitchParam& param) {
  vlq::InitFFmpeg();
  const std::string& dst = param.output.dst;
  // Every group's file is kept until the join, beside the one being written
  // and the groups' sound, each registered for removal on a signal.
  const size_t groupLimit = PartialFile::kMaxRegistered - 2;
  if (param.input.groups.size() > groupLimit) {
    LLOG(ERROR) << "the job has " << param.input.groups.size() << " video groups; at most " << groupLimit
                << " can be joined into " << dst;
    return false;
  }
  bool ok = true;
  std::string error;
  const AVOutputFormat* format = nullptr;
  if (!OutputCheck::place(dst, error)) {
    LLOG(ERROR) << error << ": " << dst;
    ok = false;
  } else if ((format = av_guess_format(nullptr, dst.c_str(), nullptr)) == nullptr) {
    const std::string end = ending(dst);
    LLOG(ERROR) << "no video container is known for the output " << dst
                << (end.empty() ? " (its name has no ending)" : " (ending " + end + ")")
                << "; accepted endings: .mp4, .mov or .mkv (with the 360-degree marks), or another FFmpeg knows, "
                   "such as .ts or .avi";
    ok = false;
  }
  // A codec word the reader did not know fell back to h264: said with the
  // faults that follow from the codec.
  const std::string& replaced = param.output.codecReplaced;
  const std::string note = replaced.empty() ? "" : " (" + replaced + ")";
  if (ok && !containerTakes(*format, param.output.codec)) {
    LLOG(ERROR) << containerWords(dst) << " cannot hold " << codecWord(param.output.codec)
                << " video (the video element's codec): " << dst << note;
    ok = false;
  }
  const std::string size = sizeProblem(param.output.width, param.output.height, param.output.codec);
  if (!size.empty()) {
    LLOG(ERROR) << size << ": " << dst << (size.find("cannot be encoded") != std::string::npos ? note : "");
    ok = false;
  }
  // The mux sink marks the panorama in these containers only (QuickTime
  // files are written in the MP4 flavour for that).
  if (ok && std::strcmp(format->name, "mp4") != 0 && std::strcmp(format->name, "mov") != 0 &&
      std::strcmp(format->name, "matroska") != 0) {
    LLOG(WARNING) << containerWords(dst) << " cannot carry the 360-degree metadata; players will show a flat video "
                  << "(.mp4, .mov and .mkv carry it): " << dst;
  }
  return ok;
}

}  // namespace video_output
