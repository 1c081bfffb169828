#pragma once
// Stitches one video group per initWithParam/stitch round: six lens files are
// decoded, synchronised, blended frame by frame and encoded into one MP4.

#include <memory>

#include "HalvoStitcher.h"
#include "model/StitchParam.h"
#include "stitcher/JobSound.h"

struct AVFrame;
namespace vlq {
class MediaPipe;
class MuxSink;
template <typename T>
class QueueFilter;
}  // namespace vlq
class PartialFile;

class VideoStitcher : public HalvoStitcher {
 public:
  VideoStitcher();
  ~VideoStitcher() override;

  // Takes the next group and builds its pipe; false when the pipe cannot run.
  bool initWithParam(StitchParam const& param) override;
  // Runs the pipe: 0 when it ended or was cancelled, -1 when it failed.
  int32_t stitch() override;
  bool cancelled() const override { return wasCancelled; }

  // The sink of the current group (tests interrupt it to make writing fail).
  const std::shared_ptr<vlq::MuxSink>& muxSink() const { return sink; }
  // The queue in front of the encoder (tests look at the frames it hands on).
  const std::shared_ptr<vlq::QueueFilter<std::shared_ptr<AVFrame>>>& encodeQueue() const { return frameQueue; }

 private:
  // The name messages give the output: dst, or the job's dst and the group
  // while a group of a longer job is written into a file of its own.
  std::string shownOutput() const;
  template <typename T, typename B>
  bool createPipe();
  // Releases the previous group's pipe and drops every element of it.
  void releasePipe();

  StitchParam parameters;
  std::shared_ptr<vlq::MediaPipe> pipe;
  int groupIndex = -1;
  int groupCount = 0;
  // The file being written: a temporary name beside the destination, renamed
  // when the group ends or is cancelled, removed when it fails.
  std::unique_ptr<PartialFile> output;
  std::shared_ptr<vlq::MuxSink> sink;
  std::shared_ptr<vlq::QueueFilter<std::shared_ptr<AVFrame>>> frameQueue;
  bool wasCancelled = false;
  // The job's sound, planned at its first group.
  job_sound::Plan sound;
};
