// A user's mistakes with the inputs, through the real program: each ends the
// job with its status and exactly one ERROR of the program's own, naming the
// file, beside the texts the host expects and FFmpeg's own lines; nothing is
// left at dst or beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "RobustJob.h"
#include "support/GroupJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::ownErrors;
using halvo_test::ScratchDir;

// rfind with position 0 can match only at the start of the line, so text that merely contains the
// prefix further on is not counted.
int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// An MP4 box found by its path of types ("moov/trak/mdia/minf/stbl/stsz"):
// its offset and size in the file.
struct Box {
  // `at` is the first byte of the box's header and `size` includes that header, so the contents
  // begin at at + 8 and the next box at at + size.
  size_t at = 0, size = 0;
};

// The caller must make sure four bytes are there. The cast to unsigned char keeps bytes of 0x80
// and above from being sign-extended over the higher ones. The bytes 00 00 01 10 give 272.
uint32_t bigEndian32(const std::string& data, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// Follows the path one type at a time, each time narrowing the range from..to to the contents of
// the box just found. The first box of a type wins and there is no going back: "moov/trak/..."
// looks only into the first track. The result is empty if a step is missing.
std::optional<Box> findBox(const std::string& data, const std::string& path) {
  size_t from = 0, to = data.size();
  std::optional<Box> found;
  size_t start = 0;
  // The last type has no slash after it, so `slash` becomes path.size() and `start` one more,
  // which ends the loop. For "moov/trak" (9 characters) `start` goes 0, 5, 10.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string type = path.substr(start, slash - start);
    // Without this a missing child would return its parent, still held from the previous step.
    found.reset();
    for (size_t at = from; at + 8 <= to;) {
      const size_t size = bigEndian32(data, at);
      // A size below 8 cannot cover the header, and 0 would keep the loop on the same spot for
      // ever. The format's special sizes 0 (to the end of the file) and 1 (64-bit size follows)
      // are not followed either; they end the search like a box that overruns its parent.
      if (size < 8 || at + size > to) break;
      if (data.compare(at + 4, 4, type) == 0) {
        found = Box{at, size};
        break;
      }
      at += size;
    }
    if (!found) return found;
    // Skips only the 8 bytes of size and type. That suits plain containers such as moov or stbl,
    // but not a box with fields ahead of its children, such as stsd.
    from = found->at + 8;
    to = found->at + found->size;
    start = slash + 1;
  }
  return found;
}

// Every byte in the range really changes, because the mask is 1 to 255 and never 0. The same seed
// gives the same damage in each run. The range is clipped at the end of the data, and the length
// stays the same.
std::string xorBytes(std::string data, size_t at, size_t count, unsigned seed) {
  std::mt19937 random(seed);
  for (size_t i = 0; i < count && at + i < data.size(); ++i) data[at + i] ^= static_cast<char>(1 + random() % 255);
  return data;
}

// Keeps the length, so everything after the zeroed range stays at the offset the clip's index
// gives for it.
std::string zeroBytes(std::string data, size_t at, size_t count) {
  for (size_t i = 0; i < count && at + i < data.size(); ++i) data[at + i] = 0;
  return data;
}

std::string stbl(const std::string& box) { return "moov/trak/mdia/minf/stbl/" + box; }

// A still job's photos with lens 3's copied to `path`.
std::vector<std::string> withLens3At(const std::vector<std::string>& photos, const std::string& path) {
  // The bytes are copied unchanged and only the name differs, so a refusal of this file can come
  // only from its name.
  std::vector<std::string> files = photos;
  files[3] = path;
  halvo_test::writeFile(files[3], halvo_test::readFile(photos[3]));
  return files;
}

