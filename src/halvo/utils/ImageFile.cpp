#include "utils/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>
#include <zlib.h>
#include <opencv2/imgcodecs.hpp>

// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "SeamlessBlender/PerIndexThreads.h"
#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"
#include "utils/InputPath.h"

namespace {

unsigned be16(const std::string& d, size_t at) {
  return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
}

uint32_t be32(const std::string& d, size_t at) {
  return (uint32_t(be16(d, at)) << 16) | be16(d, at + 2);
}

// Reads at most `limit` bytes of a regular file (`whole` tells whether that
// was all of it). The file is opened without blocking and checked with fstat,
// so a FIFO swapped in after a stat cannot hang the read.
bool readRegularFile(const std::string& path, std::string& data, std::string& error,
                     size_t limit = SIZE_MAX, bool* whole = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "is a folder, not a file" : "not a regular file";
    ok = false;
  } else if (info.st_size > ImageFile::kMaxBytes) {
    error = "file of " + std::to_string(info.st_size) + " bytes, more than the limit of " +
            std::to_string(ImageFile::kMaxBytes);
    ok = false;
  } else if (info.st_size == 0) {
    error = "empty file";
    ok = false;
  }
  if (ok) {
    try {
      data.resize(std::min(static_cast<size_t>(info.st_size), limit));
      if (whole) *whole = data.size() == static_cast<size_t>(info.st_size);
    } catch (const std::bad_alloc&) {
      // A size within the limit that does not fit is the job's memory, not
      // the file's fault: thrown on for the job to say once, with the file.
      close(fd);
      throw vlq::OutOfMemoryFor("for the " + std::to_string(info.st_size) + " bytes of " + path);
    }
  }
  if (ok) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, &data[done], data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    data.resize(done);
  }
  close(fd);
  return ok;
}

// The orientation OpenCV 4.6's Exif reader (imgcodecs' ExifReader) finds in
// TIFF data, the way the decoder then applies it: IFD 0's entries are read in
// order; an entry whose value lies outside the data (a string, a rational)
// stops the reading, and the entries after it are never seen; the first
// Orientation entry counts. 1 when there is none, or one outside 1 to 8.
class ExifOrientation {
 public:
  static int of(const unsigned char* data, size_t size) {
    if (data == nullptr || size == 0) return 1;
    ExifOrientation exif(data, size);
    int value = 0;
    try {
      value = exif.read();
    } catch (const Stop&) {
      value = exif.found;
    }
    return value >= 1 && value <= 8 ? value : 1;
  }

 private:
  struct Stop {};

  ExifOrientation(const unsigned char* data, size_t size)
      : d(data), n(size), intel(data[0] == 'I' && (size == 1 || data[1] == 'I')) {}

  unsigned u16(size_t at) const {
    if (at + 1 >= n) throw Stop();
    return intel ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
  }
  uint32_t u32(size_t at) const {
    if (at + 3 >= n) throw Stop();
    const uint32_t a = d[at], b = d[at + 1], c = d[at + 2], e = d[at + 3];
    return intel ? a | (b << 8) | (c << 16) | (e << 24) : (a << 24) | (b << 16) | (c << 8) | e;
  }
  void text(size_t entry) const {
    const uint32_t length = u32(entry + 4);
    const uint32_t at = length > 4 ? u32(entry + 8) : 8;
    if (at > n || uint64_t(at) + length > n || uint32_t(at + length) < at) throw Stop();
  }
  void rationals(size_t entry, int count) const {
    uint32_t at = u32(entry + 8);
    for (int i = 0; i < count; ++i, at += 8) {
      u32(at);
      u32(size_t(at) + 4);
    }
  }

  int read() {
    if (u16(2) != 0x2A) return 0;
    uint32_t entry = u32(4);
    const unsigned entries = u16(entry);
    entry += 2;
    for (unsigned i = 0; i < entries; ++i, entry += 12) {
      switch (u16(entry)) {
        case 0x0112:  // Orientation
          if (!seen) found = static_cast<int>(u16(size_t(entry) + 8));
          seen = true;
          break;
        case 0x010E: case 0x010F: case 0x0110: case 0x0131: case 0x0132: case 0x8298:
          text(entry);
          break;
        case 0x011A: case 0x011B:
          rationals(entry, 1);
          break;
        case 0x013E:
          rationals(entry, 2);
          break;
        case 0x013F: case 0x0214:
          rationals(entry, 6);
          break;
        case 0x0211:
          rationals(entry, 3);
          break;
        case 0x0128: case 0x0213:
          u16(size_t(entry) + 8);
          break;
        default:
          break;
      }
    }
    return found;
  }

