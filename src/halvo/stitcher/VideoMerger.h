#pragma once
// Joins the group files of a multi-group video job into the job's destination
// by stream copy: the first two into a temporary file, that one with the third
// into the next, and so on, the last join writing the destination. Each join's
// inputs are deleted once its output has been finished cleanly. Temporary
// outputs are files of the job's own (created exclusively, removed on any
// ending, also by a signal).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"
#include "stitcher/JobSound.h"

class PartialFile;
class StitchParam;
namespace vlq {
class MediaPipe;
}

class VideoMerger {
 public:
  using PacketStage = vlq::MediaSource<std::shared_ptr<vlq::QOMPacket>>;

  VideoMerger();
  ~VideoMerger();
  VideoMerger(const VideoMerger&) = delete;
  VideoMerger& operator=(const VideoMerger&) = delete;

  // 0 when there are at least two files to join and the destination's name
  // tells its container format; -1 otherwise.
  int32_t Prepare(const std::vector<std::string>& files, StitchParam const& param);
  // The same for the job's own group files: they are removed through their
  // owners once joined, and the one that holds the most may become the
  // destination when a join is cancelled before it wrote anything.
  int32_t Prepare(const std::vector<std::shared_ptr<PartialFile>>& files, StitchParam const& param);
  // 0 when every join succeeded, when there was nothing to join, or when a
  // join was cancelled (what was joined so far goes to the destination; the
  // inputs stay unless they are the job's own); -1 when a join could not be
  // made or failed (the inputs stay, the output is removed).
  int32_t Merge();

  // The bytes the process may still write in `folder`; false when that cannot
  // be read. Replaceable, so the shortfall can be shown without filling a disk.
  std::function<bool(const std::string& folder, uintmax_t& available)> spaceQuery;
  // When set, gets the join's file sink and returns the stage the packets go
  // through first; lets a test stop or fail a join while it runs.
  std::function<std::shared_ptr<PacketStage>(const std::shared_ptr<PacketStage>& sink)> wrapSink;

 private:

  // A file to join; `owned` is set for the job's own files.
  struct Input {
    std::string path;
    std::shared_ptr<PartialFile> owned;
    std::string shown;  // in messages: the job's own files by the destination and groups
  };
  // True when the two inputs fit into the free space where `output` (shown
  // as `shown`) goes.
  bool enoughSpace(const Input& left, const Input& right, const std::string& output, const std::string& shown) const;
  // Deletes a joined input and says so on standard error.
  static void removeJoined(Input& input, const char* prefix);
  int32_t prepare(StitchParam const& param);

  std::shared_ptr<vlq::MediaPipe> pipe;
  std::vector<Input> files;
  std::string destination;
  std::string formatName;
  int32_t mode = 0;
  AVRational frameRate{0, 1};  // the groups' rate; 0/1: each file's own
  // The job's sound and the file that keeps it raw (a job's own files only):
  // every join encodes its sound from there. Without it the files' sound is
  // copied.
  job_sound::Plan sound;
  std::shared_ptr<PartialFile> soundSpool;
};
