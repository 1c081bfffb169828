// Every photo layout the decoder accepts, and the JPEG quirks that leave its
// pixels whole, against cv::imdecode (IMREAD_COLOR applies the Exif
// orientation): the check before work must see the shape the decoder gives,
// and the job either stitches or is refused before work with one ERROR.
// Damage stays refused, as one ERROR for photos damaged alike. The layouts
// are written here, segment by segment and chunk by chunk.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "jobcheck/CheckedJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"
#include "utils/ImageFile.h"

// A namespace of its own: the suite's files are built as one unit.
namespace photo_layout {
namespace {

namespace fs = std::filesystem;
using checked_job::anyHas;
using checked_job::Job;
using halvo_test::ScratchDir;

const cv::Size kShown(64, 48);
const cv::Size kTurned(48, 64);

std::string rigOffset() { return halvo_test::ringOffset(6, kShown.width, kShown.height, 23.0f, 12); }

std::string be(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// ---- JPEG writers ----

// A JPEG as its start marker, the header segments (each from its 0xFF to its
// end) and the rest from the first scan on.
struct Jpeg {
  std::vector<std::string> segments;
  std::string scans;

  explicit Jpeg(const std::string& data) {
    size_t pos = 2;
    while (pos + 4 <= data.size() && static_cast<unsigned char>(data[pos + 1]) != 0xDA) {
      const size_t length = (static_cast<unsigned char>(data[pos + 2]) << 8) | static_cast<unsigned char>(data[pos + 3]);
      segments.push_back(data.substr(pos, 2 + length));
      pos += 2 + length;
    }
    scans = data.substr(pos);
  }
  std::string bytes() const {
    std::string out = "\xFF\xD8";
    for (const std::string& s : segments) out += s;
    return out + scans;
  }
  // The place of the first segment with `marker`.
  size_t find(unsigned marker) const {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (static_cast<unsigned char>(segments[i][1]) == marker) return i;
    }
    ADD_FAILURE() << "no marker " << marker;
    return 0;
  }
  void insertBefore(unsigned marker, const std::string& segment) {
    segments.insert(segments.begin() + static_cast<long>(find(marker)), segment);
  }
  void insertAfter(unsigned marker, const std::string& segment) {
    segments.insert(segments.begin() + static_cast<long>(find(marker)) + 1, segment);
  }
};

// One IFD entry: a SHORT is held in the entry, other values at `value`.
struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

const Entry kOrientation6{0x0112, 3, 1, 6};
const Entry kOrientation1{0x0112, 3, 1, 1};
// A Make string and an XResolution whose data lie far beyond the segment.
const Entry kBadString{0x010F, 2, 20, 0xFFF0};
const Entry kBadRational{0x011A, 5, 1, 0xFFF0};

// TIFF data holding IFD 0 with `entries`, big- or little-endian.
std::string tiff(const std::vector<Entry>& entries, bool intel = false) {
  auto n = [&](uint32_t v, int bytes) { return intel ? le(v, bytes) : be(v, bytes); };
  std::string out = std::string(intel ? "II" : "MM") + n(0x2A, 2) + n(8, 4) + n(static_cast<uint32_t>(entries.size()), 2);
  for (const Entry& e : entries) {
    out += n(e.tag, 2) + n(e.type, 2) + n(e.count, 4);
    out += e.type == 3 && e.count == 1 ? n(e.value, 2) + n(0, 2) : n(e.value, 4);
  }
  return out + n(0, 4);
}

std::string app1(const std::string& payload) {
  return "\xFF\xE1" + be(static_cast<uint32_t>(payload.size() + 2), 2) + payload;
}

std::string exifSegment(const std::vector<Entry>& entries, bool intel = false) {
  return app1(std::string("Exif\0\0", 6) + tiff(entries, intel));
}

std::string xmpSegment() {
  return app1(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
}

// ---- PNG writers ----

std::string chunk(const std::string& type, const std::string& body, bool goodCrc = true) {
  const std::string typed = type + body;
  uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  if (!goodCrc) crc ^= 0x5A5A5A5Au;
  return be(static_cast<uint32_t>(body.size()), 4) + typed + be(crc, 4);
}

std::string beforeIdat(std::string png, const std::string& chunkBytes) {
  return png.insert(png.find("IDAT") - 4, chunkBytes);
}

std::string beforeIend(std::string png, const std::string& chunkBytes) {
  return png.insert(png.find("IEND") - 4, chunkBytes);
}

std::string exifChunk(int orientation, bool goodCrc = true) {
  return chunk("eXIf", tiff({{0x0112, 3, 1, static_cast<uint32_t>(orientation)}}), goodCrc);
}

// The same picture encoded again by OpenCV with other JPEG settings.
std::string reencoded(const std::string& jpeg, const std::vector<int>& settings) {
  const cv::Mat image = cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8U, const_cast<char*>(jpeg.data())),
                                     cv::IMREAD_UNCHANGED);
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", image, bytes, settings));
  return std::string(bytes.begin(), bytes.end());
}

// ---- the cases ----

struct Layout {
  std::string name;
  bool png = false;
  bool turned = false;  // stored turned a quarter against the rig (rotated back by orientation 6)
  std::function<std::string(const std::string&)> write;
  cv::Size shown;                // the decoder's shape, asserted to show the writer did its work
  std::vector<std::string> error = {};  // pieces of the one ERROR; none: stitched
  std::string warning = {};      // a piece of the one WARNING of its kind
  bool pixelsWhole = false;      // a quirk: decoded exactly as the file without it
  int lenses = 6;                // the first lens changed; 6: every lens
};

std::vector<Layout> layouts() {
  using J = const std::string&;
  const std::vector<std::string> shapeError = {"is 48x64 as shown (group 0, lens 0), but the offset in <pano>",
                                               "turned a quarter against the offset's"};
  return {
      // Where the orientation is: the decoder reads the first APP1 segment
      // before the first scan, wherever it sits among the header segments.
      {"Exif APP1 before SOF0, orientation 6, stored turned", false, true,
       [](J d) { Jpeg j(d); j.insertBefore(0xDB, exifSegment({kOrientation6})); return j.bytes(); }, kShown},
      {"Exif APP1 after SOF0, orientation 6, stored turned", false, true,
       [](J d) { Jpeg j(d); j.insertAfter(0xC0, exifSegment({kOrientation6})); return j.bytes(); }, kShown},
      {"Exif APP1 after SOF0, orientation 6, stored upright", false, false,
       [](J d) { Jpeg j(d); j.insertAfter(0xC0, exifSegment({kOrientation6})); return j.bytes(); }, kTurned,
       shapeError},
      {"Exif APP1 after SOF0 in lens 3 alone, stored upright", false, false,
       [](J d) { Jpeg j(d); j.insertAfter(0xC0, exifSegment({kOrientation6})); return j.bytes(); }, kTurned,
       {"g0_lens_3.jpg is 48x64 (group 0, lens 3; stored 64x48, Exif orientation 6), the job's other input photos "
        "are 64x48"},
       "", false, 1},
      {"little-endian Exif after SOF0, stored turned", false, true,
       [](J d) { Jpeg j(d); j.insertAfter(0xC0, exifSegment({kOrientation6}, true)); return j.bytes(); }, kShown},
      {"two Exif APP1s: orientation 6, then 1", false, true,
       [](J d) {
         Jpeg j(d);
         j.insertBefore(0xDB, exifSegment({kOrientation6}));
         j.insertBefore(0xDB, exifSegment({kOrientation1}));
         return j.bytes();
       },
       kShown},
      {"two Exif APP1s: orientation 1, then 6", false, false,
       [](J d) {
         Jpeg j(d);
         j.insertBefore(0xDB, exifSegment({kOrientation1}));
         j.insertAfter(0xC0, exifSegment({kOrientation6}));
         return j.bytes();
       },
       kShown},
      {"XMP APP1, then Exif with orientation 6", false, false,
       [](J d) {
         Jpeg j(d);
         j.insertBefore(0xDB, xmpSegment());
         j.insertBefore(0xDB, exifSegment({kOrientation6}));
         return j.bytes();
       },
       kShown},
      // An entry whose data lies outside the segment stops the decoder's
      // Exif reader: an orientation after it is never applied.
      {"a string entry with a bad offset before orientation 6", false, false,
       [](J d) { Jpeg j(d); j.insertBefore(0xDB, exifSegment({kBadString, kOrientation6})); return j.bytes(); },
       kShown},
      {"a rational entry with a bad offset before orientation 6", false, false,
       [](J d) { Jpeg j(d); j.insertBefore(0xDB, exifSegment({kBadRational, kOrientation6})); return j.bytes(); },
       kShown},
      {"a string entry with a bad offset after orientation 6, stored turned", false, true,
       [](J d) { Jpeg j(d); j.insertBefore(0xDB, exifSegment({kOrientation6, kBadString})); return j.bytes(); },
       kShown},
      {"an IFD cut short after orientation 6, stored turned", false, true,
       [](J d) {
         std::string t = tiff({kOrientation6, {0x0110, 2, 3, 0}});
         t.resize(8 + 2 + 12 + 6);
         Jpeg j(d);
         j.insertBefore(0xDB, app1(std::string("Exif\0\0", 6) + t));
         return j.bytes();
       },
       kShown},
      // Other encodings, with the orientation where their frame header is.
      {"progressive JPEG, Exif after SOF2, stored turned", false, true,
       [](J d) {
         Jpeg j(reencoded(d, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
         j.insertAfter(0xC2, exifSegment({kOrientation6}));
         return j.bytes();
       },
       kShown},
      {"restart markers and optimised Huffman tables", false, false,
       [](J d) { return reencoded(d, {cv::IMWRITE_JPEG_RST_INTERVAL, 1, cv::IMWRITE_JPEG_OPTIMIZE, 1}); }, kShown},
      // PNG: libpng keeps an eXIf chunk with a good checksum, before or
      // after the image data.
      {"PNG eXIf before IDAT, stored turned", true, true, [](J d) { return beforeIdat(d, exifChunk(6)); }, kShown},
      {"PNG eXIf after IDAT, stored turned", true, true, [](J d) { return beforeIend(d, exifChunk(6)); }, kShown},
      {"PNG eXIf after IDAT, stored upright", true, false, [](J d) { return beforeIend(d, exifChunk(6)); }, kTurned,
       {"is 48x64 as shown (group 0, lens 0), but the offset in <pano>"}},
      {"PNG eXIf with a bad CRC", true, false, [](J d) { return beforeIdat(d, exifChunk(6, false)); }, kShown},
      {"PNG eXIf with a bad CRC before IDAT, a good one after, stored turned", true, true,
       [](J d) { return beforeIend(beforeIdat(d, exifChunk(1, false)), exifChunk(6)); }, kShown},
      {"PNG two eXIf chunks before IDAT: 6 then 1, stored turned", true, true,
       [](J d) { return beforeIdat(beforeIdat(d, exifChunk(6)), exifChunk(1)); }, kShown},
      {"PNG eXIf before IDAT (1) and after it (6)", true, false,
       [](J d) { return beforeIend(beforeIdat(d, exifChunk(1)), exifChunk(6)); }, kShown},
      // libjpeg's warnings that leave every pixel whole.
      {"extraneous bytes before EOI", false, false,
       [](J d) { return d.substr(0, d.size() - 2) + std::string("\x12\x34\x56\x78", 4) + d.substr(d.size() - 2); },
       kShown, {}, "bytes that belong to no segment", true},
      {"JFIF version 2.01", false, false,
       [](J d) {
         std::string out = d;
         const size_t jfif = out.find("JFIF");
         out[jfif + 5] = 2;
         out[jfif + 6] = 1;
         return out;
       },
       kShown, {}, "a JFIF version it does not know", true},
      {"SOS Ah/Al set in a baseline file", false, false,
       [](J d) {
         Jpeg j(d);
         const size_t length = (static_cast<unsigned char>(j.scans[2]) << 8) | static_cast<unsigned char>(j.scans[3]);
         j.scans[2 + length - 1] = 0x11;
         return j.bytes();
       },
       kShown, {}, "scan parameters a baseline JPEG does not use", true},
      {"16 zero bytes between two header segments", false, false,
       [](J d) {
         Jpeg j(d);
         j.segments[j.find(0xC0)].insert(0, std::string(16, '\0'));
         return j.bytes();
       },
       kShown, {}, "bytes that belong to no segment", true},
      // Damage: the decoder cannot give all of the pixels.
      {"cut short in its scan", false, false, [](J d) { return d.substr(0, d.size() * 3 / 4); }, kShown,
       {"truncated JPEG file"}},
      {"corrupt entropy data", false, false,
       [](J d) {
         Jpeg j(d);
         const size_t length = (static_cast<unsigned char>(j.scans[2]) << 8) | static_cast<unsigned char>(j.scans[3]);
         const size_t middle = 2 + length + (j.scans.size() - 4 - length) / 2;
         // Stuffed 0xFF bytes: a run of one bits no Huffman table holds.
         for (size_t i = middle; i < middle + 24; i += 2) {
           j.scans[i] = static_cast<char>(0xFF);
           j.scans[i + 1] = 0;
         }
         return j.bytes();
       },
       kShown, {"damaged JPEG data (Corrupt JPEG data"}},
      {"a restart marker out of order", false, false,
       [](J d) {
         std::string out = reencoded(d, {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
         const size_t second = out.find("\xFF\xD1");
         out[second + 1] = static_cast<char>(0xD5);
         return out;
       },
       kShown, {"damaged JPEG data (Corrupt JPEG data"}},
      // Zero bytes decode as valid codes: the blocks end early and the rest
      // of the scan is left over, which libjpeg only counts.
      {"a run of zero bytes in the scan", false, false,
       [](J d) {
         Jpeg j(d);
         const size_t length = (static_cast<unsigned char>(j.scans[2]) << 8) | static_cast<unsigned char>(j.scans[3]);
         const size_t middle = 2 + length + (j.scans.size() - 4 - length) / 2;
         std::fill(j.scans.begin() + static_cast<long>(middle), j.scans.begin() + static_cast<long>(middle) + 40, '\0');
         return j.bytes();
       },
       kShown, {"damaged JPEG data (Corrupt JPEG data"}},
  };
}

class PhotoLayout : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
    dir = new ScratchDir("photo-layout-fixtures");
    shown() = halvo_test::renderFisheyes(halvo_test::makeTestPanorama(cv::Size(256, 128)), rigOffset());
    ASSERT_EQ(shown().size(), 6u);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::vector<cv::Mat>& shown() {
    static std::vector<cv::Mat> made;
    return made;
  }

  // Lens `lens`'s photo encoded as the layout starts from.
  static std::string encoded(int lens, bool png, bool turned) {
    cv::Mat image = shown()[lens];
    if (turned) cv::rotate(image, image, cv::ROTATE_90_COUNTERCLOCKWISE);
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(png ? ".png" : ".jpg", image, bytes));
    return std::string(bytes.begin(), bytes.end());
  }

  static ScratchDir* dir;
};

ScratchDir* PhotoLayout::dir = nullptr;

cv::Mat decode(const std::string& data) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(data.size()), CV_8U, const_cast<char*>(data.data())),
                      cv::IMREAD_COLOR);
}

