// Memory that runs out inside FFmpeg or x264 is thrown as std::bad_alloc, so
// that a job reports memory once instead of blaming the clip ("invalid data")
// or the encoder ("error in an external library").

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "av_toolbox/codec_util.h"
#include "av_toolbox/decoder.h"
#include "av_toolbox/demuxer.h"
#include "av_toolbox/encoder.h"
#include "av_toolbox/ffmpeg_util.h"
#include "test_clips.h"

namespace vlq {
namespace {

constexpr uint64_t kMb = uint64_t(1) << 20;

// Runs `body` in a child process; the child's exit status. What the child
// leaks (a library's failed open) ends with it.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process under a limit on `resource` (RLIMIT_AS or
// RLIMIT_DATA) `room` bytes above what the process holds now.
template <typename Body>
int UnderLimit(int resource, uint64_t room, Body body) {
  return InChild([&] {
    // /proc/self/statm: the size, then (sixth) the data, in pages.
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
    if (statm == nullptr ||
        fscanf(statm, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &library, &data) != 6) {
      return 90;
    }
    fclose(statm);
    rlimit limit{};
    getrlimit(resource, &limit);
    limit.rlim_cur = (resource == RLIMIT_AS ? size : data) * sysconf(_SC_PAGESIZE) + room;
    if (setrlimit(resource, &limit) != 0) return 91;
    return body();
  });
}

TEST(OutOfMemory, APictureBufferTheDecoderCannotGetIsThrown) {
  InitFFmpeg();
  // Full HD: a picture plane is far larger than any packet or table of these
  // few frames, so only the picture buffers fail below 1 MB per allocation.
  const std::string clip = test::SharedClip(
      "h264_1080p.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "3", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  Demuxer demuxer(clip);
  ASSERT_EQ(demuxer.Open(nullptr), 0);
  AVStream* stream = demuxer.video_stream();
  ASSERT_NE(stream, nullptr);
  auto ctx = NewAVDecodeContextFromID(stream->codecpar->codec_id);
  ASSERT_EQ(avcodec_parameters_to_context(ctx.get(), stream->codecpar), 0);
  ctx->thread_type = FF_THREAD_SLICE;  // as the decode stage sets it
  Decoder decoder(ctx);
  ASSERT_EQ(decoder.Open(), 0);
  std::shared_ptr<QOMPacket> packet;
  do {
    ASSERT_EQ(demuxer.NextPacket(packet), 0);
  } while (packet->stream_index != stream->index);

  // FFmpeg's H.264 decoder answers "invalid data" for the failed buffer.
  av_max_alloc(kMb);
  bool thrown = false;
  try {
    decoder.SendPacket(packet);
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  av_max_alloc(INT_MAX);
  EXPECT_TRUE(thrown);
  // The same packet decodes once memory is there again.
  EXPECT_EQ(decoder.SendPacket(packet), 0);
}

// Opens x264 for `width` x 1080 with four threads: 0 when memory that ran out
// was thrown, 2 for a plain failure, 3 when it opened.
int OpenEncoder(int width) {
  auto ctx = NewAVEncodeContextFromID(AV_CODEC_ID_H264);
  ctx->width = width;
  ctx->height = 1080;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->thread_count = 4;
  Encoder encoder(ctx);
  try {
    return encoder.Open() < 0 ? 2 : 3;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

TEST(OutOfMemory, AnEncoderThatCannotStartItsThreadsIsThrown) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  InitFFmpeg();
  // x264 starts its threads (8 MB of stack each) in the open and reports a
  // failed start only as "Generic error in an external library"; thread
  // stacks count against both limits.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    EXPECT_EQ(UnderLimit(resource, 4 * kMb, [] { return OpenEncoder(1920); }), 0)
        << (resource == RLIMIT_AS ? "address space" : "data segment")
        << "; 2: a plain failure, 3: opened under the limit";
  }
#endif
}

TEST(OutOfMemory, ASettingTheEncoderRefusesIsNotMemory) {
  InitFFmpeg();
  // An odd width for 4:2:0: x264 refuses it with the same "external library"
  // error (and leaks a little), with room to spare under a data-segment limit
  // or without one.
  EXPECT_EQ(InChild([] { return OpenEncoder(1919); }), 2) << "0: reported as memory";
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's shadow counts as terabytes of data.)
  EXPECT_EQ(UnderLimit(RLIMIT_DATA, 1024 * kMb, [] { return OpenEncoder(1919); }), 2) << "0: reported as memory";
#endif
}

}  // namespace
}  // namespace vlq