TEST(OneErrorPerFault, EachMistakeWithTheInputsGetsOneErrorNamingTheFile) {
  ScratchDir dir("one-error");
  mkdir(dir.file("photos").c_str(), 0755);
  const std::vector<std::string> photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  const std::string clip = video_test::clipFolder(6) + "/lens_2.mp4";
  const std::string clean = halvo_test::readFile(clip);
  ASSERT_FALSE(clean.empty()) << "the fixture clip is missing: " << clip;
  // ASSERT_TRUE cannot be used in a lambda that returns a value, so a missing box is reported with
  // EXPECT_TRUE and an empty Box keeps the test going.
  const auto box = [&](const std::string& path) {
    const auto found = findBox(clean, path);
    EXPECT_TRUE(found) << path;
    return found.value_or(Box{});
  };
  // All offsets are those of the undamaged clip; a row that applies them must start from `clean`.
  // The row with the ftyp box alone takes the first ftyp.size bytes, which is that box only if it
  // comes first in the file.
  const Box moov = box("moov"), mdat = box("mdat"), ftyp = box("ftyp");
  // The rows reach into these tables by fixed distances. After the 8-byte header come 4 bytes of
  // version and flags and a 4-byte count, so the entries of stco and stts begin at 16. stsz has
  // one more field before its count, so its sizes begin at 20, and 16 flipped bytes hit four of
  // them.
  const Box stsz = box(stbl("stsz")), stco = box(stbl("stco")), stts = box(stbl("stts"));
  // For stss the damage starts at 12 and covers the entry count and the first entry. In stsd the
  // first sample entry begins at 16 with its size, so its four-character codec tag is at 20.
  const Box stss = box(stbl("stss")), stsd = box(stbl("stsd"));
  // Found by its name because it lies inside a sample entry of stsd, where `findBox` cannot go.
  // The position is that of the type, so config + 4 is the first byte of the configuration itself.
  const size_t config = clean.find("avcC");
  ASSERT_NE(config, std::string::npos);

  // `make` returns the text of the parameter file and sets `file` to the path of the input at
  // fault, which the one ERROR must name.
  struct Row {
    std::string name;
    // Writes what the row needs into its folder and returns the job's file.
    std::function<std::string(const std::string& folder, std::string& file)> make;
    // The rows expect 254 when the job is refused before any work and 255 when the damage shows
    // only while the pictures are read.
    int status;
    std::string piece;  // besides the file, the words of the fault the one ERROR holds
  };
  // Three lenses of the fixture clips, lens 1 replaced by `data` saved as `name`.
  const auto videoJob = [&](const std::string& name, const std::optional<std::string>& data, int groups = 1) {
    // Captures by copy because the returned function runs in the loop at the end, long after
    // `name`, `data` and `groups` of this call are gone.
    return [=](const std::string& folder, std::string& file) {
      file = folder + "/" + name;
      // Without data the path is named in the job but not created; that alone makes the "missing"
      // row.
      if (data) halvo_test::writeFile(file, *data);
      video_test::VideoJob job = video_test::threeLensJobOn(video_test::clipFolder(6), folder + "/pano.mp4");
      job.width = 128;
      job.height = 64;
      job.files[1] = file;
      std::string xml = job.xml();
      std::string group = "<videoGroup>";
      for (const auto& f : job.files) group += "<file src=\"" + f + "\"/>";
      group += "</videoGroup>";
      // Each further group is a copy of the first, bad clip included, put in just before the end
      // of the input element. With groups = 2 the same file is named twice and must still give one
      // ERROR.
      for (int g = 1; g < groups; ++g) xml.insert(xml.find("</input>"), group);
      return xml;
    };
  };
  // Always adds .mp4, so the clip passes the check by name and its contents decide the outcome.
  const auto damaged = [&](const std::string& name, const std::string& data) {
    return videoJob(name + ".mp4", data);
  };
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 200, 90)), png);
  // As long as the real clip and drawn from a fixed seed, so the row sees the same bytes in every
  // run.
  std::string random(clean.size(), '\0');
  std::mt19937 generator(7);
  for (char& c : random) c = static_cast<char>(generator());
  std::string text;
  for (int i = 0; i < 50; ++i) text += "this is not a video\n";

  const std::vector<Row> rows = {
      // Clips whose names are not a video's: the host's line once, then ours.
      {".m4v", videoJob("lens_1.m4v", clean), 254, ".mp4, .mov, .vlqv, .mkv or .flv"},
      {".3gp", videoJob("lens_1.3gp", clean), 254, ".mp4, .mov, .vlqv, .mkv or .flv"},
      {".ts", videoJob("lens_1.ts", clean), 254, ".mp4, .mov, .vlqv, .mkv or .flv"},
      {".avi", videoJob("lens_1.avi", clean), 254, ".mp4, .mov, .vlqv, .mkv or .flv"},
      {".webm", videoJob("lens_1.webm", clean), 254, ".mp4, .mov, .vlqv, .mkv or .flv"},
      {".avi in each of two groups", videoJob("lens_1.avi", clean, 2), 254, "not a video file (by its name)"},
      // A JPEG under a photo ending OpenCV reads, in every still road.
      {"image job with a JPEG named .tif",
       [&](const std::string& folder, std::string& file) {
         halvo_robust::Job job;
         job.files = withLens3At(photos, folder + "/lens_3.tif");
         file = job.files[3];
         job.dst = folder + "/pano.jpg";
         return job.xml();
       },
       254, ".jpg, .jpeg, .png, .vlqp or .dng"},
      // Refused before the calibration, which would read the photos first.
      {"calibrating job with a JPEG named .tif",
       [&](const std::string& folder, std::string& file) {
         halvo_robust::Job job;
         job.files = withLens3At(photos, folder + "/lens_3.tif");
         file = job.files[3];
         job.dst = folder + "/pano.jpg";
         std::string xml = job.xml();
         const size_t from = xml.find("<offset>");
         // Swaps the whole offset element for a calibration; the 9 is the length of "</offset>",
         // so the closing tag goes too.
         xml.replace(from, xml.find("</offset>") + 9 - from, "<calibration lensVersion=\"7\" lensType=\"12\"/>");
         return xml;
       },
       254, "not an image file (by its name)"},
      {"HDR job with a JPEG named .tif",
       [&](const std::string& folder, std::string& file) {
         halvo_test::GroupJob job;
         job.type = "hdr";
         // Only the first group holds the misnamed photo; the second is sound, so the refusal
         // rests on that one file.
         job.groups = {withLens3At(photos, folder + "/lens_3.tif"), photos};
         file = job.groups[0][3];
         job.offset = halvo_robust::tinyOffset();
         job.width = 128;
         job.height = 64;
         job.dst = folder + "/pano.jpg";
         return job.xml();
       },
       254, "not an image file (by its name)"},
      {"time-lapse job with a JPEG named .tif",
       [&](const std::string& folder, std::string& file) {
         halvo_test::GroupJob job;
         job.groups = {withLens3At(photos, folder + "/lens_3.tif"), photos};
         file = job.groups[0][3];
         job.offset = halvo_robust::tinyOffset();
         job.width = 128;
         job.height = 64;
         // dst is the folder that already holds the misnamed photo, so the listing at the end
         // checks the place where panoramas would have been written.
         job.dst = folder;
         return job.xml();
       },
       254, "not an image file (by its name)"},
      // Damaged clips, refused before any work...
      {"missing", videoJob("missing.mp4", std::nullopt), 254, "No such file or directory"},
      {"a folder", [&](const std::string& folder, std::string& file) {
         // With no data the call writes no file but sets `file`, so it must come before the mkdir
         // that puts a folder under that very name.
         const std::string xml = videoJob("folder.mp4", std::nullopt)(folder, file);
         mkdir(file.c_str(), 0755);
         return xml;
       }, 254, "not a regular file"},
      {"empty", damaged("empty", ""), 254, "cannot be opened"},
      {"ten bytes", damaged("ten-bytes", clean.substr(0, 10)), 254, "is cut short: its ftyp box runs to byte"},
      {"the ftyp box alone", damaged("ftyp", clean.substr(0, ftyp.size)), 254, "cannot be opened"},
      {"cut at a tenth", damaged("cut-tenth", clean.substr(0, clean.size() / 10)), 254, "is cut short"},
      {"cut at nine tenths", damaged("cut-nine-tenths", clean.substr(0, clean.size() * 9 / 10)), 254,
       "is cut short: its mdat box runs to byte"},
      {"last byte cut", damaged("cut-last-byte", clean.substr(0, clean.size() - 1)), 254, "is cut short"},
      {"garbage header", damaged("garbage", xorBytes(clean, 0, 64, 1)), 254, "cannot be opened"},
      {"first 4 KiB zeroed", damaged("zero-4k", zeroBytes(clean, 0, 4096)), 254, "cannot be opened"},
      {"moov zeroed", damaged("zero-moov", zeroBytes(clean, moov.at, moov.size)), 254, "cannot be opened"},
      {"moov renamed", damaged("moov-renamed", clean.substr(0, moov.at + 4) + "xxxx" + clean.substr(moov.at + 8)),
       254, "cannot be opened"},
      {"sample sizes flipped", damaged("stsz", xorBytes(clean, stsz.at + 20, 16, 2)), 254, "cannot be opened"},
      {"key frame list flipped", damaged("stss", xorBytes(clean, stss.at + 12, 8, 5)), 254, "cannot be opened"},
      {"chunk offset flipped", damaged("stco", xorBytes(clean, stco.at + 16, 4, 3)), 254,
       "names data past its end: its index names packets up to byte"},
      {"frame durations flipped", damaged("stts", xorBytes(clean, stts.at + 16, 8, 4)), 254,
       "holds a single picture while lens 0 holds a video"},
      {"unknown codec tag", damaged("codec-tag", clean.substr(0, stsd.at + 20) + "xxxx" + clean.substr(stsd.at + 24)),
       254, "holds video no decoder here can read"},
      {"random bytes", damaged("random", random), 254, "cannot be opened"},
      {"text", damaged("text", text), 254, "cannot be opened"},
      {"a PNG", damaged("png", std::string(png.begin(), png.end())), 254, "is a still image (png_pipe), not a video"},
      // ... and while the pictures are read.
      {"codec configuration zeroed", damaged("zero-config", zeroBytes(clean, config + 4, 30)), 255,
       "damaged clip"},
      {"picture data zeroed", damaged("zero-mdat", zeroBytes(clean, mdat.at + 8, mdat.size - 8)), 255,
       "read packet error"},
      {"last picture's end flipped", damaged("flip-end", xorBytes(clean, mdat.at + mdat.size - 32, 32, 8)), 255,
       "damaged clip"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index is its distance from the start of the vector, which works only while `row`
    // is a reference into `rows`. Row names hold spaces and dots, so they serve the trace and not
    // the path.
    const std::string folder = dir.file("job-" + std::to_string(&row - rows.data()));
    mkdir(folder.c_str(), 0755);
    std::string file;
    // Has to run before the job, since it puts the inputs on disk as well as filling in `file`.
    const std::string xml = row.make(folder, file);
    const auto result = halvo_test::runStitchJob(dir, "job-" + std::to_string(&row - rows.data()), xml);
    EXPECT_EQ(result.exitStatus, row.status) << result.output;
    const auto own = ownErrors(result.output);
    EXPECT_EQ(own.size(), 1u) << result.output;
    // An empty piece is found in every text: each row names its fault.
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(row.piece.empty());
    // Loops instead of taking own[0], because the count above is only an EXPECT: with no ERROR at
    // all the test goes on, and with several each is checked.
    for (const std::string& error : own) {
      EXPECT_NE(error.find(file), std::string::npos) << error;
      EXPECT_NE(error.find(row.piece), std::string::npos) << error;
    }
    // A job that would calibrate is refused before the calibration reads its
    // photos.
    if (xml.find("<calibration") != std::string::npos) {
      EXPECT_EQ(result.output.find("start calibration"), std::string::npos) << result.output;
    }
    // The host's lines stay, once per job.
    const auto errors = logTexts(result.output, "ERROR");
    // Picks out the rows with clips refused by name: five by the list of endings in their piece,
    // the one with two groups by its own wording. In that row too the host's line must come once,
    // not once per group.
    if (row.piece.find(".mp4, .mov") != std::string::npos || row.piece == "not a video file (by its name)") {
      EXPECT_EQ(countStarting(errors, "init videostitcher failed.Some of the input are not video"), 1);
    }
    // Selected by the row's name, so a new still row with a .tif photo must have ".tif" in its
    // name to get this check.
    if (row.name.find(".tif") != std::string::npos) {
      EXPECT_EQ(countStarting(errors, "file is not image,file:" + file), 1) << result.output;
    }
    // Nothing of the job's is left: the folder holds only what the row made.
    std::vector<std::string> left = halvo_test::listFolder(folder);
    // Cutting off the folder and its slash leaves the bare name as the listing gives it. In the
    // "missing" row there is no such entry and nothing is removed. Any name still left is a
    // panorama or partial file the job should not have kept.
    left.erase(std::remove(left.begin(), left.end(), file.substr(folder.size() + 1)), left.end());
    EXPECT_EQ(left, std::vector<std::string>{}) << result.output;
  }
}

}  // namespace