// The check's view of each layout is the decoder's, file by file.
TEST_F(PhotoLayout, TheCheckSeesTheShapeTheDecoderGives) {
  ScratchDir here("photo-layout-view");
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string plain = encoded(0, layout.png, layout.turned);
    const std::string data = layout.write(plain);
    const cv::Mat decoded = decode(data);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.size(), layout.shown);
    if (layout.pixelsWhole) EXPECT_EQ(cv::norm(decoded, decode(plain), cv::NORM_INF), 0.0);
    const std::string file = here.file("photo" + std::string(layout.png ? ".png" : ".jpg"));
    halvo_test::writeFile(file, data);
    ImageInfo header, whole;
    std::string error;
    const bool damaged = !layout.error.empty() && layout.shown == kShown;
    ASSERT_EQ(ImageFile::readComplete(file, whole, error), !damaged) << error;
    if (damaged) {
      // The reason says what it is, and holds no figure of the file's own.
      EXPECT_TRUE(error.find("damaged") != std::string::npos || error.find("truncated") != std::string::npos)
          << error;
      EXPECT_EQ(error.find_first_of("0123456789"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ImageFile::readInfo(file, header, error)) << error;
    EXPECT_EQ(cv::Size(header.shownWidth(), header.shownHeight()), decoded.size()) << header.orientation;
    EXPECT_EQ(cv::Size(whole.shownWidth(), whole.shownHeight()), decoded.size()) << whole.orientation;
    cv::Mat read;
    ASSERT_TRUE(ImageFile::read(file, read, error)) << error;
    EXPECT_EQ(cv::norm(read, decoded, cv::NORM_INF), 0.0);
  }
}

