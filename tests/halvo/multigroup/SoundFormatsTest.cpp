// Video jobs whose groups' sound differs in rate, channels and codec, or is
// missing, through the program. Lens 0 of each group holds a tone of its own
// pitch and a click at its first picture and at its sixth; the output's sound,
// decoded whole, must be in the first group's rate and channels, hold each
// group's tone at its own pitch on every channel, each group's clicks where
// they are against its first picture in its clip, silence for a group without
// sound, and, played sample after sample, last as long as the pictures. A single group keeps its
// clip's sound sample for sample, but for the AAC encoder's own loss.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "TestFixtures.h"
#include "multigroup/SoundSync.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace sound_formats {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

constexpr int kFps = 30;
constexpr int kFrames = 10;  // a group's clips
constexpr int kClickFrame = 5;

struct Clip {
  std::string ext;    // container
  std::string codec;  // FFmpeg's encoder; "" no sound
  int rate = 48000;
  int channels = 2;
  int tone = 440;  // Hz
};

// A folder with lens_0..2.<ext>: 64 x 64 black pictures, 10 frames at 30
// fps, and on each the clip's sound: the tone at 0.2 and a 4 ms click of 0.7
// at the first picture and at frame 5.
std::string group(const Clip& c) {
  const std::vector<std::string> key = {c.ext, c.codec, std::to_string(c.rate), std::to_string(c.channels),
                                        std::to_string(c.tone)};
  return halvo_test::sharedFixture(halvo_test::fixtureName("multigroup/sounds", key, ""), [&](const std::string& dir) {
    fs::create_directories(dir);
    const std::string seconds = std::to_string(static_cast<double>(kFrames) / kFps);
    const std::string click = std::to_string(static_cast<double>(kClickFrame) / kFps);
    const std::string tone = "0.2*sin(2*PI*" + std::to_string(c.tone) + "*t)+if(lt(t\\,0.004)+between(t\\," + click +
                             "\\," + click + "+0.004)\\,0.7*sin(2*PI*3000*t)\\,0)";
    std::string exprs = tone;
    for (int ch = 1; ch < c.channels; ++ch) exprs += "|" + tone;
    std::vector<std::string> args = {
        "-nostdin", "-v",    "error", "-y",
        "-f",       "lavfi", "-i",    "color=black:s=64x64:r=30:d=" + seconds + ",format=yuv420p"};
    if (!c.codec.empty()) {
      args.insert(args.end(),
                  {"-f", "lavfi", "-i", "aevalsrc=exprs='" + exprs + "':s=" + std::to_string(c.rate) + ":d=" + seconds,
                   "-c:a", c.codec});
    }
    const std::string lens0 = dir + "/lens_0." + c.ext;
    args.insert(args.end(), {"-c:v", "libx264", "-g", "15", lens0});
    if (!halvo_test::runTool("ffmpeg", args)) return false;
    for (const char* lens : {"/lens_1.", "/lens_2."}) fs::copy_file(lens0, dir + lens + c.ext);
    return true;
  });
}

std::string jobXml(const std::vector<std::string>& groups, const std::string& ext, const std::string& dst,
                   const std::string& trim = "") {
  std::vector<std::string> files;
  for (int lens = 0; lens < 3; ++lens) files.push_back(groups[0] + "/lens_" + std::to_string(lens) + "." + ext);
  video_test::VideoJob job = video_test::threeLensJob(files, 64, 64, dst);
  job.encode = "<encode threads=\"1\"/><decode threads=\"1\"/>";
  std::string xml = job.xml();
  if (!trim.empty()) xml.insert(xml.find("<videoGroup>") + 12, trim);
  std::string more;
  for (size_t g = 1; g < groups.size(); ++g) {
    more += "<videoGroup>";
    for (int lens = 0; lens < 3; ++lens)
      more += "<file src=\"" + groups[g] + "/lens_" + std::to_string(lens) + "." + ext + "\"/>";
    more += "</videoGroup>";
  }
  const std::string end = "</videoGroup>";
  xml.insert(xml.find(end) + end.size(), more);
  return xml;
}

struct Running {
  std::unique_ptr<ScratchDir> dir;
  std::string dst;
  pid_t pid = -1;
};

