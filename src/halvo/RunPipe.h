#pragma once
// Runs one media pipe to its end while printing the job's progress on standard
// output and listening for "cancel" on standard input.

#include <cstdint>
#include <memory>

namespace vlq {
class MediaPipe;
}

namespace vlq::halvo {

// `index` units of a job of `count` units are done before this pipe; a
// `timeout` in seconds below 1 means none. 0 when the pipe ended or was
// cancelled, -1 when it failed; `cancelled` (optional) tells whether a 0 came
// from a cancel (the word or the timeout). A cancel the job already holds
// (CancelLatch) stops the pipe at once. No pipe callback runs on this call's
// state after it returns.
int32_t RunPipe(std::shared_ptr<vlq::MediaPipe>& pipe, int32_t index, float count, int32_t timeout,
                bool* cancelled = nullptr);

}  // namespace vlq::halvo
