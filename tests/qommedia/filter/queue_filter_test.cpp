/*
 * Tests a bounded queue that passes items to the next stage on a worker thread. GateSink stands at
 * the end and holds the worker inside Filter until the test grants a permit or opens the gate,
 * which makes the queue's fill level predictable. QueueRig connects the two, and its PutLater runs
 * a Put that may block on another thread. The tests then check blocking, draining on Close,
 * cancellation and refusal.
 */
#include "editor/filter/queue_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "test_clips.h"

namespace {

using namespace std::chrono_literals;
using Item = std::shared_ptr<int>;

// A last stage that holds each item until the test lets it go, and can refuse.
class GateSink : public vlq::MediaSink<Item> {
 public:
  bool Init(vlq::MediaContext*) override { return true; }
  // An item is listed as entered before the wait and as delivered after it, so WaitEntered tells a
  // test that the worker is being held. The wait releases the mutex, so the test can still call
  // the other methods.
  bool Filter(vlq::MediaContext*, const Item& item) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_.push_back(*item);
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || open_; });
    // An open gate uses no permits; a closed one spends one per item, so each Permit lets a single
    // item through.
    if (!open_) --permits_;
    delivered_.push_back(*item);
    // Read after the wait, so a Refuse made while an item is held applies to that item. A refused
    // item still counts as delivered.
    return accept_;
  }
  void Close(vlq::MediaContext*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adds one entry per Close holding the number of items delivered so far: {4} means one Close,
    // after four items.
    delivered_at_close_.push_back(static_cast<int>(delivered_.size()));
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Permit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  void Refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_ = false;
  }
  // Waits (bounded) until `count` items have entered.
  bool WaitEntered(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_.size() >= count; });
  }
  std::vector<int> Delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::vector<int> DeliveredAtClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_at_close_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> entered_, delivered_, delivered_at_close_;
  int permits_ = 0;
  bool open_ = false;
  bool accept_ = true;
};

struct QueueRig {
  std::shared_ptr<vlq::QueueFilter<Item>> queue = std::make_shared<vlq::QueueFilter<Item>>();
  std::shared_ptr<GateSink> sink = std::make_shared<GateSink>();
  vlq::MediaContext ctx;

  explicit QueueRig(int max_size) {
    queue->max_size_ = max_size;
    queue->next_filter_ = sink;
    EXPECT_TRUE(queue->Init(&ctx));
  }
  // The gate must open before Close, or a worker held in GateSink would keep Close waiting. In
  // tests that have already closed the queue this is a repeated Close.
  ~QueueRig() {
    sink->Open();
    queue->Close(&ctx);
  }
  bool Put(int value) { return queue->Filter(&ctx, std::make_shared<int>(value)); }
  std::future<bool> PutLater(int value) {
    // The future's destructor waits for the task, so a future declared after the rig is finished
    // before the rig is destroyed.
    return std::async(std::launch::async, [this, value] { return Put(value); });
  }
};

TEST(QueueFilter, FullQueueBlocksUntilTheWorkerTakesOne) {
  QueueRig rig(3);
  ASSERT_TRUE(rig.Put(1));
  ASSERT_TRUE(rig.sink->WaitEntered(1));  // the worker holds 1
  // With 1 held by the sink, items 2, 3 and 4 fill the three places and 5 has to wait. Without the
  // wait above, 1 might still occupy a place and Put(4) would block.
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(rig.Put(i));
  auto fifth = rig.PutLater(5);
  EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);
  // Item 1 leaves the sink, the worker takes 2, and the freed place goes to 5.
  rig.sink->Permit();
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fifth.get());
}

TEST(QueueFilter, SizeZeroNeverBlocks) {
  QueueRig rig(0);
  auto many = std::async(std::launch::async, [&] {
    // The gate stays shut throughout, so all 50 calls return although the sink finishes nothing: a
    // size of 0 means no limit.
    for (int i = 0; i < 50; ++i) {
      if (!rig.Put(i)) return false;
    }
    return true;
  });
  ASSERT_EQ(many.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(many.get());
}

TEST(QueueFilter, CloseHandsEveryQueuedItemOnBeforeClosingTheNextStage) {
  QueueRig rig(3);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(rig.Put(i));
  // Close runs on its own thread because it has to wait for the sink, which the test opens only
  // afterwards.
  auto closing = std::async(std::launch::async, [&] {
    testing::internal::CaptureStdout();
    rig.queue->Close(&rig.ctx);
    return testing::internal::GetCapturedStdout();
  });
  rig.sink->Open();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_NE(closing.get().find("QueueFilter flush buffer."), std::string::npos);
  EXPECT_EQ(rig.sink->Delivered(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(rig.sink->DeliveredAtClose(), (std::vector<int>{4}));
  rig.queue->Close(&rig.ctx);  // a second Close neither waits nor closes again
  EXPECT_EQ(rig.sink->DeliveredAtClose().size(), 1u);
}

TEST(QueueFilter, CancelledCloseDropsQueuedItemsAndReleasesABlockedProducer) {
  QueueRig rig(1);
  ASSERT_TRUE(rig.Put(1));
  ASSERT_TRUE(rig.sink->WaitEntered(1));
  ASSERT_TRUE(rig.Put(2));
  auto blocked = rig.PutLater(3);
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  rig.ctx.cancel = true;
  auto closing = std::async(std::launch::async, [&] { rig.queue->Close(&rig.ctx); });
  // The gate is still shut, so no place has come free: it is the cancelled Close that wakes the
  // producer, with false.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  rig.sink->Open();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  // Item 1 was already inside the sink and is finished; 2 was queued and is dropped, and 3 never
  // got in.
  EXPECT_EQ(rig.sink->Delivered(), (std::vector<int>{1}));
  EXPECT_EQ(rig.sink->DeliveredAtClose(), (std::vector<int>{1}));
}

TEST(QueueFilter, AfterARefusalFilterReturnsFalseAtOnce) {
  QueueRig rig(1);
  rig.sink->Refuse();
  ASSERT_TRUE(rig.Put(1));
  ASSERT_TRUE(rig.sink->WaitEntered(1));
  ASSERT_TRUE(rig.Put(2));           // the queue is full now
  auto blocked = rig.PutLater(3);    // waits for room
  rig.sink->Permit();                // 1 is refused; the worker takes 2 and waits
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  ASSERT_TRUE(rig.sink->WaitEntered(2));
  // The worker has taken 2 and 3 was turned away, so there is room in the queue; the false comes
  // from the earlier refusal.
  ASSERT_TRUE(rig.Put(4) == false);
}

}  // namespace
