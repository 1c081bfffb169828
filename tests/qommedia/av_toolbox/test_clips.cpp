/*
 * Makes the media files that the tests read, either by running ffmpeg or by damaging the bytes of
 * a finished clip, and helps to inspect packets and logged text. Each clip function builds its
 * file on the first call and keeps the path in a local static. Clips straight from ffmpeg go
 * through the shared fixtures, while damaged clips and the tests' own outputs lie in one temporary
 * folder, made on first use and removed after the last test. LogCapture holds standard output from
 * its construction until its text is first asked for.
 */
#include "test_clips.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "TestFixtures.h"
#include "TestProcess.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace vlq::test {

namespace fs = std::filesystem;

namespace {

class ClipFolder : public ::testing::Environment {
 public:
  // The pointer is set while this file's static objects are initialised, so the folder must not be
  // asked for from another file's static initialiser.
  static ClipFolder& Instance() { return *instance_; }
  const fs::path& Path() {
    // If making the folder throws, the flag stays unset and the next caller tries again.
    std::call_once(made_, [this] {
      std::string pattern = std::string(HALVO_BINARY_DIR) + "/test-scratch-av_toolbox-XXXXXX";
      char* made = mkdtemp(pattern.data());
      if (made == nullptr) throw std::runtime_error("mkdtemp failed");
      path_ = made;
    });
    return path_;
  }
  void TearDown() override {
    std::error_code ec;
    // The path is empty when no test asked for the folder, and then there is nothing to remove.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

 private:
  static ClipFolder* instance_;
  std::once_flag made_;
  fs::path path_;
};

// gtest owns the environment and calls its TearDown after the last test.
ClipFolder* ClipFolder::instance_ =
    static_cast<ClipFolder*>(::testing::AddGlobalTestEnvironment(new ClipFolder));

}  // namespace

// Only forms the path: neither the file nor a subfolder in the name is created. The same name
// gives the same path, so tests that must not share a file need different names.
std::string ScratchPath(const std::string& name) { return (ClipFolder::Instance().Path() / name).string(); }

bool RunFFmpegTool(const std::vector<std::string>& args) {
  // Keeps ffmpeg from reading the test's standard input for its interactive commands.
  std::vector<std::string> full = {"-nostdin"};
  full.insert(full.end(), args.begin(), args.end());
  return halvo_test::runTool("ffmpeg", full);
}

// The name supplies a stem and an extension: h264_aac.mp4 becomes clips/h264_aac and .mp4. The
// extension matters, as ffmpeg picks the container from the output's name.
std::string SharedClip(const std::string& name, const std::vector<std::string>& args) {
  const fs::path file(name);
  const std::string path = halvo_test::sharedFixture(
      halvo_test::fixtureName("clips/" + file.stem().string(), args, file.extension().string()),
      [&](const std::string& out) {
        std::vector<std::string> full = {"-v", "error", "-y"};
        full.insert(full.end(), args.begin(), args.end());
        // The output comes last because ffmpeg applies options to the file that follows them.
        full.push_back(out);
        return RunFFmpegTool(full);
      });
  // On failure the caller still gets the empty path, and the clip functions keep it for the rest
  // of the run.
  EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
  return path;
}

// 60 pictures with a key frame at every fifteenth (0, 15, 30, 45): scene-cut detection is off, so
// no others slip in. The B-frames make decoding order differ from display order.
const std::string& H264AacMp4() {
  static const std::string path = SharedClip(
      "h264_aac.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
       "-g", "15", "-keyint_min", "15", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac", "-b:a", "64k"});
  return path;
}

const std::string& HevcMp4() {
  static const std::string path =
      SharedClip("hevc.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=1", "-c:v",
                            "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"});
  return path;
}

const std::string& AudioOnlyM4a() {
  static const std::string path = SharedClip(
      "audio_only.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac"});
  return path;
}

const std::string& H264Yuv422Mp4() {
  static const std::string path =
      SharedClip("h264_422.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2",
                                "-frames:v", "10", "-c:v", "libx264", "-pix_fmt", "yuv422p"});
  return path;
}

// Without the two -map options ffmpeg would choose just one of the video streams.
const std::string& TwoVideoMp4() {
  static const std::string path = SharedClip(
      "two_video.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=0.5", "-f", "lavfi", "-i",
       "testsrc=size=96x64:rate=30:duration=0.5", "-map", "0:v", "-map", "1:v", "-c:v", "libx264"});
  return path;
}

const std::string& H264Ts() {
  static const std::string path =
      SharedClip("h264.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=0.5", "-c:v",
                           "libx264", "-pix_fmt", "yuv420p"});
  return path;
}