Running start(const std::string& xml, const std::string& dstEnding) {
  Running job;
  job.dir = std::make_unique<ScratchDir>("sound-formats");
  fs::create_directory(job.dir->file("out"));
  job.dst = job.dir->file("out/pano" + dstEnding);
  std::string text = xml;
  const std::string marker = "DST";
  text.replace(text.find(marker), marker.size(), job.dst);
  halvo_test::writeFile(job.dir->file("job.xml"), text);
  job.pid = halvo_test::startProcess(halvo_test::stitcherBinary(),
                                     {"-w", "stitch", "-x", job.dir->file("job.xml"), "-l", job.dir->file("job.log")},
                                     halvo_test::Redirect{job.dir->file("job.out"), ""});
  return job;
}

int finish(const Running& job) {
  bool hung = false;
  const int status = halvo_test::waitWithDeadline(job.pid, 300, hung);
  EXPECT_FALSE(hung);
  return status;
}

// The sample of `sound` played with its first picture (a Matroska file may
// keep the sound encoder's priming before it, on its millisecond clock).
size_t atFirstPicture(const sound_sync::Sound& sound) {
  const long long at = std::llround((sound.firstPicture - sound.start) * sound.rate);
  return at > 0 ? static_cast<size_t>(at) : 0;
}

// The first sample louder than the tone: a click's onset.
size_t firstLoud(const std::vector<float>& channel) {
  for (size_t i = 0; i < channel.size(); ++i) {
    if (std::fabs(channel[i]) > 0.45f) return i;
  }
  return channel.size();
}

// How far a Matroska file's millisecond times may put a sample.
size_t clockSlack(const std::string& ending, int rate) { return ending == ".mkv" || ending == "mkv" ? rate / 1000 : 0; }

// The last AAC frame is played whole: its encoder's padding after the end.
constexpr size_t kPadding = 1024;

