#include "stitcher/VideoMerger.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "CancelLatch.h"
#include "av_toolbox/sound_track.h"
#include "RunPipe.h"
#include "editor/file_media_src.h"
#include "editor/filter/mux_sink.h"
#include "editor/media_pipe.h"
#include "editor/merge_media_src.h"
#include "llog.h"
#include "model/StitchParam.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

namespace {

namespace fs = boost::filesystem;

bool availableSpace(const std::string& folder, uintmax_t& available) {
  boost::system::error_code error;
  const fs::space_info info = fs::space(folder, error);
  if (error) {
    LLOG(ERROR) << "cannot read the free space of " << folder << ": " << error.message();
    return false;
  }
  available = info.available;
  return true;
}

std::string folderOf(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

VideoMerger::VideoMerger() : spaceQuery(availableSpace) {}

VideoMerger::~VideoMerger() {
  if (pipe) pipe->Release();
}

// Deletes a joined input (through its owner when it is the job's own) and
// says so on standard error, as the host expects, whether or not it worked.
void VideoMerger::removeJoined(Input& input, const char* prefix) {
  errno = 0;
  if (input.owned) {
    input.owned->discard();
  } else {
    std::remove(input.path.c_str());
  }
  std::perror(prefix);
}

int32_t VideoMerger::Prepare(const std::vector<std::string>& groupFiles, StitchParam const& param) {
  files.clear();
  for (const std::string& path : groupFiles) files.push_back({path, nullptr, path});
  return prepare(param);
}

int32_t VideoMerger::Prepare(const std::vector<std::shared_ptr<PartialFile>>& groupFiles,
                             StitchParam const& param) {
  files.clear();
  for (const auto& file : groupFiles) files.push_back({file->path(), file, ""});
  return prepare(param);
}

int32_t VideoMerger::prepare(StitchParam const& param) {
  if (files.size() < 2) {
    LLOG(ERROR) << "nothing to join: " << files.size() << " group file(s)";
    return -1;
  }
  const AVOutputFormat* format = av_guess_format(nullptr, param.output.dst.c_str(), nullptr);
  if (format == nullptr) {
    LLOG(ERROR) << "cannot join the group files into " << param.output.dst
                << ": its name matches no container format";
    return -1;
  }
  formatName = format->name;
  mode = param.blend.mode;
  // The groups' one clock: every join times the pictures on it.
  frameRate = AVRational{0, 1};
  if (!param.input.groups.empty()) {
    if (const auto* group = dynamic_cast<const VideoFileGroup*>(param.input.groups.front().get())) {
      if (group->rateNum > 0 && group->rateDen > 0) frameRate = AVRational{group->rateNum, group->rateDen};
    }
  }
  destination = param.output.dst;
  soundSpool = files.front().owned ? param.output.soundSpool : nullptr;
  if (soundSpool) sound = job_sound::plan(param, false);
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].owned) files[i].shown = destination + " (group " + std::to_string(i) + ")";
  }
  return 0;
}

bool VideoMerger::enoughSpace(const Input& left, const Input& right, const std::string& output,
                              const std::string& shown) const {
  boost::system::error_code leftError, rightError;
  const uintmax_t leftSize = fs::file_size(left.path, leftError);
  const uintmax_t rightSize = fs::file_size(right.path, rightError);
  if (leftError || rightError) {
    LLOG(ERROR) << "cannot read the size of " << (leftError ? left.shown : right.shown) << ": "
                << (leftError ? leftError : rightError).message();
    return false;
  }
  const std::string folder = folderOf(output);
  uintmax_t available = 0;
  if (!spaceQuery(folder, available)) {
    LLOG(ERROR) << "cannot join into " << shown << ": the free space of " << folder << " cannot be read";
    return false;
  }
  if (leftSize + rightSize > available) {
    LLOG(ERROR) << "not enough free space to join " << left.shown << " (" << leftSize << " bytes) and "
                << right.shown << " (" << rightSize << " bytes) into " << shown << ": " << available
                << " bytes available in " << folder;
    return false;
  }
  return true;
}

