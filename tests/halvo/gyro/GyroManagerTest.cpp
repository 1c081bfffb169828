/*
 * Checks how GyroManager turns binary gyro files into a time-ordered list and how a reader moves
 * through it. The file-based tests build their bytes with GyroFileBuilder, load them from a
 * scratch folder, then rewind with jump and drain the list with next to compare it with what was
 * written. Log lines are part of the contract, so load and jump run with stdout captured. Captures
 * cannot nest: each must be closed before a helper that opens its own is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support/TestSupport.h"
#include "GyroFiles.h"
#include "model/GyroManager.h"

using gyro_test::GyroFileBuilder;
using halvo_test::logTexts;

namespace {

// Every sample from the start of the list, in order.
std::vector<GyroManager::Sample> allSamples(GyroManager& manager) {
  // jump prints the position it chose, which would clutter the test output, so the text is
  // captured and dropped.
  testing::internal::CaptureStdout();
  // Minus infinity lies before every timestamp, so jump falls back to the very first sample.
  // Jumping to 0 would not do: where several samples share the time 0, it picks the last of them.
  manager.jump(-std::numeric_limits<double>::infinity());
  testing::internal::GetCapturedStdout();
  std::vector<GyroManager::Sample> out;
  // next gives a null sample at the end, which stops the loop. The manager is then left at its
  // end, so a later read has to jump again.
  while (auto s = manager.next()) {
    out.push_back(s);
  }
  return out;
}

std::vector<double> timestamps(const std::vector<GyroManager::Sample>& samples) {
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(s->timestamp);
  return out;
}

std::vector<double> gyroX(const std::vector<GyroManager::Sample>& samples) {
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(s->gyro.x);
  return out;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

struct LoadResult {
  bool ok;
  std::string output;
};

LoadResult loadCapturing(GyroManager& manager, const std::string& path, bool append, int version) {
  testing::internal::CaptureStdout();
  // The result is stored first because load has to finish before the captured text is fetched.
  const bool ok = manager.load(path, append, version);
  return {ok, testing::internal::GetCapturedStdout()};
}

}  // namespace

// Each record's gyroscope x tells which record it is.
TEST(GyroManagerTest, FramesRecordsByVersion) {
  // Damaged files count as loaded too: load returns true, the records completed before the damage
  // stay, and one ERROR names the read that failed.
  struct Case {
    const char* name;
    int version;
    std::string bytes;
    std::vector<double> times;  // after sorting
    std::vector<double> ids;    // gyroscope x, after sorting
    const char* error;          // expected ERROR text, or nullptr for a clean end
  };
  // Versions 2 and 3 read integers until a -1, then a timestamp and six values, so 5, 7, -1, 10.5
  // gives a record at 10.5. Version 1 skips doubles until one reaches 1000: 3.0 and 999.9 are
  // passed over and 1000.0 is taken. Version 0 and below have six values and no timestamp; their
  // times are all 0, so sorting must keep equal times in file order. A file that ends exactly
  // after a record is a clean end, while five stray bytes are too few for an 8-byte number and
  // give an error.
  const Case cases[] = {
      {"v2 extra markers", 2,
       GyroFileBuilder()
           .int64(5).int64(7).int64(-1).real(10.5).values(1, 0, 0, 0, 0, 1)
           .int64(-1).real(10.0).values(2, 0, 0, 0, 0, 1)
           .int64(0).int64(-1).real(10.25).values(3, 0, 0, 0, 0, 1)
           .bytes(),
       {10.0, 10.25, 10.5}, {2, 3, 1}, nullptr},
      {"v3 frames like v2", 3, GyroFileBuilder().record2(4.0, 1, 0, 0, 0, 0, 1).bytes(), {4.0},
       {1}, nullptr},
      {"v2 truncated values", 2,
       GyroFileBuilder().record2(1.0, 1, 0, 0, 0, 0, 1).int64(-1).real(2.0).real(9).real(9).bytes(),
       {1.0}, {1}, "read double failed"},
      {"v2 truncated markers", 2,
       GyroFileBuilder().record2(1.0, 1, 0, 0, 0, 0, 1).int64(3).int64(4).bytes(), {1.0}, {1},
       "read int64_t failed"},
      {"v2 partial number", 2,
       GyroFileBuilder().record2(1.0, 1, 0, 0, 0, 0, 1).bytes() + std::string(5, '\x01'), {1.0},
       {1}, "read int64_t failed"},
      {"v1 skips small doubles", 1,
       GyroFileBuilder()
           .real(1500.0).values(1, 0, 0, 0, 0, 1)
           .real(3.0).real(999.9).real(1000.0).values(2, 0, 0, 0, 0, 1)
           .bytes(),
       {1000.0, 1500.0}, {2, 1}, nullptr},
      {"v1 truncated", 1,
       GyroFileBuilder().real(1200.0).values(1, 0, 0, 0, 0, 1).real(5.0).bytes(), {1200.0}, {1},
       "read double failed"},
      {"v0 keeps file order", 0,
       GyroFileBuilder().values(1, 0, 0, 0, 0, 1).values(2, 0, 0, 0, 0, 1).values(3, 0, 0, 0, 0, 1)
           .bytes(),
       {0, 0, 0}, {1, 2, 3}, nullptr},
      {"negative version has no timestamp", -1, GyroFileBuilder().values(4, 0, 0, 0, 0, 1).bytes(),
       {0}, {4}, nullptr},
      {"empty file", 2, std::string(), {}, {}, nullptr},
  };
  halvo_test::ScratchDir dir("gyro-framing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("gyro.bin");
    halvo_test::writeFile(path, c.bytes);
    // A fresh manager for each case, so no sample or position carries over from the case before.
    GyroManager manager;
    const LoadResult r = loadCapturing(manager, path, false, c.version);
    EXPECT_TRUE(r.ok);
    const auto samples = allSamples(manager);
    // Exact comparison is right here, since the file holds the bits of the doubles themselves.
    EXPECT_EQ(timestamps(samples), c.times);
    EXPECT_EQ(gyroX(samples), c.ids);
    const auto errors = logTexts(r.output, "ERROR");
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u) << r.output;
      EXPECT_NE(errors[0].find("error when read gyro data:"), std::string::npos);
      EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << r.output;
    }
    // The size is logged after a failed read as well, and counts just the records that were kept.
    EXPECT_TRUE(anyContains(logTexts(r.output, "INFO"),
                            "gyro size:" + std::to_string(c.times.size())))
        << r.output;
  }
}

TEST(GyroManagerTest, SensorValuesFollowTheTimestampInFileOrder) {
  halvo_test::ScratchDir dir("gyro-values");
  const std::string path = dir.file("gyro.bin");
  // Six different values, some negative, so that swapped axes, a lost sign or mixed-up sensors
  // would show. Exact equality also rules out single precision, because 0.1 stored as a float
  // differs from 0.1 as a double.
  halvo_test::writeFile(path, GyroFileBuilder().record2(7.5, 0.1, -0.2, 0.3, -9.7, 0.4, 1.5).bytes());
  GyroManager manager;
  loadCapturing(manager, path, false, 2);
  const auto samples = allSamples(manager);
  ASSERT_EQ(samples.size(), 1u);
  const auto& s = *samples[0];
  EXPECT_EQ(s.timestamp, 7.5);
  EXPECT_EQ(s.gyro.x, 0.1);
  EXPECT_EQ(s.gyro.y, -0.2);
  EXPECT_EQ(s.gyro.z, 0.3);
  EXPECT_EQ(s.acc.x, -9.7);
  EXPECT_EQ(s.acc.y, 0.4);
  EXPECT_EQ(s.acc.z, 1.5);
}

TEST(GyroManagerTest, AppendedFilesMergeInTimeOrder) {
  halvo_test::ScratchDir dir("gyro-append");
  const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), c = dir.file("c.bin");
  halvo_test::writeFile(a, GyroFileBuilder()
                               .record2(1, 1, 0, 0, 0, 0, 1)
                               .record2(3, 3, 0, 0, 0, 0, 1)
                               .record2(5, 5, 0, 0, 0, 0, 1)
                               .bytes());
  // This file is out of order in itself and its times fall between those of the first, so simply
  // adding it at the end would give 1, 3, 5, 4, 2.
  halvo_test::writeFile(b, GyroFileBuilder()
                               .record2(4, 4, 0, 0, 0, 0, 1)
                               .record2(2, 2, 0, 0, 0, 0, 1)
                               .bytes());
  halvo_test::writeFile(c, GyroFileBuilder().record2(9, 9, 0, 0, 0, 0, 1).bytes());

  GyroManager manager;
  loadCapturing(manager, a, true, 2);
  const LoadResult second = loadCapturing(manager, b, true, 2);
  // The logged size is that of the whole list, 3 + 2 = 5, not of the file just added.
  EXPECT_TRUE(anyContains(logTexts(second.output, "INFO"), "gyro size:5"));
  auto samples = allSamples(manager);
  EXPECT_EQ(timestamps(samples), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(gyroX(samples), (std::vector<double>{1, 2, 3, 4, 5}));

  // Without append the list starts again.
  loadCapturing(manager, c, false, 2);
  EXPECT_EQ(timestamps(allSamples(manager)), (std::vector<double>{9}));
}

TEST(GyroManagerTest, AFileThatCannotBeOpenedFailsAndKeepsTheList) {
  halvo_test::ScratchDir dir("gyro-missing");
  const std::string good = dir.file("good.bin");
  halvo_test::writeFile(good, GyroFileBuilder().record2(1, 1, 0, 0, 0, 0, 1).bytes());
  GyroManager manager;
  ASSERT_TRUE(loadCapturing(manager, good, true, 2).ok);

  // The second path is a folder. On Linux a folder can be opened for reading and fails only once
  // it is read, so a successful open alone must not count as a loaded file.
  for (const std::string& bad : {dir.file("missing.bin"), dir.path()}) {
    SCOPED_TRACE(bad);
    const LoadResult r = loadCapturing(manager, bad, true, 2);
    EXPECT_FALSE(r.ok);
    const auto errors = logTexts(r.output, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.output;
    EXPECT_NE(errors[0].find(bad), std::string::npos) << errors[0];
    // The earlier sample must survive both failures, even though the load was asked to append.
    EXPECT_EQ(timestamps(allSamples(manager)), (std::vector<double>{1}));
  }
}

TEST(GyroManagerTest, RecordsWithoutANumericTimestampAreDropped) {
  halvo_test::ScratchDir dir("gyro-nan");
  const std::string path = dir.file("gyro.bin");
  // NaN compares false with every number, so one such timestamp would break the ordering that
  // sorting and searching by time depend on.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  halvo_test::writeFile(path, GyroFileBuilder()
                                  .record2(3, 3, 0, 0, 0, 0, 1)
                                  .record2(nan, 8, 0, 0, 0, 0, 1)
                                  .record2(1, 1, 0, 0, 0, 0, 1)
                                  .bytes());
  GyroManager manager;
  const LoadResult r = loadCapturing(manager, path, false, 2);
  EXPECT_TRUE(r.ok);
  // Only the record with id 8 goes; its neighbours are kept and sorted, and the load still
  // succeeds. The WARNING names the file so that the loss can be traced.
  EXPECT_EQ(timestamps(allSamples(manager)), (std::vector<double>{1, 3}));
  EXPECT_TRUE(anyContains(logTexts(r.output, "WARNING"), path));
}

TEST(GyroManagerTest, JumpPicksTheLastSampleAtOrBeforeTheTime) {
  halvo_test::ScratchDir dir("gyro-jump");
  const std::string path = dir.file("gyro.bin");
  // The ids 2 and 22 share the time 2.0, which lets the test see which of two equal samples is
  // chosen. That choice is only defined because equal times keep their file order.
  halvo_test::writeFile(path, GyroFileBuilder()
                                  .record2(1.0, 1, 0, 0, 0, 0, 1)
                                  .record2(2.0, 2, 0, 0, 0, 0, 1)
                                  .record2(2.0, 22, 0, 0, 0, 0, 1)
                                  .record2(3.0, 3, 0, 0, 0, 0, 1)
                                  .bytes());
  GyroManager manager;
  loadCapturing(manager, path, false, 2);

  struct Case {
    double t;
    double id;
    const char* printed;
  };
  // The printed time is that of the chosen sample, not the one asked for: 2.999 lands on the
  // second sample at 2.0 and prints 2.000000. A time before the list falls back to the first
  // sample.
  const Case cases[] = {
      {0.5, 1, "jump to :1.000000\n"},     // before the first sample
      {1.0, 1, "jump to :1.000000\n"},     // exactly at a sample
      {2.0, 22, "jump to :2.000000\n"},    // the last of equal timestamps
      {2.999, 22, "jump to :2.000000\n"},
      {3.0, 3, "jump to :3.000000\n"},
      {100.0, 3, "jump to :3.000000\n"},   // after the last sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    testing::internal::CaptureStdout();
    manager.jump(c.t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // peekNext does not advance, so calling it twice gives the same sample.
    ASSERT_TRUE(manager.peekNext());
    EXPECT_EQ(manager.peekNext()->gyro.x, c.id);
  }

  // At the end, next gives nothing and stays.
  testing::internal::CaptureStdout();
  // Any time past the end selects the last sample, which leaves exactly one for next to return.
  manager.jump(100.0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(manager.next()->gyro.x, 3);
  // Asked twice, to show that the position stays at the end and does not run past it or wrap
  // around to the start.
  EXPECT_FALSE(manager.next());
  EXPECT_FALSE(manager.next());
  EXPECT_FALSE(manager.peekNext());
}

TEST(GyroManagerTest, AnEmptyListJumpsSilently) {
  GyroManager manager;
  testing::internal::CaptureStdout();
  manager.jump(5.0);
  // With no sample to land on there is no time to report, so nothing is printed, and both ways of
  // reading give null.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(manager.peekNext());
  EXPECT_FALSE(manager.next());
}