TEST(SoundFormats, EveryGroupKeepsItsPitchChannelsClicksAndLength) {
  const Clip aac48{"mp4", "aac", 48000, 2, 440};
  struct Case {
    std::string name;
    std::vector<Clip> groups;
    std::string dst;
    int rate;      // of the output
    int channels;  // of the output
  };
  const std::vector<Case> cases = {
      {"44.1 then 48 kHz", {{"mp4", "aac", 44100, 2, 440}, {"mp4", "aac", 48000, 2, 660}}, ".mp4", 44100, 2},
      {"mono, stereo, mono",
       {{"mp4", "aac", 48000, 1, 440}, {"mp4", "aac", 48000, 2, 660}, {"mp4", "aac", 48000, 1, 880}},
       ".mp4",
       48000,
       1},
      {"stereo, mono", {{"mp4", "aac", 48000, 2, 440}, {"mp4", "aac", 48000, 1, 660}}, ".mov", 48000, 2},
      {"PCM in MOV into MP4",
       {{"mov", "pcm_s16le", 48000, 2, 440}, {"mov", "pcm_s16le", 48000, 2, 660}},
       ".mp4",
       48000,
       2},
      {"PCM in MOV into MOV",
       {{"mov", "pcm_s16le", 48000, 1, 440}, {"mov", "pcm_s16le", 44100, 2, 660}},
       ".mov",
       48000,
       1},
      {"Opus in Matroska, three groups",
       {{"mkv", "libopus", 48000, 2, 440}, {"mkv", "libopus", 48000, 2, 660}, {"mkv", "libopus", 48000, 2, 880}},
       ".mkv",
       48000,
       2},
      {"MP3 in Matroska",
       {{"mkv", "libmp3lame", 44100, 2, 440}, {"mkv", "libmp3lame", 48000, 1, 660}},
       ".mkv",
       44100,
       2},
      {"AAC and Opus in Matroska into MP4",
       {{"mkv", "aac", 48000, 2, 440}, {"mkv", "libopus", 48000, 2, 660}},
       ".mp4",
       48000,
       2},
      {"a group without sound between two with sound",
       {aac48, {"mp4", "", 48000, 2, 0}, {"mp4", "aac", 48000, 2, 880}},
       ".mp4",
       48000,
       2},
      {"sound only in group 0", {aac48, {"mp4", "", 48000, 2, 0}, {"mp4", "", 48000, 2, 0}}, ".mp4", 48000, 2},
      {"no sound in group 0", {{"mkv", "", 48000, 2, 0}, {"mkv", "aac", 44100, 1, 660}}, ".mkv", 44100, 1},
  };
  // Every job at once: each pauses two seconds after each join.
  std::vector<Running> jobs;
  std::vector<std::vector<std::string>> folders;
  for (const Case& c : cases) {
    folders.emplace_back();
    for (const Clip& clip : c.groups) {
      folders.back().push_back(group(clip));
      ASSERT_FALSE(folders.back().back().empty()) << c.name << ": the clips could not be made";
    }
    jobs.push_back(start(jobXml(folders.back(), c.groups[0].ext, "DST"), c.dst));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Running& job = jobs[i];
    SCOPED_TRACE(c.name);
    ASSERT_GT(job.pid, 0);
    ASSERT_EQ(finish(job), 0) << halvo_test::readFile(job.dir->file("job.out"));

    const sound_sync::Readback pictures = sound_sync::read(job.dst);
    ASSERT_EQ(pictures.pictures.size(), static_cast<size_t>(kFrames * c.groups.size()));
    const sound_sync::Sound sound = sound_sync::decodeSound(job.dst);
    ASSERT_TRUE(sound.opened);
    EXPECT_EQ(sound.rate, c.rate);
    EXPECT_EQ(sound.channels, c.channels);
    ASSERT_GT(sound.rate, 0);
    // Played sample after sample from the first picture on, the sound lasts
    // as long as the pictures (and the encoder's padding of its last frame).
    const size_t zero = atFirstPicture(sound);
    const size_t perGroup = static_cast<size_t>(c.rate) * kFrames / kFps;
    EXPECT_GE(sound.length() - zero, perGroup * c.groups.size());
    EXPECT_LT(sound.length() - zero, perGroup * c.groups.size() + kPadding + clockSlack(c.dst, c.rate));

    // Each group's clicks where they were made: with its first and sixth
    // pictures. Its clip must hold both (ffmpeg's Opus in Matroska puts the
    // pictures 7 ms after them; they are heard with the pictures all the same).
    std::vector<double> expected;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      if (c.groups[g].codec.empty()) continue;
      const sound_sync::Readback clip = sound_sync::read(folders[i][g] + "/lens_0." + c.groups[g].ext);
      ASSERT_EQ(clip.clicksPlayed.size(), 2u) << "group " << g << "'s clip";
      for (double at : {0.0, static_cast<double>(kClickFrame) / kFps}) {
        expected.push_back(static_cast<double>(g * kFrames) / kFps + at);
      }
    }
    ASSERT_EQ(pictures.clicksPlayed.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(pictures.clicksPlayed[k], expected[k], 0.002) << "click " << k;
    }
    // Each group's tone at its pitch (or silence), alike on every channel:
    // measured after its second click, where the encoder's smearing of the
    // click has died away (67 ms), up to 10 ms before the group's end.
    for (size_t g = 0; g < c.groups.size(); ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      const size_t from =
          zero + g * perGroup + static_cast<size_t>(c.rate * (static_cast<double>(kClickFrame) / kFps + 0.067));
      const size_t to = zero + (g + 1) * perGroup - static_cast<size_t>(c.rate / 100);
      for (int ch = 0; ch < sound.channels; ++ch) {
        if (c.groups[g].codec.empty()) {
          EXPECT_LT(sound_sync::rms(sound.samples[ch], from, to), 0.005) << "channel " << ch;
          continue;
        }
        EXPECT_NEAR(sound_sync::pitch(sound.samples[ch], from, to, sound.rate), c.groups[g].tone,
                    c.groups[g].tone * 0.005)
            << "channel " << ch;
        // The tone's own level: 0.2 / sqrt(2), not half of it nor none.
        EXPECT_NEAR(sound_sync::rms(sound.samples[ch], from, to), 0.1414, 0.03) << "channel " << ch;
      }
    }
  }
}

