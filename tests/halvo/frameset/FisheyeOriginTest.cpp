// The frame set: each slot filled once, bad indices refused, safe to fill from
// one thread per lens.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <thread>

#include "../support/TestSupport.h"
#include "model/FisheyeOrigin.h"

namespace {

// All channels hold `value`, so one byte is enough to tell which image a slot contains. Each call
// allocates its own pixels.
cv::Mat lensImage(int value) { return cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(value)); }

}  // namespace

TEST(FisheyeOrigin, FillsEachSlotOnceAndRefusesBadIndices) {
  auto set = std::make_shared<FisheyeOrigin<cv::Mat>>(6);
  ASSERT_EQ(set->frames.size(), 6u);
  // Reading a slot before it is filled gives an empty image rather than an error.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(set->getFrameAt(i).empty());

  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; ++i) set->addFrameAt(i, lensImage(10 * i));
  EXPECT_TRUE(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR").empty());
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(set->filled[i]);
    EXPECT_EQ(set->getFrameAt(i).at<cv::Vec3b>(0, 0)[0], 10 * i);
  }

  testing::internal::CaptureStdout();
  set->addFrameAt(6, lensImage(99));
  set->addFrameAt(-1, lensImage(99));
  // Slot 2 already holds 20, so this 99 must be refused with a message and must not replace it.
  set->addFrameAt(2, lensImage(99));
  EXPECT_EQ(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR"),
            (std::vector<std::string>{"index out of bounds when addframe,index:6",
                                      "index out of bounds when addframe,index:-1",
                                      "frame has been added"}));
  EXPECT_EQ(set->getFrameAt(2).at<cv::Vec3b>(0, 0)[0], 20);  // the first frame stays
  EXPECT_EQ(set->frames.size(), 6u);
  // Bad indices are refused on reading too, with an empty image in place of an exception.
  EXPECT_TRUE(set->getFrameAt(-1).empty());
  EXPECT_TRUE(set->getFrameAt(6).empty());

  // The frame handed out shares the slot's pixels.
  set->getFrameAt(3).setTo(cv::Scalar::all(7));
  EXPECT_EQ(set->frames[3].at<cv::Vec3b>(1, 1)[2], 7);
}

TEST(FisheyeOrigin, EmptySetsAndEmptyFrames) {
  // A set without slots is allowed; even index 0 is then out of bounds.
  FisheyeOrigin<cv::Mat> none(0);
  testing::internal::CaptureStdout();
  none.addFrameAt(0, lensImage(1));
  EXPECT_EQ(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR"),
            (std::vector<std::string>{"index out of bounds when addframe,index:0"}));
  EXPECT_TRUE(none.getFrameAt(0).empty());

  // An empty frame is accepted and marks the slot filled.
  FisheyeOrigin<std::shared_ptr<int>> frames(2);
  frames.addFrameAt(1, nullptr);
  EXPECT_TRUE(frames.filled[1]);
  EXPECT_FALSE(frames.filled[0]);

  // Converted to an unsigned size, -1 becomes enormous, and std::vector answers a size beyond its
  // maximum with length_error.
  EXPECT_THROW(FisheyeOrigin<cv::Mat>(-1), std::length_error);
}

TEST(FisheyeOrigin, SixThreadsFillTheirOwnSlotsAtOnce) {
  constexpr int kLenses = 6;
  // Repeated because a race depends on timing and may not show in a single round.
  for (int round = 0; round < 20; ++round) {
    auto set = std::make_shared<FisheyeOrigin<std::shared_ptr<int>>>(kLenses);
    std::vector<std::thread> lenses;
    testing::internal::CaptureStdout();
    for (int i = 0; i < kLenses; ++i) {
      // `i` is captured by value, since the loop changes it while the threads run. The copied
      // pointer keeps the set alive for each thread.
      lenses.emplace_back([set, i] { set->addFrameAt(i, std::make_shared<int>(i)); });
    }
    // All threads must be done before the output and slots are read, and destroying a thread that
    // was not joined ends the program.
    for (auto& lens : lenses) lens.join();
    EXPECT_TRUE(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR").empty());
    for (int i = 0; i < kLenses; ++i) {
      ASSERT_TRUE(set->filled[i]);
      EXPECT_EQ(*set->getFrameAt(i), i);
    }
  }
}

TEST(FisheyeOrigin, TwoThreadsOnOneSlotStoreExactlyOneFrame) {
  for (int round = 0; round < 20; ++round) {
    FisheyeOrigin<cv::Mat> set(6);
    testing::internal::CaptureStdout();
    std::thread first([&] { set.addFrameAt(4, lensImage(1)); });
    std::thread second([&] { set.addFrameAt(4, lensImage(2)); });
    first.join();
    second.join();
    // Whichever thread comes second is refused, so exactly one message appears; which image stays
    // is left open.
    EXPECT_EQ(halvo_test::logTexts(testing::internal::GetCapturedStdout(), "ERROR"),
              (std::vector<std::string>{"frame has been added"}));
    const int stored = set.getFrameAt(4).at<cv::Vec3b>(0, 0)[0];
    EXPECT_TRUE(stored == 1 || stored == 2);
  }
}

TEST(FisheyeOrigin, SlotsCanBeEmptiedMovedAndRefilledUnderTheMutex) {
  // What the frame synchroniser does with its sets.
  FisheyeOrigin<std::shared_ptr<int>> current(3), next(3);
  for (int i = 0; i < 3; ++i) current.addFrameAt(i, std::make_shared<int>(i));
  std::thread lens([&] {
    // Moving a frame touches both sets, so both mutexes are held. Code that locks the same two
    // sets elsewhere needs the same order, or two threads can block each other for good.
    std::lock_guard<std::mutex> lockCurrent(current.mutex);
    std::lock_guard<std::mutex> lockNext(next.mutex);
    next.frames[1] = std::move(current.frames[1]);
    // Writing to `frames` directly bypasses addFrameAt, so the flag has to be set by hand.
    next.filled[1] = true;
    current.frames[1] = std::make_shared<int>(42);  // a repeat of an older frame
    current.frames[2].reset();                      // a dropped frame
    // Cleared together with the frame, so that the addFrameAt below can fill the slot again.
    current.filled[2] = false;
  });
  lens.join();
  EXPECT_EQ(*next.getFrameAt(1), 1);
  EXPECT_EQ(*current.getFrameAt(1), 42);
  EXPECT_EQ(current.getFrameAt(2), nullptr);
  current.addFrameAt(2, std::make_shared<int>(7));
  EXPECT_EQ(*current.getFrameAt(2), 7);
}