  const unsigned char* d;
  size_t n;
  bool intel;
  bool seen = false;
  int found = 0;
};

// ---- JPEG: read by libjpeg, as OpenCV's decoder reads it ----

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
// Bytes after a scan's last block that are still taken for padding.
constexpr int kMaxPaddingAfterScan = 16;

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

void jpegMessage(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  JpegReading& reading = readingOf(info);
  const int code = info->err->msg_code;
  // Bytes between header segments, or a few after a scan (an encoder's
  // padding), leave the pixels whole. Many after a scan mean its data was
  // read wrongly (a run of bad bytes decodes as valid codes and the blocks
  // end early): damage, though libjpeg only counts them.
  const bool strayData = code == JWRN_EXTRANEOUS_DATA && reading.inScans &&
                         info->err->msg_parm.i[0] > kMaxPaddingAfterScan;
  if (isDamage(code) || strayData) {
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

// False with `more` set when `data` (a prefix of the file unless `whole`)
// ends before the header does.
bool inspectJpeg(const std::string& data, bool whole, ImageInfo& info, bool needComplete, std::string& error,
                 bool* more = nullptr) {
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
    info.orientation = ExifOrientation::of(reading->app1Data + 6, reading->app1Size - 6);
  }
  if (reading->damage != 0) {
    error = damageReason(reading->damage);
    return false;
  }
  if (reading->failed) {
    error = std::string("the JPEG decoder cannot read its data: ") + reading->failure;
    return false;
  }
  for (int i = 0; i < reading->quirks; ++i) info.quirks.push_back({reading->quirkKind[i], reading->quirkText[i]});
  return true;
}

// ---- PNG: chunks walked as libpng reads them ----

// Bytes of a PNG at an offset: from memory, or from the file without reading
// what lies between (the image data).
using ReadAt = std::function<bool(uint64_t at, size_t length, std::string& out)>;

// Walks the chunks up to IEND; only the eXIf chunks are read (the image data
// and the other checksums are left to libpng). The orientation is the one
// OpenCV's decoder applies: libpng keeps an eXIf chunk whose checksum holds
// and whose first two bytes are "MM" or "II", the first such before the
// image data, else the first after it (OpenCV looks at both).
bool inspectPng(const ReadAt& readAt, uint64_t size, ImageInfo& info, bool needComplete, std::string& error) {
  uint64_t pos = 8;
  bool sawHeader = false, sawData = false;
  bool exifBefore = false, exifAfter = false;
  int before = 1, after = 1;
  std::string head;
  while (pos + 8 <= size) {
    if (!readAt(pos, 8, head) || head.size() < 8) break;
    const uint32_t length = be32(head, 0);
    const std::string type = head.substr(4, 4);
    if (length > 0x7FFFFFFFu || pos + 12 + length > size) break;
    if (!sawHeader) {
      std::string header;
      if (type != "IHDR" || length < 13 || !readAt(pos + 8, 8, header) || header.size() < 8) {
        error = "corrupt PNG file (no IHDR chunk first)";
        return false;
      }
      const uint32_t w = be32(header, 0), h = be32(header, 4);
      info.width = w > 0x7FFFFFFFu ? INT32_MAX : static_cast<int>(w);
      info.height = h > 0x7FFFFFFFu ? INT32_MAX : static_cast<int>(h);
      sawHeader = true;
    }
    if (type == "IDAT") sawData = true;
    if (type == "eXIf" && length >= 2 && !(sawData ? exifAfter : exifBefore)) {
      std::string chunk;
      if (readAt(pos + 4, size_t(length) + 8, chunk) && chunk.size() == size_t(length) + 8) {
        const uint32_t stored = be32(chunk, length + 4);
        const uLong computed = crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), length + 4);
        const char order = chunk[4];
        if (stored == computed && (order == 'M' || order == 'I') && chunk[5] == order) {
          const int value = ExifOrientation::of(reinterpret_cast<const unsigned char*>(chunk.data()) + 4, length);
          (sawData ? after : before) = value;
          (sawData ? exifAfter : exifBefore) = true;
        }
      }
    }
    if (type == "IEND") {
      info.orientation = exifBefore ? before : after;
      return true;
    }
    pos += 12 + uint64_t(length);
  }
  if (sawHeader && !needComplete) {
    // A header-only look: the end is judged when the photo is decoded.
    info.orientation = exifBefore ? before : after;
    return true;
  }
  error = sawHeader ? "truncated PNG file (no IEND chunk)" : "truncated PNG file (no IHDR chunk)";
  return false;
}