// Samples of `a` and `b` from their starts, `lag` samples of `b` later:
// the signal against the difference, in dB. The samples of `a` within 67 ms
// of a click (loud) are left out: an AAC encoder smears a click over the
// frames around it (FFmpeg's own encoder at 96 kbit/s keeps a 660 Hz tone at
// 50-60 dB, and the 50 ms after a click at 2-15 dB). One sample off costs
// the tone 20 dB.
double snr(const std::vector<float>& a, size_t aFrom, const std::vector<float>& b, size_t bFrom, size_t count, long lag,
           int rate) {
  std::vector<bool> nearClick(count, false);
  const long reach = rate / 15;
  for (size_t i = 0; i < count && aFrom + i < a.size(); ++i) {
    if (std::fabs(a[aFrom + i]) <= 0.3f) continue;
    for (long k = std::max(0L, static_cast<long>(i) - reach);
         k < std::min(static_cast<long>(count), static_cast<long>(i) + reach); ++k) {
      nearClick[static_cast<size_t>(k)] = true;
    }
  }
  double signal = 0, noise = 0;
  for (size_t i = 0; i < count; ++i) {
    const long j = static_cast<long>(bFrom + i) + lag;
    if (nearClick[i] || aFrom + i >= a.size() || j < 0 || static_cast<size_t>(j) >= b.size()) continue;
    const double d = a[aFrom + i] - b[static_cast<size_t>(j)];
    signal += a[aFrom + i] * a[aFrom + i];
    noise += d * d;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-12));
}

TEST(SoundFormats, OneGroupKeepsItsSoundSampleForSample) {
  struct Case {
    std::string name;
    Clip clip;
    std::string dst;
    double trim = 0;  // start, s
  };
  const std::vector<Case> cases = {
      {"AAC in MP4", {"mp4", "aac", 48000, 2, 440}, ".mp4"},
      {"AAC in MP4, from 0.1 s", {"mp4", "aac", 48000, 2, 440}, ".mp4", 0.1},
      {"PCM in MOV into MP4", {"mov", "pcm_s16le", 48000, 2, 440}, ".mp4"},
      {"PCM in MOV into MOV, mono", {"mov", "pcm_s16le", 48000, 1, 660}, ".mov"},
      {"Opus in Matroska", {"mkv", "libopus", 48000, 2, 440}, ".mkv"},
      {"AAC in Matroska", {"mkv", "aac", 44100, 1, 660}, ".mkv"},
  };
  std::vector<Running> jobs;
  for (const Case& c : cases) {
    const std::string folder = group(c.clip);
    ASSERT_FALSE(folder.empty()) << c.name << ": the clips could not be made";
    const std::string trim = c.trim > 0 ? "<trim start=\"" + std::to_string(c.trim) + "\" end=\"0\"/>" : "";
    jobs.push_back(start(jobXml({folder}, c.clip.ext, "DST", trim), c.dst));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(finish(jobs[i]), 0) << halvo_test::readFile(jobs[i].dir->file("job.out"));
    const sound_sync::Sound clip = sound_sync::decodeSound(group(c.clip) + "/lens_0." + c.clip.ext);
    const sound_sync::Sound out = sound_sync::decodeSound(jobs[i].dst);
    ASSERT_TRUE(clip.opened);
    ASSERT_TRUE(out.opened);
    ASSERT_EQ(out.rate, clip.rate);
    ASSERT_EQ(out.channels, clip.channels);
    const size_t skipped = static_cast<size_t>(std::llround(c.trim * kFps)) * clip.rate / kFps;
    const size_t length = static_cast<size_t>(clip.rate) * kFrames / kFps - skipped;
    const long slack = static_cast<long>(clockSlack(c.clip.ext, clip.rate) + clockSlack(c.dst, clip.rate));
    EXPECT_GE(out.length() - atFirstPicture(out), length);
    EXPECT_LT(out.length() - atFirstPicture(out), length + kPadding + slack);
    // The clip's first click was made with its first picture: where a writer
    // put the pictures after it (ffmpeg's Opus in Matroska, 7 ms), the
    // sound is laid from the click, not from the clip's times.
    const size_t clickAt = firstLoud(clip.samples[0]);
    const size_t clipFirst = atFirstPicture(clip);
    const size_t clipZero = clipFirst > clickAt + clip.rate / 500 ? clickAt : clipFirst;
    for (int ch = 0; ch < out.channels; ++ch) {
      const size_t a = clipZero + skipped, b = atFirstPicture(out);
      // The alignment that fits best is the pictures' (to the millisecond
      // in Matroska), and what differs there is the encoder's own loss.
      long best = 0;
      for (long lag = -slack - 3; lag <= slack + 3; ++lag) {
        if (snr(clip.samples[ch], a, out.samples[ch], b, length, lag, clip.rate) >
            snr(clip.samples[ch], a, out.samples[ch], b, length, best, clip.rate)) {
          best = lag;
        }
      }
      EXPECT_LE(std::labs(best), slack) << "channel " << ch;
      // On a millisecond clock the best whole sample may be half a sample
      // off: 26 dB for a 660 Hz tone.
      EXPECT_GT(snr(clip.samples[ch], a, out.samples[ch], b, length, best, clip.rate), slack > 0 ? 24 : 30)
          << "channel " << ch;
    }
  }
}

