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
#include <map>
#include <random>
#include <set>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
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

// The PNG with its first IDAT chunk's data changed by `change` and written
// again with a checksum that holds or, with `goodCrc` false, one that does not.
std::string idatChanged(const std::string& png, const std::function<void(std::string&)>& change, bool goodCrc) {
  const size_t at = png.find("IDAT") - 4;
  const size_t length = (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                        (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  std::string data = png.substr(at + 8, length);
  change(data);
  return png.substr(0, at) + chunk("IDAT", data, goodCrc) + png.substr(at + 12 + length);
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

// The bytes of a baseline JPEG's one scan: after its SOS segment, before EOI.
std::pair<size_t, size_t> scanBytes(const std::string& jpeg) {
  const Jpeg j(jpeg);
  const size_t sos = jpeg.size() - j.scans.size();
  const size_t length = (static_cast<unsigned char>(j.scans[2]) << 8) | static_cast<unsigned char>(j.scans[3]);
  return {sos + 2 + length, jpeg.size() - 2};
}

// `count` bytes at `place` (a fraction of the scan) overwritten, as a bad card
// sector does: with random bytes (no 0xFF: a marker among them is a fault of
// another kind, which libjpeg meets as a marker) or with zeros.
std::string overwritten(const std::string& jpeg, double place, int count, bool zeros) {
  const auto [begin, end] = scanBytes(jpeg);
  const size_t at = begin + static_cast<size_t>(static_cast<double>(end - begin) * place);
  std::minstd_rand random(static_cast<unsigned>(at * 131 + static_cast<size_t>(count)));
  std::string out = jpeg;
  for (int i = 0; i < count && at + i < end; ++i) out[at + i] = zeros ? '\0' : static_cast<char>(random() % 0xFF);
  return out;
}

// `fill` inserted where a run of the first scan's data ends: before the
// first restart marker (`restart`), or before the marker after the scan (EOI,
// or the tables of a progressive file's next scan).
std::string paddedAfterData(const std::string& jpeg, bool restart, const std::string& fill) {
  for (size_t at = scanBytes(jpeg).first; (at = jpeg.find('\xFF', at)) != std::string::npos && at + 1 < jpeg.size(); ++at) {
    const unsigned char next = static_cast<unsigned char>(jpeg[at + 1]);
    const bool isRestart = next >= 0xD0 && next <= 0xD7;
    if (next != 0 && isRestart == restart) return jpeg.substr(0, at) + fill + jpeg.substr(at);
  }
  ADD_FAILURE() << "no " << (restart ? "restart marker" : "marker after the first scan");
  return jpeg;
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
  std::vector<std::string> kinds = {};  // the jobs a refused layout runs in; none: image and HDR (damage) or
                                        // time-lapse (shape)
  // The photo without the quirk, for pixelsWhole: the one written (none), or
  // the same picture encoded as the layout needs it.
  std::function<std::string(const std::string&)> clean = {};
  bool decoderFails = false;  // cv::imdecode gives no image at all
};

const std::string kPadding = "fill bytes after a scan's data";
const std::vector<std::string> kDamaged = {"damaged JPEG data (Corrupt JPEG data"};

std::vector<Layout> layouts() {
  using J = const std::string&;
  const std::vector<std::string> shapeError = {"is 48x64 as shown (group 0, lens 0), but the offset in <pano>",
                                               "turned a quarter against the offset's"};
  std::vector<Layout> out = {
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
      {"64 zero bytes before EOI", false, false,
       [](J d) { return paddedAfterData(d, false, std::string(64, '\0')); }, kShown, {}, kPadding, true},
      {"1000 zero bytes before EOI", false, false,
       [](J d) { return paddedAfterData(d, false, std::string(1000, '\0')); }, kShown, {}, kPadding, true},
      {"64 0xFF bytes before EOI", false, false,
       [](J d) { return paddedAfterData(d, false, std::string(64, '\xFF')); }, kShown, {}, "", true},
      {"64 zero bytes between two progressive scans", false, false,
       [](J d) {
         return paddedAfterData(reencoded(d, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), false, std::string(64, '\0'));
       },
       kShown, {}, kPadding, true, 6, {}, [](J d) { return reencoded(d, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}); }},
      {"32 zero bytes before a restart marker", false, false,
       [](J d) {
         return paddedAfterData(reencoded(d, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), true, std::string(32, '\0'));
       },
       kShown, {}, kPadding, true, 6, {}, [](J d) { return reencoded(d, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}); }},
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
      // Bytes that are not fill between a scan's data and the marker after
      // it: scan data the decoder left over, or anything else there. The
      // decoder gives every pixel of this one; by its bytes it cannot be told
      // from scan data read out of step, so it is refused as they are.
      {"four bytes of no fill before EOI", false, false,
       [](J d) { return d.substr(0, d.size() - 2) + std::string("\x12\x34\x56\x78", 4) + d.substr(d.size() - 2); },
       kShown, kDamaged, "", true, 1},
  };
  // PNG image data libpng cannot read: the decoder fails, and libpng's own
  // words say why.
  const auto crcError = [](J d) { return idatChanged(d, [](std::string&) {}, false); };
  const auto adlerError = [](J d) { return idatChanged(d, [](std::string& z) { z.back() ^= 0x5A; }, true); };
  const auto cutData = [](J d) { return idatChanged(d, [](std::string& z) { z.resize(z.size() / 2); }, true); };
  for (const auto& [name, write, words, kinds] :
       std::vector<std::tuple<std::string, std::function<std::string(J)>, std::string, std::vector<std::string>>>{
           {"PNG with a bad IDAT checksum", crcError, "IDAT: CRC error", {"hdr", "calibrating", "timelapse"}},
           {"PNG whose image data fails its zlib check", adlerError, "IDAT: incorrect data check", {"image", "burst"}},
           {"PNG whose image data is cut short inside IDAT", cutData, "", {"hdr"}}}) {
    out.push_back({name, true, false, write, kShown, {"damaged PNG data (libpng: \"" + words}, "", false, 1, kinds, {},
                   true});
  }
  // A bad card sector's run of bytes in a baseline scan: the scan is read out
  // of step and libjpeg ends it early, with scan data left before EOI (a few
  // bytes near the scan's end, hundreds earlier) or at a marker. One lens, in
  // each kind of job in turn. Some damage no one can see: at some places
  // libjpeg reads on without a sign (32 zeros at 5/8 of this scan), and zeros
  // written up to the scan's end are what padding is.
  const std::vector<std::string> kinds = {"image", "hdr", "stereo", "calibrating", "timelapse", "burst"};
  size_t next = 0;
  for (const auto& [count, zeros] : std::vector<std::pair<int, bool>>{{8, false}, {32, false}, {32, true}}) {
    const int nearEnd = zeros ? 95 : 99;
    for (const auto& [part, parts] : std::vector<std::pair<int, int>>{{1, 8}, {1, 2}, {7, 8}, {nearEnd, 100}}) {
      const double place = double(part) / parts;
      const std::string name = std::to_string(count) + (zeros ? " zero" : " random") + " bytes over the scan at " +
                               std::to_string(part) + "/" + std::to_string(parts);
      out.push_back({name, false, false, [=](J d) { return overwritten(d, place, count, zeros); }, kShown, kDamaged,
                     "", false, 1, {kinds[next++ % kinds.size()]}});
    }
  }
  return out;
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
    // The lens the jobs change first.
    const std::string plain = encoded(layout.lenses == 6 ? 0 : 3, layout.png, layout.turned);
    const std::string data = layout.write(plain);
    const cv::Mat decoded = decode(data);
    const cv::Mat clean = decode(layout.clean ? layout.clean(plain) : plain);
    const bool damaged = !layout.error.empty() && layout.shown == kShown;
    const std::string file = here.file("photo" + std::string(layout.png ? ".png" : ".jpg"));
    halvo_test::writeFile(file, data);
    ImageInfo header, whole;
    std::string error;
    if (layout.decoderFails) {
      // Refused with the reason the decoder does not give, read whole or decoded.
      EXPECT_TRUE(decoded.empty());
      cv::Mat read;
      for (const bool decoding : {false, true}) {
        EXPECT_FALSE(decoding ? ImageFile::read(file, read, error) : ImageFile::readComplete(file, whole, error));
        EXPECT_NE(error.find(layout.error.front()), std::string::npos) << error;
      }
      continue;
    }
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.size(), layout.shown);
    if (layout.pixelsWhole) {
      EXPECT_EQ(cv::norm(decoded, clean, cv::NORM_INF), 0.0);
    } else if (damaged) {
      // The damage reached the pixels the decoder gives.
      EXPECT_GT(cv::norm(decoded, clean, cv::NORM_INF), 0.0);
    }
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

const Layout& named(const std::vector<Layout>& all, const std::string& name) {
  const auto found = std::find_if(all.begin(), all.end(), [&](const Layout& l) { return l.name == name; });
  if (found == all.end()) ADD_FAILURE() << "no layout " << name;
  return found == all.end() ? all.front() : *found;
}

// Through the real program: stitched, or refused before work with one ERROR.
// Layouts the decoder shows upright and whole go six to a job, one per lens
// (a job stitched from them all); each that is refused is a job of its own.
// Image jobs read their photos whole while preparing, time-lapse jobs by
// their headers before work and group by group during it, HDR jobs and a
// calibration's photos whole before work. A time-lapse or burst photo damaged
// after its header drops its group when decoded: there it is the last
// group's alone, and the job goes on with the others.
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
    std::vector<std::string> kinds = layout.kinds;
    if (kinds.empty()) kinds = {"image", damaged ? "hdr" : "timelapse"};
    for (const std::string& kind : kinds) {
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
  // A harmless quirk does not hide a damaged photo: lens 0 padded, lens 3
  // with a few bytes of scan data left over.
  runs.push_back({"image", {&named(all, "64 zero bytes before EOI"), nullptr, nullptr,
                            &named(all, "8 random bytes over the scan at 99/100"), nullptr, nullptr}});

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
    const bool sequence = kind == "timelapse" || kind == "burst";
    // Damage a sequence finds only when it decodes the photo: the last group's.
    const bool dropsGroup = refused && refused->shown == kShown && sequence;
    const std::string folder = jobs.file("row" + std::to_string(row++));
    fs::create_directory(folder);
    std::vector<std::string> upright;
    for (int lens = 0; lens < 6; ++lens) {
      upright.push_back(folder + "/source_" + std::to_string(lens));
      halvo_test::writeFile(upright.back(), encoded(lens, false, false));
    }
    const bool oneGroup = kind == "image" || kind == "stereo" || kind == "calibrating";
    Job job = checked_job::jobOf(kind, folder, upright, oneGroup ? 1 : 2);
    job.pano = rigOffset();
    if (kind == "stereo") job.left = job.right = job.pano;
    // The files of each layout, in the order written.
    std::map<const Layout*, std::vector<std::string>> filesOf;
    for (size_t g = 0; g < job.groups.size(); ++g) {
      if (dropsGroup && g + 1 < job.groups.size()) continue;
      for (int lens = 0; lens < 6; ++lens) {
        const Layout* layout = run.lenses[lens];
        if (!layout) continue;
        std::string& file = job.groups[g][lens];
        if (layout->png) {
          fs::remove(file);
          file = fs::path(file).replace_extension(".png").string();
        }
        halvo_test::writeFile(file, layout->write(encoded(lens, layout->png, layout->turned)));
        filesOf[layout].push_back(file);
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
    // Whether `line` names every file of the layouts that `named` picks, and
    // none of the others.
    const auto namesExactly = [&](const std::string& line, const std::function<bool(const Layout*)>& named) {
      for (const auto& [layout, files] : filesOf) {
        for (const std::string& file : files) {
          if ((line.find(file) != std::string::npos) != named(layout)) return false;
        }
      }
      return true;
    };
    if (dropsGroup) {
      // The photo's group alone is dropped, with one ERROR naming it.
      EXPECT_EQ(result.exitStatus, 0) << output;
      EXPECT_EQ(own.size(), 1u) << output;
      if (own.empty()) continue;
      std::vector<std::string> pieces = refused->error;
      pieces.push_back("group 1 dropped");
      EXPECT_TRUE(anyHas(own, pieces)) << output;
      EXPECT_TRUE(namesExactly(own[0], [&](const Layout* l) { return l == refused; })) << output;
      EXPECT_TRUE(fs::exists(job.dst + "/output_0.jpg")) << output;
      EXPECT_FALSE(fs::exists(job.dst + "/output_1.jpg")) << output;
      continue;
    }
    if (!refused) {
      EXPECT_EQ(result.exitStatus, 0) << output;
      EXPECT_TRUE(own.empty()) << output;
      const std::string made = sequence ? job.dst + "/output_1.jpg" : job.dst;
      EXPECT_TRUE(fs::exists(made)) << output;
      // One WARNING per kind of quirk, however many photos show it, naming
      // every one of them.
      EXPECT_EQ(quirkWarnings, quirks.size()) << output;
      for (const std::string& quirk : quirks) {
        const auto warning = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
          return w.find(quirk) != std::string::npos && w.find("stitched as decoded") != std::string::npos;
        });
        EXPECT_NE(warning, warnings.end()) << quirk << ": " << output;
        if (warning == warnings.end()) continue;
        EXPECT_TRUE(namesExactly(*warning, [&](const Layout* l) { return l->warning == quirk; })) << *warning;
      }
      continue;
    }
    EXPECT_EQ(result.exitStatus, 254) << output;
    EXPECT_EQ(own.size(), 1u) << output;
    if (own.empty()) continue;
    std::vector<std::string> pieces = refused->error;
    if (refused->shown == kShown && refused->lenses == 6) {
      // Damage: every photo of the job in one ERROR.
      const std::string count = kind == "hdr" ? "12" : "6";
      pieces.push_back("cannot read " + count + " of the");
    }
    EXPECT_TRUE(anyHas(own, pieces)) << output;
    if (refused->shown == kShown) {
      // Every damaged photo is named, and no photo that is not.
      EXPECT_TRUE(namesExactly(own[0], [&](const Layout* l) { return l == refused; })) << output;
    }
    EXPECT_TRUE(checked_job::contents(folder) == before) << output;
    EXPECT_EQ(output.find("save to dst"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace photo_layout
