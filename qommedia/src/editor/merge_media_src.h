#pragma once
// Plays two files one after the other as one source: the left file, then, once
// it has ended, the right file, whose pictures carry on where the left file's
// last picture stops and whose sound carries on after the left file's sound. Both files
// feed the sinks their creator set; the joined run reports once, at the right
// file's end.

#include <memory>
#include <mutex>

#include "editor/file_media_src.h"
#include "editor/media_src.h"

namespace vlq {

class MergeMediaSrc : public MediaSrc {
 public:
  MergeMediaSrc(std::shared_ptr<FileMediaSrc> left, std::shared_ptr<FileMediaSrc> right);
  ~MergeMediaSrc() override;

  // Each file counts for one half.
  double progress() const override;
  // Opens both files and initialises their sinks; the right one only when the
  // left one succeeded.
  bool Prepare() override;
  void Start(long long start_ms) override;
  void Cancel() override;
  // Closes the left file, and the right one when it was started.
  void Close() override;

 private:
  void OnLeftState(MediaSrcState state, const any& data);
  void OnRightState(MediaSrcState state, const any& data);
  // Passes a report on; dropped when nobody listens.
  void Report(MediaSrcState state, const any& data, const FileMediaSrc& from);

  std::shared_ptr<FileMediaSrc> left_;
  std::shared_ptr<FileMediaSrc> right_;
  // Guards current_ and the flags, and orders the switch to the right file
  // against Start, Cancel and Close. Never held while a file closes: the left
  // file's thread may be waiting for it inside its end report.
  std::mutex mutex_;
  std::shared_ptr<FileMediaSrc> current_;
  bool canceled_ = false;
  bool closing_ = false;
};

}  // namespace vlq