// A group of the AAC clips whose lens 0 names its sound by a tag and an
// object type no decoder here knows ("mp4a" in the sample description made
// "qqqq", the elementary stream descriptor's AAC 0x40 made 0xC0, a private
// one).
std::string unknownSoundGroup() {
  const std::string from = group({"mp4", "aac", 48000, 2, 660});
  if (from.empty()) return "";
  return halvo_test::sharedFixture(halvo_test::fixtureName("multigroup/unknown-sound", {from, "qqqq", "0xC0"}, ""),
                                   [&](const std::string& dir) {
                                     fs::create_directories(dir);
                                     std::string bytes = halvo_test::readFile(from + "/lens_0.mp4");
                                     const size_t at = bytes.find("mp4a");
                                     const size_t esds = bytes.find("esds", at);
                                     if (at == std::string::npos || esds == std::string::npos) return false;
                                     bytes.replace(at, 4, "qqqq");
                                     // After the box's version and flags: the ES descriptor (tag
                                     // 3, its size, ID and flags), then the decoder's (tag 4, its
                                     // size), then the object type.
                                     size_t p = bytes.find('\x04', esds + 8);
                                     if (p == std::string::npos) return false;
                                     for (++p; static_cast<unsigned char>(bytes[p]) & 0x80; ++p) {
                                     }
                                     if (bytes[++p] != '\x40') return false;
                                     bytes[p] = '\xC0';
                                     halvo_test::writeFile(dir + "/lens_0.mp4", bytes);
                                     for (const char* lens : {"/lens_1.mp4", "/lens_2.mp4"}) {
                                       fs::copy_file(from + lens, dir + lens);
                                     }
                                     return true;
                                   });
}

TEST(SoundFormats, SoundNoDecoderReadsIsLeftOutWithOneWarning) {
  const std::string unknown = unknownSoundGroup();
  ASSERT_FALSE(unknown.empty()) << "the clips could not be made";
  const std::string known = group({"mp4", "aac", 48000, 2, 440});
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    bool sound;  // the output has a sound stream
  };
  const std::vector<Case> cases = {
      {"the only group", {unknown}, false},
      {"group 1 of two", {known, unknown}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Running job = start(jobXml(c.groups, "mp4", "DST"), ".mp4");
    ASSERT_EQ(finish(job), 0) << halvo_test::readFile(job.dir->file("job.out"));
    const std::string output = halvo_test::readFile(job.dir->file("job.out"));
    const std::string clip = unknown + "/lens_0.mp4";
    const std::string said = "the sound of " + clip + " (lens 0 of video group " +
                             std::to_string(c.groups.size() - 1) +
                             ") is a codec FFmpeg does not know (tag qqqq), which no decoder here reads: the group "
                             "is stitched with silence for its sound";
    size_t count = 0;
    for (size_t at = output.find(said); at != std::string::npos; at = output.find(said, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << output;
    const sound_sync::Sound sound = sound_sync::decodeSound(job.dst);
    ASSERT_EQ(sound.opened, c.sound);
    if (!c.sound) continue;
    // Group 0's tone, then silence as long as group 1's pictures.
    const size_t zero = atFirstPicture(sound), perGroup = 48000 * kFrames / kFps;
    EXPECT_GE(sound.length() - zero, 2 * perGroup);
    EXPECT_NEAR(sound_sync::rms(sound.samples[0], zero + perGroup / 2, zero + perGroup - 480), 0.1414, 0.03);
    EXPECT_LT(sound_sync::rms(sound.samples[0], zero + perGroup + 480, zero + 2 * perGroup), 0.005);
  }
}

}  // namespace sound_formats
