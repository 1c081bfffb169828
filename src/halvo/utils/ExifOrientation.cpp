/*
 * Walks the first TIFF directory through bounds-checked reads, where a read past the end throws
 * Stop to end the walk. The values of other tags are fetched only to see whether they would throw,
 * since that decides if a later Orientation is reached.
 */
#include "utils/ExifOrientation.h"

#include <cstdint>

namespace exif_orientation {
namespace {

class Reader {
 public:
  struct Stop {};

  // Needs at least one byte, as data[0] is read unconditionally; of() turns empty input away
  // first.
  Reader(const unsigned char* data, size_t size)
      : d(data), n(size), intel(data[0] == 'I' && (size == 1 || data[1] == 'I')) {}

  int read();
  // A member, not a local of read(), so the value survives a Stop thrown by a later entry.
  int found = 0;

 private:
  unsigned u16(size_t at) const;
  uint32_t u32(size_t at) const;
  void text(size_t entry) const;
  void rationals(size_t entry, int count) const;

  const unsigned char* d;
  size_t n;
  bool intel;
  bool seen = false;
};

unsigned Reader::u16(size_t at) const {
  if (at + 1 >= n) throw Stop();
  return intel ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
}

uint32_t Reader::u32(size_t at) const {
  if (at + 3 >= n) throw Stop();
  const uint32_t a = d[at], b = d[at + 1], c = d[at + 2], e = d[at + 3];
  return intel ? a | (b << 8) | (c << 16) | (e << 24) : (a << 24) | (b << 16) | (c << 8) | e;
}

void Reader::text(size_t entry) const {
  const uint32_t length = u32(entry + 4);
  // Up to 4 bytes sit in the entry itself; a longer string is stored at the offset held there.
  const uint32_t at = length > 4 ? u32(entry + 8) : 8;
  if (at > n || uint64_t(at) + length > n || uint32_t(at + length) < at) throw Stop();
}

void Reader::rationals(size_t entry, int count) const {
  uint32_t at = u32(entry + 8);
  for (int i = 0; i < count; ++i, at += 8) {
    // Called for the throw alone: each rational is two 32-bit numbers, 8 bytes.
    u32(at);
    u32(size_t(at) + 4);
  }
}

int Reader::read() {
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

}  // namespace

int of(const unsigned char* tiff, size_t size) {
  if (tiff == nullptr || size == 0) return 1;
  Reader exif(tiff, size);
  int value = 0;
  try {
    value = exif.read();
  } catch (const Reader::Stop&) {
    // Orientation 6 followed by a broken string still gives 6; with the string first, found is 0
    // and the result 1.
    value = exif.found;
  }
  return value >= 1 && value <= 8 ? value : 1;
}

}  // namespace exif_orientation
