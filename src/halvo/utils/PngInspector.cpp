#include "utils/PngInspector.h"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "utils/ExifOrientation.h"
#include "utils/RegularFile.h"

namespace png_inspector {
namespace {

unsigned be16(const std::string& d, size_t at) {
  return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
}

uint32_t be32(const std::string& d, size_t at) {
  return (uint32_t(be16(d, at)) << 16) | be16(d, at + 2);
}

// Bytes of a PNG at an offset: from memory, or from the file without reading
// what lies between (the image data).
using ReadAt = std::function<bool(uint64_t at, size_t length, std::string& out)>;

// Walks the chunks up to IEND; only the eXIf chunks are read (the image data
// and the other checksums are left to libpng). The orientation is the one
// OpenCV's decoder applies: libpng keeps an eXIf chunk whose checksum holds
// and whose first two bytes are "MM" or "II", the first such before the
// image data, else the first after it (OpenCV looks at both).
bool walk(const ReadAt& readAt, uint64_t size, ImageInfo& info, bool needComplete, std::string& error) {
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
          const int value = exif_orientation::of(reinterpret_cast<const unsigned char*>(chunk.data()) + 4, length);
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

// What one reading by libpng found. Plain data only: libpng's errors leave
// by longjmp, past any destructor.
struct PngReading {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  bool outOfMemory = false;
  char failure[256] = {};
  png_bytep row = nullptr;  // here, not in a local: set after the setjmp
};

void pngFailed(png_structp png, png_const_charp message) {
  auto* reading = static_cast<PngReading*>(png_get_error_ptr(png));
  std::snprintf(reading->failure, sizeof(reading->failure), "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an ancillary chunk's bad checksum, a colour profile libpng
// dislikes) leave the pixels whole: the decoder drops what they concern.
void pngWarned(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* reading = static_cast<PngReading*>(png_get_io_ptr(png));
  if (length > reading->size - reading->at) png_error(png, "the file ends inside its data");
  std::memcpy(out, reading->data + reading->at, length);
  reading->at += length;
}

png_voidp pngAllocate(png_structp png, png_alloc_size_t size) {
  void* memory = std::malloc(size);
  if (!memory) static_cast<PngReading*>(png_get_mem_ptr(png))->outOfMemory = true;
  return memory;
}

void pngFree(png_structp, png_voidp memory) { std::free(memory); }

// Every row of every pass through libpng, as the decoder reads them, and the
// chunks after the image data up to IEND. False with libpng's words.
bool readAllRows(PngReading& reading) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reading, pngFailed, pngWarned, &reading,
                                             pngAllocate, pngFree);
  if (!png) {
    reading.outOfMemory = true;
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, reading.row);
    png_destroy_read_struct(&png, &info, &end);
    return false;
  }
  if (!info || !end) png_error(png, "Out of Memory");
  png_set_read_fn(png, &reading, pngRead);
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  reading.row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, reading.row, nullptr);
  }
  png_read_end(png, end);
  png_free(png, reading.row);
  reading.row = nullptr;
  png_destroy_read_struct(&png, &info, &end);
  return true;
}

}  // namespace

bool decodes(const std::string& data, std::string& error) {
  PngReading reading;
  reading.data = reinterpret_cast<const unsigned char*>(data.data());
  reading.size = data.size();
  if (readAllRows(reading)) return true;
  // libpng's own allocation failing is the job's memory, not this photo's
  // damage.
  if (reading.outOfMemory) throw std::bad_alloc();
  error = std::string("damaged PNG data (libpng: \"") + reading.failure + "\")";
  return false;
}

bool isPng(const std::string& data) {
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  return data.size() >= 8 && data.compare(0, 8, kPng, 8) == 0;
}

bool inspect(const std::string& data, ImageInfo& info, bool needComplete, std::string& error) {
  return walk(fromMemory(data), data.size(), info, needComplete, error);
}

bool inspectHeader(const std::string& path, uint64_t maxBytes, ImageInfo& info, std::string& error) {
  uint64_t size = 0;
  const int fd = regular_file::open(path, maxBytes, size, error);
  if (fd < 0) return false;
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
  const bool ok = walk(readAt, size, info, false, error);
  close(fd);
  return ok;
}

}  // namespace png_inspector
