#include "utils/JpegInspector.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "utils/ExifOrientation.h"

namespace jpeg_inspector {
namespace {

// libjpeg's warnings that mean pixels the file does not hold: the decoder
// fills them with grey and OpenCV returns the image as good.
bool isDamage(int code) {
  switch (code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_JPEG_EOF:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

// One reason per cause, without the figures of the file at hand or the
// warning libjpeg happened to meet first (the same cut or run of bad bytes
// gives "bad Huffman code" in one photo, "premature end of data segment" in
// the next), so that photos damaged alike share one ERROR.
constexpr char kTruncated[] = "truncated JPEG file (it ends before its image does)";

std::string damageReason(int code) {
  if (code == JWRN_JPEG_EOF) return kTruncated;
  return "damaged JPEG data (Corrupt JPEG data in its scans: the decoder cannot give all of its pixels)";
}

constexpr int kMaxQuirkKinds = 8;
// Our own code beside libjpeg's (all at least 0): bytes between a scan's
// data and the next marker that are fill, not data.
constexpr int kPaddingAfterScan = -1;

// What one reading by libjpeg found. Plain data only: libjpeg's errors leave
// by longjmp, past any destructor.
struct JpegReading {
  jpeg_error_mgr manager;  // first: libjpeg's callbacks get it back as this
  jpeg_source_mgr source;
  std::jmp_buf jump;
  const unsigned char* data = nullptr;
  size_t size = 0;
  bool whole = true;       // false: a prefix of the file, more can be read
  bool needMore = false;   // the prefix ended before the header did
  bool ranOut = false;     // the whole file ended early
  bool outOfMemory = false;
  bool inScans = false;    // the header is read, the scans are being read
  bool failed = false;
  char failure[JMSG_LENGTH_MAX] = {};
  int damage = 0;  // the first damage warning's code
  char damageText[JMSG_LENGTH_MAX] = {};
  int quirks = 0;
  int quirkKind[kMaxQuirkKinds] = {};
  char quirkText[kMaxQuirkKinds][JMSG_LENGTH_MAX] = {};
  int width = 0, height = 0;
  bool app1 = false;  // the first APP1 segment before the first scan
  unsigned app1Size = 0;
  unsigned char app1Data[65536];
};

JpegReading& readingOf(j_common_ptr info) { return *reinterpret_cast<JpegReading*>(info->err); }

void jpegFailed(j_common_ptr info) {
  JpegReading& reading = readingOf(info);
  reading.outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
  reading.failed = true;
  info->err->format_message(info, reading.failure);
  std::longjmp(reading.jump, 1);
}

// Whether the `count` bytes libjpeg skipped before the marker it stands at
// are fill: all 0x00 or all 0xFF, an encoder's padding. libjpeg reports them
// with its source just past them, at the marker's first 0xFF.
bool skippedFill(const JpegReading& reading, const jpeg_source_mgr& source, long count) {
  const unsigned char* end = source.next_input_byte;
  if (count <= 0 || end < reading.data + count || end > reading.data + reading.size) return false;
  const unsigned char* begin = end - count;
  const unsigned char fill = *begin;
  return (fill == 0x00 || fill == 0xFF) && std::all_of(begin, end, [fill](unsigned char c) { return c == fill; });
}

void jpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  JpegReading& reading = readingOf(info);
  int code = info->err->msg_code;
  // Bytes between header segments leave the pixels whole. Bytes left between
  // a scan's last block and the next marker are padding when they are fill;
  // any other bytes there are scan data the decoder did not use: a run of bad
  // bytes decoded as valid codes, the blocks ended early and the rest of the
  // scan is left over. libjpeg only counts them; their content tells.
  bool damage = isDamage(code);
  if (code == JWRN_EXTRANEOUS_DATA && reading.inScans) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (skippedFill(reading, *decompress->src, info->err->msg_parm.i[0])) {
      code = kPaddingAfterScan;
    } else {
      damage = true;
    }
  }
  if (damage) {
    if (reading.damage == 0) {
      reading.damage = code;
      info->err->format_message(info, reading.damageText);
    }
    return;
  }
  for (int i = 0; i < reading.quirks; ++i) {
    if (reading.quirkKind[i] == code) return;
  }
  if (reading.quirks == kMaxQuirkKinds) return;
  reading.quirkKind[reading.quirks] = code;
  info->err->format_message(info, reading.quirkText[reading.quirks]);
  ++reading.quirks;
}

void sourceStart(j_decompress_ptr) {}
void sourceEnd(j_decompress_ptr) {}

// At the end of the data: a prefix asks for more; the whole file gets a fake
// end-of-image marker and a warning, as libjpeg's memory and file sources do.
boolean sourceFill(j_decompress_ptr info) {
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  JpegReading& reading = readingOf(reinterpret_cast<j_common_ptr>(info));
  if (!reading.whole) {
    reading.needMore = true;
    std::longjmp(reading.jump, 1);
  }
  reading.ranOut = true;
  WARNMS(info, JWRN_JPEG_EOF);
  info->src->next_input_byte = kEnd;
  info->src->bytes_in_buffer = 2;
  return TRUE;
}

void sourceSkip(j_decompress_ptr info, long bytes) {
  jpeg_source_mgr* source = info->src;
  if (bytes <= 0) return;
  while (bytes > static_cast<long>(source->bytes_in_buffer)) {
    bytes -= static_cast<long>(source->bytes_in_buffer);
    sourceFill(info);
  }
  source->next_input_byte += bytes;
  source->bytes_in_buffer -= static_cast<size_t>(bytes);
}

// The header (and with `coefficients` every scan, entropy decoding without
// colour conversion or inverse DCT) as libjpeg reads it, the APP1 segments
// saved as OpenCV's decoder saves them.
void runLibjpeg(JpegReading& reading, bool coefficients) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&reading.manager);
  reading.manager.error_exit = jpegFailed;
  reading.manager.emit_message = jpegMessage;
  if (setjmp(reading.jump)) {
    jpeg_destroy_decompress(&info);
    return;
  }
  jpeg_create_decompress(&info);
  reading.source.init_source = sourceStart;
  reading.source.fill_input_buffer = sourceFill;
  reading.source.skip_input_data = sourceSkip;
  reading.source.resync_to_restart = jpeg_resync_to_restart;
  reading.source.term_source = sourceEnd;
  reading.source.next_input_byte = reading.data;
  reading.source.bytes_in_buffer = reading.size;
  info.src = &reading.source;
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  reading.width = static_cast<int>(info.image_width);
  reading.height = static_cast<int>(info.image_height);
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    reading.app1 = true;
    reading.app1Size = std::min<unsigned>(marker->data_length, sizeof(reading.app1Data));
    std::memcpy(reading.app1Data, marker->data, reading.app1Size);
    break;
  }
  if (coefficients) {
    reading.inScans = true;
    jpeg_read_coefficients(&info);
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
}

