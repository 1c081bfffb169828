// Every photo's shape before any work, through the real program, in every job
// type where a case applies: the size a photo is shown at (after its Exif
// orientation) against the other photos of every group and against the size
// each offset string was measured on. A photo of another shape would be
// stretched into the panorama, or drop its group, or fail a calibration or a
// fusion once the work has begun; the same shape at another resolution is
// scaled and works.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "jobcheck/OffsetCheck.h"
#include "jobcheck/CheckedJob.h"
#include "robust/RobustJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"
#include "utils/ImageFile.h"

// A namespace of its own: the suite's files are built as one unit.
namespace photo_shape {
namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;
using checked_job::anyHas;
using checked_job::contents;
using checked_job::Job;

// The rig's photos as shown: 4:3, so that a quarter turn shows.
const cv::Size kShown(64, 48);

std::string rigOffset() { return halvo_test::ringOffset(6, kShown.width, kShown.height, 23.0f, 12); }

// Each lens's measured width scaled by `factor` (the centres stay inside).
std::string widened(const std::string& offset, double factor) {
  auto tokens = halvo_robust::splitOffset(offset);
  for (int lens = 0; lens < 6; ++lens) {
    std::string& width = tokens[1 + 9 * lens + 6];
    width = std::to_string(static_cast<int>(std::stoi(width) * factor + 0.5));
  }
  return halvo_robust::joinOffset(tokens);
}

class PhotoShape : public testing::Test {
 protected:
  // Six JPEGs per set, made once: the rig's photos upright, stored turned
  // (in their pixels, or with an Exif orientation that turns them back),
  // resized, and of other shapes.
  static void SetUpTestSuite() {
    setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
    dir = new ScratchDir("photo-shape-fixtures");
    const std::vector<cv::Mat> shown =
        halvo_test::renderFisheyes(halvo_test::makeTestPanorama(cv::Size(256, 128)), rigOffset());
    ASSERT_EQ(shown.size(), 6u);
    const std::map<std::string, std::function<cv::Mat(const cv::Mat&)>> sets = {
        {"upright", [](const cv::Mat& m) { return m.clone(); }},
        {"turned", [](const cv::Mat& m) { return turned(m); }},
        {"oriented", [](const cv::Mat& m) { return turned(m); }},  // tagged 6 below: shown upright
        {"tagged", [](const cv::Mat& m) { return m.clone(); }},    // tagged 6 below: shown turned
        {"half", [](const cv::Mat& m) { return resized(m, {32, 24}); }},
        // 64x48 to a width of 42: 31.5 rows, rounded to the even 32.
        {"even", [](const cv::Mat& m) { return resized(m, {42, 32}); }},
        {"wide", [](const cv::Mat& m) { return resized(m, {64, 36}); }},
        {"square", [](const cv::Mat& m) { return resized(m, {48, 48}); }},
        {"three-two", [](const cv::Mat& m) { return resized(m, {72, 48}); }},
    };
    for (const auto& [name, make] : sets) {
      std::vector<std::string>& files = photos()[name];
      for (int lens = 0; lens < 6; ++lens) {
        files.push_back(dir->file(name + "_" + std::to_string(lens) + ".jpg"));
        ASSERT_TRUE(cv::imwrite(files.back(), make(shown[lens])));
      }
      if (name == "oriented" || name == "tagged") {
        std::vector<std::string> args = {"-M", "set Exif.Image.Orientation 6"};
        args.insert(args.end(), files.begin(), files.end());
        ASSERT_TRUE(halvo_test::runTool("exiv2", args));
      }
    }
    ASSERT_EQ(cv::imread(photos()["oriented"][0]).size(), kShown);
    ASSERT_EQ(cv::imread(photos()["tagged"][0]).size(), cv::Size(48, 64));
  }
  static void TearDownTestSuite() {
    // The names go with their folder: a repeated run makes them anew.
    photos().clear();
    delete dir;
    dir = nullptr;
  }