// A group length of 1 makes each of the 60 pictures a key frame.
const std::string& H264IntraMp4() {
  static const std::string path =
      SharedClip("h264_intra.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2", "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p", "-g", "1", "-bf", "0"});
  return path;
}

// Audio is mapped first, so it is stream 0 and video stream 1, the reverse of H264AacMp4. The
// samples are described in fragments that start at key frames, not in the header at the front.
const std::string& H264AacFragmentedMp4() {
  static const std::string path = SharedClip(
      "h264_aac_fragmented.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-map", "1:a", "-map", "0:v", "-c:v", "libx264",
       "-pix_fmt", "yuv420p", "-g", "15", "-keyint_min", "15", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac",
       "-b:a", "64k", "-movflags", "frag_keyframe+empty_moov"});
  return path;
}

// Overwrites the media data but leaves the box sizes and the index intact, so the container still
// parses while its packets hold noise.
const std::string& ScrambledH264Mp4() {
  static const std::string path = [] {
    std::ifstream in(H264AacMp4(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The mdat box: 4-byte size, then "mdat", then the media data.
    const size_t at = bytes.find("mdat");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos && at >= 4) {
      // The size is big-endian: bytes 00 01 86 A0 give 100000. Going through uint8_t stops a byte
      // of 0x80 or more from being sign-extended over the others.
      const uint32_t box = (uint32_t(uint8_t(bytes[at - 4])) << 24) | (uint32_t(uint8_t(bytes[at - 3])) << 16) |
                           (uint32_t(uint8_t(bytes[at - 2])) << 8) | uint32_t(uint8_t(bytes[at - 1]));
      // The size includes the 8 bytes of header and counts from at - 4: with `at` 40 and a box of
      // 100000 the data ends at 100036, or at the file's end if that is nearer.
      const size_t end = std::min(bytes.size(), at - 4 + static_cast<size_t>(box));
      uint32_t state = 12345;
      for (size_t i = at + 4; i < end; ++i) {
        // The fixed seed gives the same noise in each run. Bits 16 to 23 are used because the low
        // bits of such a generator repeat quickly.
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
      }
    }
    const std::string p = (ClipFolder::Instance().Path() / "scrambled.mp4").string();
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return p;
  }();
  return path;
}

const std::string& RawH264() {
  static const std::string path =
      SharedClip("raw.h264", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=0.5", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p"});
  return path;
}

const std::string& GarbageMp4() {
  static const std::string path = [] {
    const std::string p = (ClipFolder::Instance().Path() / "garbage.mp4").string();
    std::ofstream out(p, std::ios::binary);
    // A fixed sequence, so that a failure can be repeated: i = 1 gives 7919 >> 3 = 989, whose low
    // byte is 0xDD.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) >> 3));
    return p;
  }();
  return path;
}

const std::string& BrokenAvcCMp4() {
  static const std::string path = [] {
    const std::string source =
        SharedClip("avcc_source.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=0.2",
                                     "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // avcC payload: version, profile, compatibility, level, length size,
    // SPS count, then the first SPS's 16-bit length.
    const size_t at = bytes.find("avcC");
    EXPECT_NE(at, std::string::npos);
    // The four letters and six single-byte fields put the length at offsets 10 and 11. Both bytes
    // at 0xff claim a parameter set of 65535 bytes, far more than the box holds.
    if (at != std::string::npos && at + 12 <= bytes.size()) {
      bytes[at + 10] = static_cast<char>(0xff);
      bytes[at + 11] = static_cast<char>(0xff);
    }
    const std::string p = (ClipFolder::Instance().Path() / "broken_avcc.mp4").string();
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return p;
  }();
  return path;
}

std::vector<RawPacket> ReadRawPackets(const std::string& path) {
  std::vector<RawPacket> packets;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) == 0) {
    // The bytes are copied because the unref below releases the packet's own.
    packets.push_back({pkt->stream_index, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return packets;
}

// Looks only at the very beginning, for 00 00 00 01 or 00 00 01; the size is tested before the
// bytes are read.
bool HasStartCode(const uint8_t* data, int size) {
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) return true;
  return size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

// gtest allows one capture of standard output at a time, so an earlier LogCapture must have ended
// its own first.
LogCapture::LogCapture() { ::testing::internal::CaptureStdout(); }

// Ends the capture if nobody asked for the text, otherwise later output would stay redirected.
LogCapture::~LogCapture() { Text(); }

// The first call ends the capture for good; what is printed afterwards is not in the text.
const std::string& LogCapture::Text() {
  if (capturing_) {
    capturing_ = false;
    text_ = ::testing::internal::GetCapturedStdout();
  }
  return text_;
}

int LogCapture::Count(const std::string& needle) {
  const std::string& text = Text();
  int count = 0;
  // Matches don't overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
  // search would never advance.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace vlq::test