ReadAt fromMemory(const std::string& data) {
  return [&data](uint64_t at, size_t length, std::string& out) {
    if (at > data.size()) return false;
    out = data.substr(static_cast<size_t>(at), length);
    return true;
  };
}

// Each kind of quirk gets one WARNING per job, naming the first photo.
void warnOfQuirks(const std::string& path, const ImageInfo& info) {
  static std::mutex lock;
  static std::set<int> said;
  for (const ImageQuirk& quirk : info.quirks) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!said.insert(quirk.kind).second) continue;
    }
    std::string what;
    switch (quirk.kind) {
      case JWRN_EXTRANEOUS_DATA:
        what = "bytes that belong to no segment";
        break;
      case JWRN_JFIF_MAJOR:
        what = "a JFIF version it does not know";
        break;
      case JWRN_NOT_SEQUENTIAL:
        what = "scan parameters a baseline JPEG does not use";
        break;
      default:
        what = "a quirk";
        break;
    }
    LLOG(WARNING) << "input photo " << path << " holds " << what << " (libjpeg: \"" << quirk.message
                  << "\"); the decoder still gives all of its pixels, so it is stitched as decoded"
                  << " (other photos of the job with this quirk are not named)";
  }
}

bool checkSize(const ImageInfo& info, std::string& error) {
  const int64_t pixels = int64_t(info.width) * info.height;
  const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
  if (info.width < ImageFile::kMinSide || info.height < ImageFile::kMinSide) {
    error = info.format + " header gives the size " + size + ", below " +
            std::to_string(ImageFile::kMinSide) + " pixels per side";
    return false;
  }
  if (info.width > ImageFile::kMaxSide || info.height > ImageFile::kMaxSide ||
      pixels > ImageFile::kMaxPixels) {
    error = info.format + " header gives the size " + size + ", beyond the limit of " +
            std::to_string(ImageFile::kMaxSide) + " pixels per side and " +
            std::to_string(ImageFile::kMaxPixels) + " pixels";
    return false;
  }
  return true;
}

}  // namespace

namespace {

bool isJpeg(const std::string& data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
}

bool isPng(const std::string& data) {
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  return data.size() >= 8 && data.compare(0, 8, kPng, 8) == 0;
}

}  // namespace

bool ImageFile::inspect(const std::string& data, ImageInfo& info, bool needComplete,
                        std::string& error) {
  if (isJpeg(data)) {
    info.format = "JPEG";
    if (!inspectJpeg(data, true, info, needComplete, error)) return false;
  } else if (isPng(data)) {
    info.format = "PNG";
    if (!inspectPng(fromMemory(data), data.size(), info, needComplete, error)) return false;
  } else {
    error = "not a JPEG or PNG image";
    return false;
  }
  return checkSize(info, error);
}