// What a WARNING calls a quirk of this kind.
std::string quirkName(int kind) {
  switch (kind) {
    case kPaddingAfterScan:
      return "fill bytes after a scan's data (an encoder's padding)";
    case JWRN_EXTRANEOUS_DATA:
      return "bytes that belong to no segment";
    case JWRN_JFIF_MAJOR:
      return "a JFIF version it does not know";
    case JWRN_NOT_SEQUENTIAL:
      return "scan parameters a baseline JPEG does not use";
    default:
      return "a quirk";
  }
}

}  // namespace

bool isJpeg(const std::string& data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
}

bool inspect(const std::string& data, bool whole, ImageInfo& info, bool needComplete, std::string& error,
             bool* more) {
  auto reading = std::make_unique<JpegReading>();
  reading->data = reinterpret_cast<const unsigned char*>(data.data());
  reading->size = data.size();
  reading->whole = whole;
  runLibjpeg(*reading, needComplete);
  // libjpeg's own allocation failing is the job's memory, not this photo's
  // damage: a sequence would drop a good group and blame its photo.
  if (reading->outOfMemory) throw std::bad_alloc();
  if (reading->needMore) {
    if (more) *more = true;
    error = kTruncated;
    return false;
  }
  if (reading->width == 0 && reading->height == 0) {
    // The header itself could not be read.
    error = reading->ranOut ? std::string(kTruncated)
                            : std::string("the JPEG decoder cannot read its header: ") + reading->failure;
    return false;
  }
  info.width = reading->width;
  info.height = reading->height;
  // OpenCV's decoder turns the photo by the first APP1 segment only (an XMP
  // packet there hides a later Exif one), its TIFF data 6 bytes in.
  if (reading->app1 && reading->app1Size > 6) {
    info.orientation = exif_orientation::of(reading->app1Data + 6, reading->app1Size - 6);
  }
  if (reading->damage != 0) {
    error = damageReason(reading->damage);
    return false;
  }
  if (reading->failed) {
    error = std::string("the JPEG decoder cannot read its data: ") + reading->failure;
    return false;
  }
  for (int i = 0; i < reading->quirks; ++i) {
    info.quirks.push_back({quirkName(reading->quirkKind[i]), reading->quirkText[i]});
  }
  return true;
}

}  // namespace jpeg_inspector
