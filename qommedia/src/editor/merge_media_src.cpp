#include "editor/merge_media_src.h"

#include "llog.h"

namespace vlq {

MergeMediaSrc::MergeMediaSrc(std::shared_ptr<FileMediaSrc> left, std::shared_ptr<FileMediaSrc> right)
    : left_(std::move(left)), right_(std::move(right)), current_(left_) {
  // The left file's end is where its last picture and sound stop; the right
  // file's first picture and sound belong there, not its first packet's dts.
  // The left file's first picture belongs at 0 the same way (with B-frames
  // its first packet is decoded a reorder delay before it is shown).
  left_->set_rebase_on_start_time(true);
  right_->set_rebase_on_start_time(true);
}

MergeMediaSrc::~MergeMediaSrc() = default;

double MergeMediaSrc::progress() const { return (left_->progress() + right_->progress()) * 0.5; }

bool MergeMediaSrc::Prepare() {
  left_->state_callback_ = [this](MediaSrcState state, const any& data) { OnLeftState(state, data); };
  right_->state_callback_ = [this](MediaSrcState state, const any& data) { OnRightState(state, data); };
  return left_->Prepare() && right_->Prepare();
}

void MergeMediaSrc::Start(long long start_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_->Start(start_ms);
}

void MergeMediaSrc::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
  current_->Cancel();
}

void MergeMediaSrc::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  // Outside the lock: the left file's thread may be about to take it for its
  // end report, and the close waits for that thread.
  left_->Close();
  bool right_started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    right_started = current_ == right_;
  }
  if (right_started) right_->Close();
}

void MergeMediaSrc::OnLeftState(MediaSrcState state, const any& data) {
  if (state != kMediaSrcEnded) {
    Report(state, data, *left_);
    return;
  }
  if (data.type() != typeid(long long)) {
    LLOG(ERROR) << "merge src: the left file " << left_->path() << " reported its end without an end time";
    Report(kMediaSrcError, nullptr, *left_);
    return;
  }
  const long long end_ms = data.as<long long>();
  std::lock_guard<std::mutex> lock(mutex_);
  // A cancel or close that came first wins: the left file answers the cancel,
  // and the right one must not start playing into a finished run.
  if (canceled_ || closing_) return;
  current_ = right_;
  LLOG(INFO) << "start right src:" << end_ms;
  current_->StartAfter(*left_, end_ms);
}

void MergeMediaSrc::OnRightState(MediaSrcState state, const any& data) { Report(state, data, *right_); }

void MergeMediaSrc::Report(MediaSrcState state, const any& data, const FileMediaSrc& from) {
  if (state == kMediaSrcError) error_code_ = from.error_code();
  if (!state_callback_) {
    LLOG(WARNING) << "merge src: report " << static_cast<int>(state) << " of " << from.path()
                  << " dropped, nobody listens";
    return;
  }
  state_callback_(state, data);
}

}  // namespace vlq
