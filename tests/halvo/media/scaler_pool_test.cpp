// Scaler pool: one scaler per shape, first in first out however often an entry
// is used, scalers outliving their entry, and no entry for a pair that cannot
// be converted.

#include <gtest/gtest.h>

#include "av_toolbox/frame_util.h"
#include "media/scaler_pool.h"
#include "test_clips.h"

namespace {

using vlq::test::LogCapture;

std::shared_ptr<AVFrame> Frame(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  return vlq::NewAVFrame(width, height, format, 32);
}

TEST(ScalerPoolTest, ARepeatedShapeReturnsTheSameScaler) {
  ScalerPool pool(5);
  auto frame = Frame(320, 160);
  std::shared_ptr<vlq::Scaler> first;
  {
    LogCapture log;
    first = pool.getScaler(frame, 320, 160, AV_PIX_FMT_BGR24);
    EXPECT_EQ(log.Count("get scaler03"), 1);
    EXPECT_EQ(log.Count("create scaler:03"), 1);
  }
  ASSERT_TRUE(first);
  {
    LogCapture log;
    EXPECT_EQ(pool.getScaler(frame, 320, 160, AV_PIX_FMT_BGR24), first);
    EXPECT_EQ(log.Count("get scaler03"), 1);
    EXPECT_EQ(log.Count("create scaler:"), 0);
  }
  EXPECT_EQ(pool.findScalerBySrcFrame(frame, 320, 160, AV_PIX_FMT_BGR24), first);

  // Every one of the six values is part of the key.
  auto taller = Frame(320, 162);
  auto wider = Frame(322, 160);
  auto nv12 = Frame(320, 160, AV_PIX_FMT_NV12);
  const std::vector<std::shared_ptr<vlq::Scaler>> others = {
      pool.getScaler(taller, 320, 160, AV_PIX_FMT_BGR24), pool.getScaler(wider, 320, 160, AV_PIX_FMT_BGR24),
      pool.getScaler(nv12, 320, 160, AV_PIX_FMT_BGR24), pool.getScaler(frame, 320, 160, AV_PIX_FMT_RGB24),
      pool.getScaler(frame, 160, 160, AV_PIX_FMT_BGR24)};
  for (const auto& other : others) {
    ASSERT_TRUE(other);
    EXPECT_NE(other, first);
  }
  EXPECT_EQ(others[3]->format(), AV_PIX_FMT_RGB24);
  EXPECT_EQ(others[4]->width(), 160);
}

TEST(ScalerPoolTest, TheFirstMadeEntryLeavesFirstWhateverItsUse) {
  for (int capacity : {4, 5}) {
    SCOPED_TRACE(capacity);
    ScalerPool pool(capacity);
    std::vector<std::shared_ptr<AVFrame>> frames;
    std::vector<std::shared_ptr<vlq::Scaler>> made;
    for (int i = 0; i <= capacity; ++i) frames.push_back(Frame(64, 32 + 2 * i));
    for (int i = 0; i < capacity; ++i) made.push_back(pool.getScaler(frames[i], 64, 32, AV_PIX_FMT_BGR24));
    // The first entry serves every call; it still leaves first.
    for (int n = 0; n < 10; ++n) EXPECT_EQ(pool.getScaler(frames[0], 64, 32, AV_PIX_FMT_BGR24), made[0]);
    for (int i = 0; i < capacity; ++i) EXPECT_TRUE(pool.findScalerBySrcFrame(frames[i], 64, 32, AV_PIX_FMT_BGR24));

    pool.getScaler(frames[capacity], 64, 32, AV_PIX_FMT_BGR24);
    EXPECT_FALSE(pool.findScalerBySrcFrame(frames[0], 64, 32, AV_PIX_FMT_BGR24));
    for (int i = 1; i <= capacity; ++i) EXPECT_TRUE(pool.findScalerBySrcFrame(frames[i], 64, 32, AV_PIX_FMT_BGR24));

    // Made anew, and now the second-made entry goes.
    auto again = pool.getScaler(frames[0], 64, 32, AV_PIX_FMT_BGR24);
    EXPECT_NE(again, made[0]);
    EXPECT_FALSE(pool.findScalerBySrcFrame(frames[1], 64, 32, AV_PIX_FMT_BGR24));
    EXPECT_TRUE(pool.findScalerBySrcFrame(frames[2], 64, 32, AV_PIX_FMT_BGR24));

    // A scaler still held works after its entry has gone.
    std::shared_ptr<AVFrame> out;
    EXPECT_EQ(made[0]->ScaleFrame(frames[0], out), 32);
    EXPECT_TRUE(out);
  }
}

TEST(ScalerPoolTest, EmptyPoolAndUnconvertiblePairs) {
  ScalerPool pool(5);
  auto frame = Frame(64, 32);
  pool.removeLeastUsedScaler();
  EXPECT_FALSE(pool.findScalerBySrcFrame(frame, 64, 32, AV_PIX_FMT_BGR24));

  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    EXPECT_FALSE(pool.getScaler(frame, 64, 32, AV_PIX_FMT_VIDEOTOOLBOX));
    // Not cached: every request tries again and says why it failed.
    EXPECT_EQ(log.Count("create scaler:"), 1);
    EXPECT_EQ(log.Count("create scaler failed, from format:0 size:64x32 to format:" +
                        std::to_string(AV_PIX_FMT_VIDEOTOOLBOX) + " size:64x32"),
              1);
  }
  EXPECT_FALSE(pool.findScalerBySrcFrame(frame, 64, 32, AV_PIX_FMT_VIDEOTOOLBOX));
}

}  // namespace
