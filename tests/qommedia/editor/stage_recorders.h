/*
 * A templated sink for the end of a filter chain in tests, which appends each lifecycle call and
 * each item to vectors guarded by one mutex. Stages may call it from their own threads while the
 * test thread reads through accessors that return copies made under the same lock. WaitItems
 * sleeps on the condition variable that Notify, Filter and Close signal. The settings init_result
 * and delay are plain public fields, so set them before the chain starts.
 */
#pragma once
// Last stages of a chain that record what reaches them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "av_toolbox/packet_util.h"
#include "editor/filter/media_filter.h"

namespace vlq::test {

// Records calls as words ("notify0", "item", "close") and each item.
template <typename T>
class Recorder : public MediaSink<T> {
 public:
  bool Init(MediaContext*) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("init");
    return init_result;
  }
  void Notify(MediaContext*, const MediaNotify& notify) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("notify" + std::to_string(notify.type));
    // A notice whose payload is not a long long is still listed in calls but adds no timestamp.
    if (notify.type == MediaNotify::kFirstVideoTimestamp && notify.data.type() == typeid(long long)) {
      first_video_timestamps.push_back(notify.data.as<long long>());
    }
    changed.notify_all();
  }
  bool Filter(MediaContext* ctx, const T& item) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Items arriving after cancellation are counted here, yet still recorded and accepted.
      if (ctx->cancel) ++after_cancel;
      calls.push_back("item");
      items.push_back(item);
      changed.notify_all();
    }
    // The lock is already released, so a slow stage does not hold up the accessors or WaitItems.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return true;
  }
  void Close(MediaContext*) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("close");
    ++closes;
    changed.notify_all();
  }

  bool WaitItems(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives false after 20 seconds with too few items; items recorded before the wait began count
    // too.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return items.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // What each first-video-timestamp notice carried.
  std::vector<long long> FirstVideoTimestamps() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_video_timestamps;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes;
  }
  int AfterCancel() {
    std::lock_guard<std::mutex> lock(mutex);
    return after_cancel;
  }

  bool init_result = true;
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<T> items;
  std::vector<long long> first_video_timestamps;
  int closes = 0;
  int after_cancel = 0;
};

using FrameRecorder = Recorder<std::shared_ptr<AVFrame>>;
using PacketRecorder = Recorder<std::shared_ptr<QOMPacket>>;

}  // namespace vlq::test