int32_t VideoMerger::Merge() {
  const int n = static_cast<int>(files.size());
  if (n < 2) return 0;
  Input current = files[0];
  for (int g = 1; g < n; ++g) {
    Input& right = files[g];
    const bool last = g == n - 1;
    // Every join writes a file of its own, made exclusively beside the
    // destination; the last one is moved onto the destination once finished.
    auto output = std::make_shared<PartialFile>(destination);
    if (!output->registered()) {
      LLOG(ERROR) << "cannot join into " << destination << ": no temporary file can be made beside it: "
                  << output->problem();
      return -1;
    }
    // Messages name the destination, never the job's temporary files.
    const std::string shownInto = last ? destination : destination + " (groups 0 to " + std::to_string(g) + ")";
    if (!enoughSpace(current, right, output->path(), shownInto)) return -1;

    auto leftSrc = std::make_shared<vlq::FileMediaSrc>(current.path);
    auto rightSrc = std::make_shared<vlq::FileMediaSrc>(right.path);
    // Through the file's descriptor, never its name (see PartialFile).
    auto sink = std::make_shared<vlq::MuxSink>(formatName, output->descriptorPath());
    sink->set_shown_path(shownInto);
    sink->stereo_mode_ = mode == vlq::halvo::kPano ? "mono" : "top-bottom";
    sink->spherical_mapping_ = "equirectangular";
    sink->frame_rate_ = frameRate;
    // The sound of every group joined so far, encoded once from the sound
    // kept raw: sample-exact at every join.
    std::shared_ptr<vlq::SoundTrack> track;
    if (soundSpool && sound.format.valid() && frameRate.num > 0 && frameRate.den > 0) {
      track = std::make_shared<vlq::SoundTrack>(sound.format, frameRate);
      if (!track->Open(shownInto)) return -1;
      track->ReadFrom(soundSpool->descriptor(), shownInto);
      sink->set_sound_track(track);
    }
    std::shared_ptr<PacketStage> stage = sink;
    if (wrapSink) stage = wrapSink(stage);
    for (auto& src : {leftSrc, rightSrc}) {
      src->video_sink_ = stage;
      if (!track) src->audio_sink_ = stage;
    }
    auto merge = std::make_shared<vlq::MergeMediaSrc>(leftSrc, rightSrc);
    pipe = std::make_shared<vlq::MediaPipe>();
    pipe->AddMediaSrc(merge);

    int32_t result = -1;
    bool cancelled = false;
    if (pipe->Prepare()) {
      result = vlq::halvo::RunPipe(pipe, n + g - 1, 2.0f * n - 1, -1, &cancelled);
    } else {
      LLOG(ERROR) << "cannot join " << current.shown << " and " << right.shown << " into " << shownInto
                  << ": an input does not open or the output cannot be set up";
    }
    pipe->Release();
    pipe.reset();
    merge.reset();
    leftSrc.reset();
    rightSrc.reset();
    stage.reset();

    // Only a file that was finished cleanly may replace its inputs; the
    // output goes with `output` unless it is moved into place.
    const bool finished = sink->FinishedCleanly();
    const bool written = sink->CreatedFile();
    sink.reset();
    if (result != 0 || (!cancelled && !finished)) {
      if (result == 0) LLOG(ERROR) << shownInto << " was not finished cleanly";
      LLOG(ERROR) << "joining " << current.shown << " and " << right.shown << " into " << shownInto << " failed";
      return -1;
    }
    std::string error;
    if (cancelled) {
      // What was joined so far is the job's result. A join cut short copies
      // its right input's packets in decode order only up to the cut, which
      // can leave a gap in the pictures (frames shown later decoded earlier),
      // so the job's own left input, whole, is kept; a left input that is not
      // the job's own stays where it is and the partial output is kept.
      job_ending::destinationCompleting();
      const bool kept = current.owned ? current.owned->commit(error)
                                      : written && finished && output->commit(error);
      LLOG(INFO) << "joining " << current.shown << " and " << right.shown << " was cancelled; "
                 << (kept ? destination + " holds what was joined"
                          : "nothing was kept" + (error.empty() ? "" : ": " + error));
      return 0;
    }
    // Give the host time to let go of the files before they disappear. The
    // last output is moved onto the destination after the pause: a signal in
    // it leaves no destination, never a complete one with a failed status. A
    // cancel ends the pause, and what is joined so far is the result.
    bool stop = false;
    {
      // Progress lines go on through the pause.
      const vlq::halvo::ProgressTicker stillJoining(n + g - 1, 2.0f * n - 1);
      stop = CancelLatch::waitFor(std::chrono::seconds(2)) && !last;
    }
    if (last || stop) job_ending::destinationCompleting();
    if ((last || stop) && !output->commit(error)) {
      LLOG(ERROR) << "cannot move the joined video to " << destination << ": " << error;
      return -1;
    }
    if (stop) {
      LLOG(INFO) << "cancelled after joining " << current.shown << " and " << right.shown << "; " << destination
                 << " holds what was joined";
    }
    removeJoined(current, "remove files1");
    removeJoined(right, "remove files2");
    if (stop) return 0;
    current = Input{output->path(), output, shownInto};
  }
  return 0;
}