// One run of the program: the layout of each lens (none: as encoded).
struct PlannedRun {
  std::string kind;
  std::vector<const Layout*> lenses;
};

// Through the real program: stitched, or refused before work with one ERROR.
// Layouts the decoder shows upright and whole go six to a job, one per lens
// (a job stitched from them all); each that is refused is a job of its own.
// Image jobs read their photos whole while preparing, time-lapse jobs by
// their headers before work and group by group during it, HDR jobs whole
// before work; a time-lapse photo damaged after its header drops its group
// when decoded, so damage is run as image and HDR jobs.
TEST_F(PhotoLayout, EachLayoutIsStitchedOrRefusedBeforeWorkWithOneError) {
  const std::vector<Layout> all = layouts();
  std::vector<PlannedRun> runs;
  std::vector<const Layout*> shown;
  for (const Layout& layout : all) {
    if (layout.error.empty()) {
      shown.push_back(&layout);
      continue;
    }
    const bool damaged = layout.shown == kShown;
    for (const std::string kind : {"image", damaged ? "hdr" : "timelapse"}) {
      PlannedRun run{kind, std::vector<const Layout*>(6, nullptr)};
      for (int lens = 0; lens < 6; ++lens) {
        if (layout.lenses == 6 || lens == 3) run.lenses[lens] = &layout;
      }
      runs.push_back(run);
    }
  }
  for (const std::string kind : {"image", "timelapse", "hdr"}) {
    for (size_t first = 0; first < shown.size(); first += 6) {
      PlannedRun run{kind, std::vector<const Layout*>(6, nullptr)};
      for (size_t lens = 0; lens < 6 && first + lens < shown.size(); ++lens) run.lenses[lens] = shown[first + lens];
      runs.push_back(run);
    }
  }

  ScratchDir jobs("photo-layout-jobs");
  int row = 0;
  for (const PlannedRun& run : runs) {
    const std::string& kind = run.kind;
    const Layout* refused = nullptr;
    std::string names;
    std::set<std::string> quirks;
    for (const Layout* layout : run.lenses) {
      if (!layout) continue;
      if (!layout->error.empty()) refused = layout;
      if (!layout->warning.empty()) quirks.insert(layout->warning);
      if (names.find(layout->name) == std::string::npos) names += (names.empty() ? "" : "; ") + layout->name;
    }
    SCOPED_TRACE(names + " (" + kind + ")");
    const std::string folder = jobs.file("row" + std::to_string(row++));
    fs::create_directory(folder);
    std::vector<std::string> upright;
    for (int lens = 0; lens < 6; ++lens) {
      upright.push_back(folder + "/source_" + std::to_string(lens));
      halvo_test::writeFile(upright.back(), encoded(lens, false, false));
    }
    Job job = checked_job::jobOf(kind, folder, upright, kind == "image" ? 1 : 2);
    job.pano = rigOffset();
    for (auto& group : job.groups) {
      for (int lens = 0; lens < 6; ++lens) {
        const Layout* layout = run.lenses[lens];
        if (!layout) continue;
        std::string& file = group[lens];
        if (layout->png) {
          fs::remove(file);
          file = fs::path(file).replace_extension(".png").string();
        }
        halvo_test::writeFile(file, layout->write(encoded(lens, layout->png, layout->turned)));
      }
    }
    for (const std::string& source : upright) fs::remove(source);
    halvo_test::writeFile(folder + "/job.xml", job.xml());
    const auto before = checked_job::contents(folder);
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", folder + "/job.xml", "-l", folder + ".log"},
                                               folder + ".out", folder + ".err");
    const std::string output = result.output + result.error;
    const auto own = halvo_test::ownErrors(result.output);
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    size_t quirkWarnings = 0;
    for (const std::string& w : warnings) quirkWarnings += w.find("libjpeg: ") != std::string::npos;
    if (!refused) {
      EXPECT_EQ(result.exitStatus, 0) << output;
      EXPECT_TRUE(own.empty()) << output;
      const std::string made = kind == "timelapse" ? job.dst + "/output_1.jpg" : job.dst;
      EXPECT_TRUE(fs::exists(made)) << output;
      // One WARNING per kind of quirk, however many photos show it.
      EXPECT_EQ(quirkWarnings, quirks.size()) << output;
      for (const std::string& quirk : quirks) EXPECT_TRUE(anyHas(warnings, {quirk, "stitched as decoded"})) << output;
      continue;
    }
    EXPECT_EQ(result.exitStatus, 254) << output;
    EXPECT_EQ(own.size(), 1u) << output;
    std::vector<std::string> pieces = refused->error;
    if (refused->shown == kShown) {
      // Damage: every photo of the job in one ERROR.
      const std::string count = kind == "hdr" ? "12" : "6";
      pieces.push_back("cannot read " + count + " of the");
    }
    EXPECT_TRUE(anyHas(own, pieces)) << output;
    EXPECT_TRUE(checked_job::contents(folder) == before) << output;
    EXPECT_EQ(output.find("save to dst"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace photo_layout