bool ImageFile::readInfo(const std::string& path, ImageInfo& info, std::string& error) {
  // A JPEG's header is near the start (after the Exif and other application
  // segments): a growing part of the file is read, the whole of it only when
  // the header is not found before. A PNG's chunks are walked in the file.
  for (size_t limit = size_t(16) << 10;; limit *= 16) {
    std::string data;
    bool whole = false;
    if (!readRegularFile(path, data, error, limit, &whole)) return false;
    if (isJpeg(data)) {
      info = ImageInfo();
      info.format = "JPEG";
      bool more = false;
      if (inspectJpeg(data, whole, info, false, error, &more)) {
        if (!checkSize(info, error)) return false;
        warnOfQuirks(path, info);
        return true;
      }
      if (!more || whole) return false;
      continue;
    }
    if (isPng(data)) {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat file;
      if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        error = fd < 0 ? std::strerror(errno) : "not a regular file";
        if (fd >= 0) close(fd);
        return false;
      }
      // Chunk headers are read through a block of the file: a PNG writer may
      // cut its image data into thousands of small chunks.
      std::string block;
      uint64_t blockAt = 0;
      const ReadAt readAt = [fd, &block, &blockAt](uint64_t at, size_t length, std::string& out) {
        if (at < blockAt || at + length > blockAt + block.size()) {
          block.resize(std::max<size_t>(length, size_t(64) << 10));
          size_t done = 0;
          while (done < block.size()) {
            const ssize_t n = pread(fd, &block[done], block.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          block.resize(done);
          blockAt = at;
        }
        out = block.substr(static_cast<size_t>(std::min<uint64_t>(at - blockAt, block.size())), length);
        return true;
      };
      info = ImageInfo();
      info.format = "PNG";
      const bool ok = inspectPng(readAt, static_cast<uint64_t>(file.st_size), info, false, error);
      close(fd);
      return ok && checkSize(info, error);
    }
    if (whole || data.size() >= 8) {
      error = "not a JPEG or PNG image";
      return false;
    }
  }
}

bool ImageFile::readComplete(const std::string& path, ImageInfo& info, std::string& error) {
  std::string data;
  if (!readRegularFile(path, data, error) || !inspect(data, info, true, error)) return false;
  warnOfQuirks(path, info);
  return true;
}

bool ImageFile::read(const std::string& path, cv::Mat& image, std::string& error) {
  image.release();
  std::string data;
  ImageInfo info;
  if (!readRegularFile(path, data, error) || !inspect(data, info, true, error)) return false;
  warnOfQuirks(path, info);
  try {
    const cv::Mat raw(1, static_cast<int>(data.size()), CV_8U, &data[0]);
    image = cv::imdecode(raw, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    // Memory that ran out is the job's, not this file's: a sequence would
    // drop a good photo for it and report the job's end as well.
    if (vlq::outOfMemory()) throw;
    image.release();
    error = std::string("the decoder failed: ") + e.what();
    return false;
  }
  if (image.empty()) {
    // OpenCV's decoders turn a failed allocation into an empty image.
    if (vlq::MemoryNearlyFull()) throw std::bad_alloc();
    error = "the " + info.format + " decoder could not read the image";
    return false;
  }
  // The size as shown: what readInfo said before the work began.
  if (image.cols != info.shownWidth() || image.rows != info.shownHeight()) {
    error = "decoded to " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
            " instead of the " + std::to_string(info.shownWidth()) + "x" + std::to_string(info.shownHeight()) +
            " its header and Exif orientation give";
    image.release();
    return false;
  }
  return true;
}

bool ImageFile::readSet(const std::vector<std::string>& files, std::vector<cv::Mat>& images) {
  images.assign(files.size(), cv::Mat());
  // The photos decode side by side; their errors are logged in file order.
  std::vector<std::string> errors(files.size());
  std::vector<char> decoded(files.size(), 0);
  vlq::runPerIndex(static_cast<int>(files.size()), [&](int i) {
    decoded[i] = read(files[i], images[i], errors[i]);
  });
  bool ok = true;
  std::map<std::pair<int, int>, int> sizes;
  // Photos refused for one reason are one fault: one ERROR names them all.
  std::vector<std::pair<std::string, std::vector<size_t>>> refused;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!decoded[i]) {
      auto same = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == errors[i]; });
      if (same == refused.end()) same = refused.insert(refused.end(), {errors[i], {}});
      same->second.push_back(i);
      ok = false;
      continue;
    }
    ++sizes[{images[i].cols, images[i].rows}];
  }
  for (const auto& [reason, which] : refused) {
    if (which.size() == 1) {
      LLOG(ERROR) << "cannot read input image: " << files[which[0]] << ": " << reason
                  << input_path::whereMissing(files[which[0]]);
      continue;
    }
    std::string named;
    for (size_t k = 0; k < which.size() && k < 3; ++k) named += (k ? ", " : "") + files[which[k]];
    if (which.size() > 3) named += " and " + std::to_string(which.size() - 3) + " more";
    LLOG(ERROR) << "cannot read " << which.size() << " of the " << files.size() << " input images: " << reason
                << ": " << named;
  }
  if (sizes.size() > 1) {
    // The most common size; on a tie, the first photo's.
    std::pair<int, int> common{0, 0};
    int best = 0;
    for (const cv::Mat& image : images) {
      if (image.empty()) continue;
      const int count = sizes[{image.cols, image.rows}];
      if (count > best) {
        best = count;
        common = {image.cols, image.rows};
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (images[i].empty() || std::make_pair(images[i].cols, images[i].rows) == common) continue;
      LLOG(ERROR) << "input image " << files[i] << " (group 0, lens " << i << ") decodes to " << images[i].cols
                  << "x" << images[i].rows << ", the other photos to " << common.first << "x" << common.second;
      ok = false;
    }
  }
  if (!ok) images.clear();
  return ok;
}
