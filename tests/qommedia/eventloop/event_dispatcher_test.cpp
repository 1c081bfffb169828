/*
 * Exercises an event loop from outside: events are built with a handler and a dispatcher, posted,
 * and then observed through a recording handler. The fixture supplies a dispatcher that has not
 * been started, so each test can install its actions before calling Run. Handlers run on the
 * dispatcher thread, so the recorder's state is shared with the test thread and guarded by its
 * mutex. Dropped events are checked through captured stdout or through weak pointers that must
 * expire after Release. The last tests use events without any dispatcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "eventloop/event.h"
#include "eventloop/event_dispatcher.h"

namespace {

using namespace std::chrono_literals;

// Returns what body prints to stdout, including output from other threads meanwhile. GoogleTest
// allows one stdout capture at a time, so calls must not be nested.
std::string CaptureOf(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Records what it handles and on which thread; optional per-type actions.
class Recorder : public vlq::EventHandler {
 public:
  // The action is copied out under the lock and run without it, so it may block or post further
  // events while the test thread still reads Types(). The type is stored before the action runs,
  // which keeps the list in arrival order.
  void HandleEvent(const std::shared_ptr<vlq::Event>& event) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex);
      types.push_back(event->type());
      threads.push_back(std::this_thread::get_id());
      auto itr = actions.find(event->type());
      if (itr != actions.end()) action = itr->second;
    }
    if (action) action();
    std::lock_guard<std::mutex> lock(mutex);
    handled.notify_all();
  }

  // Waits (bounded) until `count` events were handled.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return handled.wait_for(lock, 10s, [&] { return types.size() >= count; });
  }

  std::vector<uint32_t> Types() {
    std::lock_guard<std::mutex> lock(mutex);
    return types;
  }

  std::mutex mutex;
  std::condition_variable handled;
  std::vector<uint32_t> types;
  // Filled together with types, so threads[i] is the thread that handled types[i].
  std::vector<std::thread::id> threads;
  // The tests write this map without the lock, so they do it before Run starts the dispatcher.
  std::map<uint32_t, std::function<void()>> actions;
};

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatcher = std::make_shared<vlq::EventDispatcher>();
    dispatcher->name = "test";
    recorder = std::make_shared<Recorder>();
  }
  // Some tests have already stopped or released the dispatcher, so both calls must tolerate being
  // repeated.
  void TearDown() override {
    dispatcher->Stop();
    dispatcher->Release();
  }
  std::shared_ptr<vlq::Event> Make(uint32_t type) { return vlq::NewEvent(type, recorder, dispatcher); }

  std::shared_ptr<vlq::EventDispatcher> dispatcher;
  std::shared_ptr<Recorder> recorder;
};

TEST_F(DispatcherTest, PostedEventsRunInOrderOnTheDispatcherThread) {
  dispatcher->Run();
  EXPECT_TRUE(Make(1)->Post());
  EXPECT_TRUE(Make(2)->Post());
  EXPECT_TRUE(Make(3)->Post());
  ASSERT_TRUE(recorder->WaitFor(3));
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{1, 2, 3}));
  // The threads vector has no locking accessor, so the test takes the recorder's mutex itself.
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_NE(recorder->threads[0], std::this_thread::get_id());
  EXPECT_EQ(recorder->threads[0], recorder->threads[1]);
  EXPECT_EQ(recorder->threads[1], recorder->threads[2]);
}

TEST_F(DispatcherTest, EventPostedFromHandlerRunsAfterIt) {
  // No lock is held while a handler runs, so it can post to its own loop.
  recorder->actions[1] = [&] { Make(3)->Post(); };
  dispatcher->Run();
  Make(1)->Post();
  // The test posts only event 1; the second one counted here is the 3 posted by its action.
  ASSERT_TRUE(recorder->WaitFor(2));
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(DispatcherTest, DelayedEventsFireInDeadlineOrder) {
  // The first handler sleeps past the second event's deadline: its timer gets
  // no wait. The third, posted before the second, waits on a real timer far
  // beyond that, so it must come last.
  recorder->actions[1] = [] { std::this_thread::sleep_for(30ms); };
  dispatcher->Run();
  Make(1)->Post();
  // Posting order is 1, 3, 2, but the delays are 250 for 3 and 1 for 2, so a loop that ignored
  // deadlines would fail the expected 1, 2, 3.
  Make(3)->PostWithDelay(250);
  auto late = Make(2);
  EXPECT_TRUE(late->PostWithDelay(1));
  EXPECT_EQ(late->delay(), 1);
  ASSERT_TRUE(recorder->WaitFor(3));
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(DispatcherTest, AfterStopPostingIsRefusedAndLogged) {
  dispatcher->Run();
  dispatcher->Stop();
  dispatcher->Stop();  // a second Stop does nothing
  // Starts as true so that the check below passes only if Post really returned false.
  bool posted = true;
  const std::string out = CaptureOf([&] { posted = Make(7)->Post(); });
  EXPECT_FALSE(posted);
  EXPECT_NE(out.find("[ERROR "), std::string::npos) << out;
  EXPECT_NE(out.find("try to regsiter when not runnig:test what:7"), std::string::npos) << out;
  dispatcher->Release();
  EXPECT_TRUE(recorder->Types().empty());
}

// The promise keeps handler 1 waiting until event 2 is queued, so Stop is called with work still
// pending. Event 2 must then neither run nor outlive Release.
TEST_F(DispatcherTest, StopFromHandlerLeavesLaterEventsAndReleaseDropsThem) {
  std::promise<void> queued;
  auto queued_future = queued.get_future().share();
  recorder->actions[1] = [&] {
    queued_future.wait();
    dispatcher->Stop();
  };
  dispatcher->Run();
  Make(1)->Post();
  auto pending = Make(2);
  std::weak_ptr<vlq::Event> watch = pending;
  pending->Post();
  // Gives up the test's own reference; from here watch can expire only when the dispatcher lets go
  // of the event.
  pending.reset();
  // Lets handler 1 go on to call Stop, now that event 2 has been posted.
  queued.set_value();
  ASSERT_TRUE(recorder->WaitFor(1));
  dispatcher->Release();
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(watch.expired());
}

TEST_F(DispatcherTest, ReleaseDropsArmedTimers) {
  dispatcher->Run();
  auto armed = Make(4);
  std::weak_ptr<vlq::Event> watch = armed;
  // The delay is far longer than the test, so event 4 is still waiting when the dispatcher is
  // released.
  armed->PostWithDelay(60000);
  armed.reset();
  // Handling event 5 shows that the loop is running while event 4 is pending.
  Make(5)->Post();
  ASSERT_TRUE(recorder->WaitFor(1));
  dispatcher->Stop();
  dispatcher->Release();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{5}));
}

// Covers a dispatcher that never had Run called: Stop and Release must still return, and Release
// must still log its line.
TEST(Dispatcher, NeverRunReleasesWithoutFreeing) {
  auto dispatcher = std::make_shared<vlq::EventDispatcher>();
  dispatcher->name = "idle";
  const std::string out = CaptureOf([&] {
    dispatcher->Stop();
    dispatcher->Release();
  });
  EXPECT_NE(out.find("[idle] dispatcher release"), std::string::npos) << out;
}

TEST_F(DispatcherTest, EventWhoseHandlerIsGoneIsDropped) {
  auto gone = std::make_shared<Recorder>();
  auto event = vlq::NewEvent(9, gone, dispatcher);
  // Drops the only reference the test holds. The expected log line and the missing 9 show that an
  // event does not keep its handler alive.
  gone.reset();
  const std::string out = CaptureOf([&] {
    dispatcher->Run();
    event->Post();
    Make(1)->Post();  // handled after the dropped one
    // Event 1 is posted after event 9, so once it is recorded the log line for 9 has been written
    // and the capture can end.
    recorder->WaitFor(1);
  });
  EXPECT_NE(out.find("invalid handler session "), std::string::npos) << out;
  EXPECT_EQ(recorder->Types(), (std::vector<uint32_t>{1}));
}

TEST(Event, PostWithoutDispatcherIsDropped) {
  // With no dispatcher to go to, Post has to report false and log the reason.
  auto event = vlq::NewEvent(1, nullptr, nullptr);
  bool posted = true;
  const std::string out = CaptureOf([&] { posted = event->Post(); });
  EXPECT_FALSE(posted);
  EXPECT_NE(out.find("weak dispatcher is invalid now"), std::string::npos) << out;
}

TEST(Event, GetDataCopyReadsOnlyTheStoredType) {
  auto event = vlq::NewEvent(1, nullptr, nullptr);
  event->SetData("index", 4);
  event->SetData("index", 5);  // a second store replaces the first
  int index = -1;
  EXPECT_TRUE(event->GetDataCopy("index", index));
  EXPECT_EQ(index, 5);
  long long wide = 0;
  // The stored int is not widened to long long: asking for another type throws instead of
  // converting.
  EXPECT_THROW(event->GetDataCopy("index", wide), std::bad_cast);

  auto empty = vlq::NewEvent(2, nullptr, nullptr);
  // A marker value: a lookup that finds no key must return false and leave the output variable at
  // 17.
  index = 17;
  bool found = true;
  const std::string out = CaptureOf([&] { found = empty->GetDataCopy("index", index); });
  EXPECT_FALSE(found);
  EXPECT_EQ(index, 17);
  EXPECT_NE(out.find("[INFO "), std::string::npos);
  EXPECT_NE(out.find("unable to find key: index"), std::string::npos) << out;
}

TEST(Event, CloneCopiesValuesAndCanChangeType) {
  auto event = vlq::NewEvent(1, nullptr, nullptr);
  event->SetData("index", 3);
  auto copy = vlq::CloneEventAndAlterType(event, 8);
  // Changing the original after the clone shows that the copy has its own value: it still reads 3,
  // not 9.
  event->SetData("index", 9);
  int index = 0;
  EXPECT_TRUE(copy->GetDataCopy("index", index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(copy->type(), 8u);
  EXPECT_EQ(copy->delay(), 0);
}

}  // namespace