  static cv::Mat turned(const cv::Mat& m) {
    cv::Mat out;
    cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
  }
  static cv::Mat resized(const cv::Mat& m, cv::Size size) {
    cv::Mat out;
    cv::resize(m, out, size, 0, 0, cv::INTER_AREA);
    return out;
  }

  static std::map<std::string, std::vector<std::string>>& photos() {
    static std::map<std::string, std::vector<std::string>> made;
    return made;
  }

  // A job of `kind` (image, stereo, raw, hdr, timelapse, burst, video,
  // calibrating) on copies of a set in `folder`: `groups` groups of six
  // (HDR: exposures). Raw and video jobs take the suite's DNGs and clips.
  static Job jobOf(const std::string& kind, const std::string& folder, const std::string& set, int groups) {
    Job job = checked_job::jobOf(kind, folder, photos()[set], groups);
    if (kind != "raw" && kind != "video") job.pano = job.left = job.right = rigOffset();
    return job;
  }

  // Lens `lens` of group `group` replaced by that lens's photo of `set`.
  static void put(Job& job, int group, int lens, const std::string& set) {
    fs::copy_file(photos()[set][lens], job.groups[group][lens], fs::copy_options::overwrite_existing);
  }

  static ScratchDir* dir;
};

ScratchDir* PhotoShape::dir = nullptr;

struct Case {
  std::string name;
  std::vector<std::string> types;
  std::string set;  // the photos every group starts from
  std::function<void(Job& job, const std::string& kind)> change;
  // Pieces of the one ERROR of the program's own (exit 254, before any work);
  // none: the job works (exit 0) without an ERROR.
  std::vector<std::string> error;
  std::vector<std::string> warning = {};  // pieces of a WARNING, when one is due
};

const auto kAsMade = [](Job&, const std::string&) {};

TEST_F(PhotoShape, EachPhotoIsHeldToTheJobsSizeAndTheOffsetsShapeBeforeAnyWork) {
  const std::vector<std::string> sequences = {"hdr", "timelapse", "burst"};
  const std::vector<Case> cases = {
      // Against the offset: a quarter turn no Exif orientation explains, or
      // an offset of another shape than the photos (4:3 photos against a
      // 16:9 string; the square DNGs and clips against a 4:3 one).
      {"photos stored turned a quarter", {"image", "stereo", "hdr", "timelapse", "burst"}, "turned", kAsMade,
       {"g0_lens_0.jpg is 48x64 as shown (group 0, lens 0), but the offset in <pano>", "was measured on 64x48",
        "turned a quarter against the offset's"}},
      {"an offset of another shape", {"image", "raw", "hdr", "timelapse", "burst", "video"}, "upright",
       [](Job& job, const std::string&) { job.pano = widened(job.pano, 4.0 / 3); },
       {"g0_lens_0.", "(group 0, lens 0), but the offset in <pano> was measured on", "of another shape"}},
      {"16:9 photos, a 4:3 offset", {"image"}, "wide", kAsMade, {"is 64x36 as shown", "measured on 64x48"}},
      {"1:1 photos, a 4:3 offset", {"timelapse"}, "square", kAsMade, {"is 48x48 as shown", "measured on 64x48"}},
      {"3:2 photos, a 4:3 offset", {"burst"}, "three-two", kAsMade, {"is 72x48 as shown", "measured on 64x48"}},
      // One string pasted into every element is one fault.
      {"one offset of another shape in every element", {"stereo"}, "upright",
       [](Job& job, const std::string&) { job.pano = job.left = job.right = widened(job.pano, 4.0 / 3); },
       {"the offset in <pano>, <stereoLeft> and <stereoRight> was measured on 85x48"}},
      {"one unusable string in every element", {"stereo"}, "upright",
       [](Job& job, const std::string&) {
         auto tokens = halvo_robust::splitOffset(job.pano);
         tokens[1 + 9 * 3 + 3] = "181.1x2";
         job.pano = job.left = job.right = halvo_robust::joinOffset(tokens);
       },
       {"unusable offset in <pano>, <stereoLeft> and <stereoRight>: lens 3", "yaw \"181.1x2\" is not a number"}},
      // Against the other photos: a later group is read as the first.
      {"a photo of group 1 turned in its pixels", sequences, "upright",
       [](Job& job, const std::string&) { put(job, 1, 3, "turned"); },
       {"g1_lens_3.jpg is 48x64 (group 1, lens 3), the job's other", "s are 64x48 (it is turned a quarter against them)",
        "must all be of one size"}},
      {"a photo of group 1 turned by its Exif orientation", sequences, "upright",
       [](Job& job, const std::string&) { put(job, 1, 3, "tagged"); },
       {"g1_lens_3.jpg is 48x64 (group 1, lens 3; stored 64x48, Exif orientation 6)", "s are 64x48"}},
      {"group 1 at another size (a tie: group 0's size is the job's)", sequences, "upright",
       [](Job& job, const std::string&) {
         for (int lens = 0; lens < 6; ++lens) put(job, 1, lens, "half");
       },
       {"g1_lens_0.jpg is 32x24 (group 1, lens 0)", "s are 64x48 (5 more of another size)"}},
      // The calibration's and the fusion's photos are read whole before work.
      {"a photo of the calibration turned in its pixels", {"calibrating"}, "upright",
       [](Job& job, const std::string&) { put(job, 0, 2, "turned"); },
       {"input photo", "g0_lens_2.jpg is 48x64 (group 0, lens 2)", "are 64x48 (it is turned a quarter against them)"}},
      {"a photo cut short after its header", {"calibrating", "hdr"}, "upright",
       [](Job& job, const std::string& kind) {
         const std::string& file = job.groups[kind == "hdr" ? 1 : 0][2];
         const std::string data = halvo_test::readFile(file);
         halvo_test::writeFile(file, data.substr(0, data.size() * 2 / 3));
       },
       {"cannot read", "_lens_2.jpg: truncated JPEG file"}},
      // What keeps working: the same shape at another size is scaled, and a
      // quarter turn the Exif orientation undoes is no turn.
      {"photos at half the offset's size", {"timelapse"}, "half", kAsMade, {}},
      {"photos resized with sides rounded to even pixels", {"burst"}, "even", kAsMade, {}},
      {"photos turned back by Exif orientation 6", {"image", "timelapse"}, "oriented", kAsMade, {}},
      // Image and raw jobs stitch their first group alone, whatever the others hold.
      {"a second group of files that are not there", {"image"}, "upright",
       [](Job& job, const std::string&) {
         for (auto& file : job.groups[1]) fs::remove(file);
       },
       {}, {"stitches its first <imageGroup> only: group 1 is not read"}},
      {"JPEGs in a raw job's second group", {"raw"}, "upright",
       [](Job& job, const std::string&) {
         for (int lens = 0; lens < 6; ++lens) {
           fs::remove(job.groups[1][lens]);
           job.groups[1][lens] = fs::path(job.groups[1][lens]).replace_extension(".jpg").string();
           put(job, 1, lens, "upright");
         }
       },
       {}, {"a raw job stitches its first <imageGroup> only: group 1 is not read"}},
  };

  ScratchDir runs("photo-shape");
  int row = 0;
  for (const Case& c : cases) {
    for (const std::string& kind : c.types) {
      SCOPED_TRACE(c.name + " (" + kind + ")");
      const std::string folder = runs.file("row" + std::to_string(row++));
      fs::create_directory(folder);
      const bool oneGroup = (kind == "image" || kind == "stereo" || kind == "raw" || kind == "calibrating") &&
                            c.warning.empty();
      Job job = jobOf(kind, folder, c.set, oneGroup ? 1 : 2);
      c.change(job, kind);
      halvo_test::writeFile(folder + "/job.xml", job.xml());
      const auto before = contents(folder);
      const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                                 {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
                                                 folder + ".out", folder + ".err");
      const std::string all = result.output + result.error;
      const auto own = halvo_test::ownErrors(result.output);
      if (!c.warning.empty()) EXPECT_TRUE(anyHas(halvo_test::logTexts(result.output, "WARNING"), c.warning)) << all;
      if (c.error.empty()) {
        EXPECT_EQ(result.exitStatus, 0) << all;
        EXPECT_TRUE(own.empty()) << all;
        EXPECT_TRUE(fs::exists(job.type == "timelapse" || job.type == "burst" ? job.dst + "/output_0.jpg" : job.dst));
        continue;
      }
      EXPECT_EQ(result.exitStatus, 254) << all;
      EXPECT_EQ(own.size(), 1u) << all;
      EXPECT_TRUE(anyHas(own, c.error)) << all;
      // Nothing the job names changed, nothing new beside it, no work begun.
      EXPECT_TRUE(contents(folder) == before) << all;
      EXPECT_EQ(all.find("start calibration"), std::string::npos) << all;
      EXPECT_EQ(all.find("save to dst"), std::string::npos);
      EXPECT_EQ(all.find("Pipe prepare over"), std::string::npos);
    }
  }
}

// Six photos damaged alike (each JPEG's frame header says 16 columns more
// than its data holds: the header check passes, decoding does not) are one
// fault: one ERROR names them, not one each.
TEST_F(PhotoShape, PhotosDamagedAlikeAreOneError) {
  const std::string folder = dir->file("damaged-alike");
  fs::create_directory(folder);
  Job job = jobOf("image", folder, "upright", 1);
  for (const std::string& photo : job.groups[0]) {
    std::string data = halvo_test::readFile(photo);
    const size_t frame = data.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    const int width = ((static_cast<unsigned char>(data[frame + 7]) << 8) | static_cast<unsigned char>(data[frame + 8])) + 16;
    data[frame + 7] = static_cast<char>(width >> 8);
    data[frame + 8] = static_cast<char>(width & 0xFF);
    halvo_test::writeFile(photo, data);
  }
  job.pano = widened(job.pano, double(kShown.width + 16) / kShown.width);
  halvo_test::writeFile(folder + "/job.xml", job.xml());
  const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                             {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
                                             folder + ".out", folder + ".err");
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  const auto own = halvo_test::ownErrors(result.output);
  ASSERT_EQ(own.size(), 1u) << result.output;
  EXPECT_NE(own[0].find("cannot read 6 of the 6 input images: damaged JPEG data"), std::string::npos) << own[0];
  EXPECT_FALSE(fs::exists(job.dst));
}

std::string bigEndian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

uint32_t crc32Of(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// `png` with an eXIf chunk (bare TIFF data) holding `orientation`, before its
// image data, where the decoder reads it.
std::string withExifChunk(std::string png, int orientation) {
  const std::string tiff = std::string("MM\0\x2A", 4) + bigEndian(8, 4) + bigEndian(1, 2) + bigEndian(0x0112, 2) +
                           bigEndian(3, 2) + bigEndian(1, 4) + bigEndian(orientation, 2) + bigEndian(0, 2) +
                           bigEndian(0, 4);
  const std::string body = "eXIf" + tiff;
  const size_t data = png.find("IDAT");
  return png.insert(data - 4, bigEndian(static_cast<uint32_t>(tiff.size()), 4) + body + bigEndian(crc32Of(body), 4));
}

// The size the header gives as shown is the one the decoder gives, whatever
// the orientation, also where OpenCV does not turn the photo: an XMP packet
// before the Exif segment, a PNG whose Exif sits in a text chunk (as exiv2
// writes it); and where it does: a PNG's eXIf chunk.
TEST_F(PhotoShape, TheHeaderGivesTheSizeTheDecoderShows) {
  ScratchDir here("photo-shape-header");
  std::vector<std::string> files = {photos()["upright"][0], photos()["turned"][0], photos()["oriented"][0],
                                    photos()["tagged"][0]};
  for (int orientation : {3, 8}) {
    files.push_back(here.file("o" + std::to_string(orientation) + ".jpg"));
    fs::copy_file(photos()["turned"][1], files.back());
    ASSERT_TRUE(halvo_test::runTool("exiv2", {"-M", "set Exif.Image.Orientation " + std::to_string(orientation),
                                              files.back()}));
  }
  // An XMP packet in an APP1 segment of its own, before the Exif one.
  std::string data = halvo_test::readFile(photos()["oriented"][0]);
  const std::string packet = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  const size_t length = packet.size() + 2;
  const std::string segment = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + packet;
  const size_t exif = data.find("\xFF\xE1");
  ASSERT_NE(exif, std::string::npos);
  files.push_back(here.file("xmp-first.jpg"));
  halvo_test::writeFile(files.back(), data.insert(exif, segment));
  files.push_back(here.file("tagged.png"));
  ASSERT_TRUE(cv::imwrite(files.back(), cv::imread(photos()["turned"][0])));
  ASSERT_TRUE(halvo_test::runTool("exiv2", {"-M", "set Exif.Image.Orientation 6", files.back()}));
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", cv::imread(photos()["upright"][0]), png));
  for (int orientation : {3, 6}) {
    files.push_back(here.file("exif-chunk-" + std::to_string(orientation) + ".png"));
    halvo_test::writeFile(files.back(), withExifChunk(std::string(png.begin(), png.end()), orientation));
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ImageInfo info;
    std::string error;
    ASSERT_TRUE(ImageFile::readInfo(file, info, error)) << error;
    const cv::Mat decoded = cv::imread(file);
    EXPECT_EQ(cv::Size(info.shownWidth(), info.shownHeight()), decoded.size()) << info.orientation;
  }
}

// The slack between a photo's shape and the offset's: realistic resizes of
// camera sizes pass (half, a fixed width, sides rounded down, to nearest or
// to even pixels); the shapes cameras use, and a quarter turn, do not.
TEST(PhotoShapeSlack, ResizesPassOtherShapesDoNot) {
  const std::vector<std::pair<int, int>> cameras = {{4000, 3000}, {4032, 3024}, {3840, 2160}, {6000, 4000},
                                                    {2880, 2880}, {1920, 1080}, {3000, 4000}, {64, 48}};
  const std::vector<std::function<int(double)>> rounding = {
      [](double x) { return static_cast<int>(std::floor(x)); },
      [](double x) { return static_cast<int>(std::floor(x + 0.5)); },
      [](double x) { return 2 * static_cast<int>(std::floor(x / 2 + 0.5)); },
      [](double x) { return 2 * static_cast<int>(std::floor(x / 2)); },
      [](double x) { return 2 * static_cast<int>(std::ceil(x / 2)); },
  };
  for (const auto& [width, height] : cameras) {
    for (const auto& round : rounding) {
      for (int divisor : {2, 3, 4, 8}) {
        EXPECT_TRUE(offset_check::sameShape(round(double(width) / divisor), round(double(height) / divisor), width,
                                            height))
            << width << "x" << height << " / " << divisor;
      }
      for (int fixed : {2048, 1000, 640, 100, 33}) {
        if (fixed > width) continue;
        EXPECT_TRUE(offset_check::sameShape(fixed, round(double(fixed) * height / width), width, height))
            << width << "x" << height << " to width " << fixed;
      }
    }
  }
  // A sensor's extra rows.
  EXPECT_TRUE(offset_check::sameShape(4000, 3008, 4000, 3000));
  // Other shapes, at the offset's size, half of it and a tenth.
  const std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> shapes = {
      {{4, 3}, {16, 9}}, {{1, 1}, {4, 3}}, {{3, 2}, {4, 3}}, {{5, 4}, {4, 3}}, {{4, 3}, {3, 4}}, {{16, 9}, {9, 16}}};
  for (const auto& [photo, offset] : shapes) {
    for (int scale : {160, 640}) {
      for (int divisor : {1, 2, 4}) {
        const int w = photo.first * scale / divisor, h = photo.second * scale / divisor;
        EXPECT_FALSE(offset_check::sameShape(w, h, offset.first * scale, offset.second * scale))
            << w << "x" << h << " against " << offset.first * scale << "x" << offset.second * scale;
      }
    }
  }
}

}  // namespace
}  // namespace photo_shape
