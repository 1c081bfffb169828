/*
 * Decides whether a metadata tool left an encoded image as it was and added just one XMP packet
 * with the requested tags. A walker for the format splits both the file and the job's own bytes
 * into image pieces and XMP pieces. The image pieces are compared as two streams of bytes, and
 * only when they agree is the packet parsed and matched with the tags. TIFF, whose parts may move,
 * is compared tag by tag and strip by strip instead. Own bytes that cannot serve as a reference
 * give kNotChecked; a fault in the file gives kChanged.
 */
#include "stitcher/TagsOnlyCheck.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>

namespace tags_only {

namespace {

using Bytes = std::vector<unsigned char>;
using still_formats::Format;

// The file, or the job's own bytes, read at any offset. The file is read
// through a window, so that walking thousands of small chunk headers costs
// few reads.
class Source {
 public:
  // Borrows the vector's memory: the vector must outlive the Source and must not be resized
  // meanwhile.
  explicit Source(const Bytes& bytes) : data(bytes.data()), length(bytes.size()) {}
  // `data` stays null here, which is how read() tells a file from memory. The descriptor is
  // borrowed and not closed, and the size is the one the caller measured.
  Source(int fd, uint64_t size) : fd(fd), length(size) {}
  uint64_t size() const { return length; }

  // Exactly `count` bytes at `at`; false past the end or on a failed read.
  bool read(uint64_t at, size_t count, unsigned char* out) const {
    // Subtracting instead of adding keeps a huge offset from wrapping round. With 100 bytes in all
    // and `at` 98, a count of 2 passes and a count of 3 fails.
    if (at > length || count > length - at) return false;
    if (data != nullptr) {
      std::memcpy(out, data + at, count);
      return true;
    }
    // A read larger than the window, such as compareImage's blocks of up to 256 KiB, goes straight
    // into the caller's buffer and leaves the window as it was.
    if (count > kWindow) return readFile(at, count, out);
    // The window must cover the whole range, or it is filled anew from `at`. With a window over
    // bytes 0 to 65535, a read of 8 bytes at 65532 ends at 65540, so the window moves to 65532.
    // Near the end of the file it is shorter, yet still holds `count` bytes because of the first
    // test.
    if (at < windowAt || at + count > windowAt + window.size()) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, length - at)));
      if (!readFile(at, window.size(), window.data())) {
        // A failed read may have overwritten part of the window, so it is emptied; otherwise the
        // next read could be served from a mixture.
        window.clear();
        return false;
      }
      windowAt = at;
    }
    std::memcpy(out, window.data() + (at - windowAt), count);
    return true;
  }

 private:
  static constexpr size_t kWindow = 64 << 10;
  const unsigned char* data = nullptr;
  int fd = -1;
  uint64_t length = 0;
  // Mutable because read() is const yet refills it. Two threads must therefore not read through
  // the same Source.
  mutable Bytes window;
  mutable uint64_t windowAt = 0;

  bool readFile(uint64_t at, size_t count, unsigned char* out) const {
    size_t done = 0;
    // pread may give fewer bytes than asked for, so it is repeated until `count` is reached. A
    // result of 0 means the file ended before the size measured earlier, and counts as a failure.
    while (done < count) {
      const ssize_t got = pread(fd, out + done, count - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
};

// Numbers are put together byte by byte, so the result does not depend on the machine's own byte
// order: 01 02 gives 258.
uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// The casts come before the shifts because a first byte of 0x80 or more, shifted by 24 as an int,
// would not fit.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le32(const unsigned char* p) { return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]; }

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

// A stretch of a file: image data, compared with the other side's, or an
// XMP packet's text.
struct Piece {
  uint64_t at = 0;
  uint64_t length = 0;
  std::string what;  // for messages: "APP1 segment", "tEXt chunk"
  bool trailing = false;  // bytes after the format's own end
};

// What a walker found, with the pieces in file order, which compareImage relies on. Bytes in
// neither list, such as the header around an XMP packet or the RIFF size, are not compared as
// image data. When `problem` is set, the lists stop at the fault and must not be used.
struct Layout {
  std::vector<Piece> image;
  std::vector<Piece> xmp;
  // Why the bytes do not read as their format; empty when they do.
  std::string problem;
  // WebP: the extended header's ten bytes, when there is one.
  bool hasVp8x = false;
  unsigned char vp8x[10] = {};
};

// A chunk's or box's four-letter type as text, or its bytes in hex when it
// is not letters (a garbled file).
std::string typeName(const unsigned char* type) {
  bool letters = true;
  // The space counts as a letter because types such as "XMP " are padded with one, and walkWebp
  // compares with that text. The hex form starts with "type 0x", so it can never equal a real
  // type.
  for (int i = 0; i < 4; ++i) letters = letters && (std::isalnum(type[i]) || type[i] == ' ');
  if (letters) return std::string(reinterpret_cast<const char*>(type), 4);
  std::string text = "type";
  for (int i = 0; i < 4; ++i) text += " " + hex(type[i]);
  return text;
}

// Also used for a read that fails. The reason texts start with "it" or "its" because the caller
// puts them in brackets after naming the panorama.
std::string cutShort(const std::string& what, uint64_t at) {
  return "it is cut short in its " + what + " at byte " + std::to_string(at);
}

const char* formatName(Format format) {
  switch (format) {
    case Format::kJpeg:
      return "JPEG";
    case Format::kPng:
      return "PNG";
    case Format::kTiff:
      return "TIFF";
    case Format::kWebp:
      return "WebP";
    case Format::kJpeg2000:
      return "JPEG 2000";
    case Format::kBmp:
      return "BMP";
    default:
      return "its ending's format";
  }
}

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const unsigned char kJp2Signature[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// What a file holds by its first bytes, for the message on a file of
// another format than its ending's.
std::string whatItHolds(const Source& source) {
  // Zeroed, and each test below also asks for enough bytes, so a file of three bytes can match
  // JPEG or BMP but never a longer signature.
  unsigned char start[12] = {};
  const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof(start), source.size()));
  source.read(0, got, start);
  if (got >= 3 && start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF) return "JPEG data";
  if (got >= 8 && std::memcmp(start, kPngSignature, 8) == 0) return "PNG data";
  if (got >= 12 && std::memcmp(start, "RIFF", 4) == 0 && std::memcmp(start + 8, "WEBP", 4) == 0) return "WebP data";
  if (got >= 4 && (std::memcmp(start, "II*\0", 4) == 0 || std::memcmp(start, "MM\0*", 4) == 0)) return "TIFF data";
  if (got >= 12 && std::memcmp(start, kJp2Signature, 12) == 0) return "JPEG 2000 data";
  if (got >= 2 && start[0] == 'B' && start[1] == 'M') return "BMP data";
  if (got >= 4 && std::memcmp(start, "GIF8", 4) == 0) return "GIF data";
  // check() compares these texts for the file and the job's own bytes. As the size is part of this
  // one, two unrecognised files agree only when they are equally long.
  return std::to_string(source.size()) + " bytes of no image format";
}

const unsigned char kJpegXmp[] = "http://ns.adobe.com/xap/1.0/";  // with its '\0'

std::string jpegSegment(unsigned marker) {
  if (marker >= 0xE0 && marker <= 0xEF) return "APP" + std::to_string(marker - 0xE0) + " segment";
  // C4, C8 and CC lie within this range but start no frame. C4 gets its name below, the other two
  // the hex form; C2 becomes "SOF2 segment".
  if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
    return "SOF" + std::to_string(marker - 0xC0) + " segment";
  }
  switch (marker) {
    case 0xC4:
      return "DHT segment";
    case 0xDB:
      return "DQT segment";
    case 0xDD:
      return "DRI segment";
    case 0xFE:
      return "COM segment";
    default:
      return "segment " + hex(marker);
  }
}

// Goes from marker to marker up to the first scan and sets aside only APP1 segments that carry the
// XMP name. Any other segment the tool adds, such as Exif, stays an image piece, so compareImage
// finds it as a difference.
Layout walkJpeg(const Source& source) {
  Layout layout;
  unsigned char head[4];
  if (!source.read(0, 2, head) || head[0] != 0xFF || head[1] != 0xD8) {
    layout.problem = "it does not start as its format does";
    return layout;
  }
  layout.image.push_back({0, 2, "start of image"});
  uint64_t at = 2;
  while (true) {
    if (!source.read(at, 2, head)) {
      layout.problem = cutShort("header", at);
      return layout;
    }
    if (head[0] != 0xFF) {
      layout.problem = "it holds bytes that are no marker at byte " + std::to_string(at);
      return layout;
    }
    const unsigned marker = head[1];
    if (marker == 0xFF) {  // a fill byte
      layout.image.push_back({at, 1, "fill byte"});
      at += 1;
      continue;
    }
    // The scan, and whatever follows it, up to the file's end: compared whole.
    if (marker == 0xDA || marker == 0xD9) {
      layout.image.push_back({at, source.size() - at, marker == 0xDA ? "scan" : "end of image"});
      return layout;
    }
    // These markers stand alone, with no length after them. Reading one would take the next marker
    // for a length and lose the way through the file.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      layout.image.push_back({at, 2, "marker " + hex(marker)});
      at += 2;
      continue;
    }
    if (!source.read(at + 2, 2, head + 2)) {
      layout.problem = cutShort(jpegSegment(marker), at);
      return layout;
    }
    const uint64_t length = be16(head + 2);
    // The length counts its own two bytes but not the marker's. A segment at byte 2 with length 16
    // ends before byte 20, where the next marker must be. A length below 2 cannot be right.
    if (length < 2 || at + 2 + length > source.size()) {
      layout.problem = cutShort(jpegSegment(marker), at);
      return layout;
    }
    unsigned char name[sizeof(kJpegXmp)];
    if (marker == 0xE1 && length >= 2 + sizeof(kJpegXmp) && source.read(at + 4, sizeof(name), name) &&
        std::memcmp(name, kJpegXmp, sizeof(kJpegXmp)) == 0) {
      // Only the packet's text is kept: marker, length and the 29 bytes of the name come off. A
      // segment at byte 20 with length 531 has its packet at byte 53, 500 bytes long.
      layout.xmp.push_back({at + 4 + sizeof(kJpegXmp), length - 2 - sizeof(kJpegXmp), "APP1 XMP segment"});
    } else {
      layout.image.push_back({at, 2 + length, jpegSegment(marker)});
    }
    at += 2 + length;
  }
}

const char kPngXmpKeyword[] = "XML:com.adobe.xmp";  // with its '\0'
// 4 MiB, the most that is loaded into memory for one packet. walkPng leaves a larger iTXt chunk
// among the image pieces, and checkXmp refuses a larger packet from the other formats.
constexpr uint64_t kMaxXmp = 4 << 20;

// An iTXt chunk's text (after keyword, flags, language and translated
// keyword); false when the chunk is not laid out so, or compressed.
bool pngText(const Bytes& data, size_t& textAt, std::string& problem) {
  // The caller has already matched the keyword and its zero, 18 bytes. Byte 18 is the compression
  // flag, which must be 0, and byte 19 the method, which is skipped.
  size_t at = sizeof(kPngXmpKeyword);
  if (data.size() < at + 2 || data[at] != 0) {
    problem = data.size() >= at + 2 ? "its XMP chunk is compressed" : "its XMP chunk is cut short";
    return false;
  }
  at += 2;
  // Passes the language and the translated keyword, each ended by a zero. When both are empty,
  // those zeros are bytes 20 and 21 and the text starts at 22.
  for (int field = 0; field < 2; ++field) {
    const auto end = std::find(data.begin() + static_cast<long>(at), data.end(), 0);
    if (end == data.end()) {
      problem = "its XMP chunk is cut short";
      return false;
    }
    at = static_cast<size_t>(end - data.begin()) + 1;
  }
  textAt = at;
  return true;
}

// Goes from chunk to chunk up to IEND. Only the XMP chunk's checksum is computed; the others are
// part of their pieces and are compared byte for byte with the job's own.
Layout walkPng(const Source& source) {
  Layout layout;
  unsigned char head[8];
  if (!source.read(0, 8, head) || std::memcmp(head, kPngSignature, 8) != 0) {
    layout.problem = "it does not start as its format does";
    return layout;
  }
  layout.image.push_back({0, 8, "signature"});
  uint64_t at = 8;
  while (true) {
    if (!source.read(at, 8, head)) {
      layout.problem = at == source.size() ? "it is cut short: it ends before its IEND chunk" : cutShort("chunks", at);
      return layout;
    }
    const uint64_t length = be32(head);
    const std::string type = typeName(head + 4);
    const std::string what = type + " chunk";
    // A chunk takes 12 bytes besides its data: length, type and checksum. One at byte 8 with 13
    // bytes of data ends before byte 33. The length has at most 32 bits, so the 64-bit sum does
    // not wrap.
    if (length > 0x7fffffffu || at + 12 + length > source.size()) {
      layout.problem = cutShort(what, at);
      return layout;
    }
    if (type == "iTXt" && length >= sizeof(kPngXmpKeyword) && length <= kMaxXmp) {
      // Four bytes more than the data, so that the checksum behind it comes with the same read.
      Bytes data(static_cast<size_t>(length) + 4);
      if (!source.read(at + 8, data.size(), data.data())) {
        layout.problem = cutShort(what, at);
        return layout;
      }
      if (std::memcmp(data.data(), kPngXmpKeyword, sizeof(kPngXmpKeyword)) == 0) {
        // A reader drops an ancillary chunk whose checksum fails: so are the tags.
        uLong crc = crc32(0L, Z_NULL, 0);
        // The checksum covers the type and the data but not the length, so the type goes in first,
        // from `head`.
        crc = crc32(crc, head + 4, 4);
        crc = crc32(crc, data.data(), static_cast<uInt>(length));
        if (crc != be32(data.data() + length)) {
          layout.problem = "its XMP chunk's checksum is wrong";
          return layout;
        }
        // The checksum is cut off only after its use above, and before pngText, which would
        // otherwise search those four bytes as well.
        data.resize(static_cast<size_t>(length));
        size_t textAt = 0;
        if (!pngText(data, textAt, layout.problem)) return layout;
        layout.xmp.push_back({at + 8 + textAt, length - textAt, "iTXt XMP chunk"});
        at += 12 + length;
        continue;
      }
    }
    layout.image.push_back({at, 12 + length, what});
    at += 12 + length;
    if (type == "IEND") {
      // Marked as trailing so that compareImage reports bytes after the end and not one more
      // chunk.
      if (at < source.size()) layout.image.push_back({at, source.size() - at, "bytes after IEND", true});
      return layout;
    }
  }
}

Layout walkWebp(const Source& source) {
  Layout layout;
  unsigned char head[12];
  if (!source.read(0, 12, head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
    layout.problem = "it does not start as its format does";
    return layout;
  }
  // The RIFF size changes with what is added; the file must end with it.
  const uint64_t end = uint64_t(le32(head + 4)) + 8;
  // The RIFF size leaves out the first eight bytes, so a size of 1000 gives an `end` of 1008. A
  // longer file is accepted here; what lies beyond `end` becomes a trailing piece below.
  if (end > source.size()) {
    layout.problem = "it is cut short: its RIFF header counts " + std::to_string(end) + " bytes, the file holds " +
                     std::to_string(source.size());
    return layout;
  }
  // Two pieces, with the size in bytes 4 to 7 left out between them: an added chunk changes it,
  // and comparing it would fail a well tagged file.
  layout.image.push_back({0, 4, "RIFF header"});
  layout.image.push_back({8, 4, "RIFF header"});
  uint64_t at = 12;
  while (at < end) {
    if (at + 8 > end || !source.read(at, 8, head)) {
      layout.problem = cutShort("chunks", at);
      return layout;
    }
    const std::string fourcc = typeName(head);
    const uint64_t length = le32(head + 4);
    // Chunks are padded to an even length, but the length field does not count the padding: 7
    // bytes of data take 8, and the whole chunk 16.
    const uint64_t padded = length + (length & 1);
    if (at + 8 + padded > end) {
      layout.problem = cutShort(fourcc + " chunk", at);
      return layout;
    }
    if (fourcc == "VP8X") {
      // Accepted only as the first chunk, right after the 12-byte RIFF header, and with exactly
      // ten bytes. It is kept out of the image pieces because adding XMP can create it or change
      // its flags; checkVp8x judges it.
      if (at != 12 || length != sizeof(layout.vp8x) || !source.read(at + 8, sizeof(layout.vp8x), layout.vp8x)) {
        layout.problem = "its VP8X chunk is not laid out as a WebP header";
        return layout;
      }
      layout.hasVp8x = true;
    } else if (fourcc == "XMP ") {
      layout.xmp.push_back({at + 8, length, "XMP chunk"});
    } else {
      layout.image.push_back({at, 8 + padded, fourcc + " chunk"});
    }
    at += 8 + padded;
  }
  if (end < source.size()) layout.image.push_back({end, source.size() - end, "bytes after its RIFF data", true});
  return layout;
}

const unsigned char kJp2XmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                       0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

Layout walkJpeg2000(const Source& source) {
  Layout layout;
  unsigned char head[16];
  if (!source.read(0, 12, head) || std::memcmp(head, kJp2Signature, 12) != 0) {
    layout.problem = "it does not start as its format does";
    return layout;
  }
  // Starts at 0, not after the signature: the signature is itself a box, of length 12, and becomes
  // the first image piece.
  uint64_t at = 0;
  while (at < source.size()) {
    if (!source.read(at, 8, head)) {
      layout.problem = cutShort("boxes", at);
      return layout;
    }
    const std::string type = typeName(head + 4);
    uint64_t length = be32(head);
    uint64_t header = 8;
    // A length of 1 says that the real one follows as eight bytes, which makes the header 16 bytes
    // long.
    if (length == 1) {
      if (!source.read(at + 8, 8, head + 8)) {
        layout.problem = cutShort(type + " box", at);
        return layout;
      }
      length = (uint64_t(be32(head + 8)) << 32) | be32(head + 12);
      header = 16;
    } else if (length == 0) {
      length = source.size() - at;  // the last box, up to the file's end
    }
    // A length shorter than its own header is refused, so `at` grows on each pass and the loop
    // ends. The other test subtracts because a 64-bit length could make a sum wrap.
    if (length < header || length > source.size() - at) {
      layout.problem = cutShort(type + " box", at);
      return layout;
    }
    unsigned char uuid[16];
    if (type == "uuid" && length >= header + 16 && source.read(at + header, 16, uuid) &&
        std::memcmp(uuid, kJp2XmpUuid, 16) == 0) {
      layout.xmp.push_back({at + header + 16, length - header - 16, "XMP box"});
    } else {
      layout.image.push_back({at, length, type + " box"});
    }
    at += length;
  }
  return layout;
}

// One piece over everything: any changed or added byte counts as a difference, and XMP is not
// looked for.
Layout walkWhole(const Source& source) {
  Layout layout;
  layout.image.push_back({0, source.size(), "data"});
  return layout;
}

// TIFF does not come through here: check() hands it to checkTiff first.
Layout walk(Format format, const Source& source) {
  switch (format) {
    case Format::kJpeg:
      return walkJpeg(source);
    case Format::kPng:
      return walkPng(source);
    case Format::kWebp:
      return walkWebp(source);
    case Format::kJpeg2000:
      return walkJpeg2000(source);
    default:
      return walkWhole(source);  // formats that hold no metadata
  }
}

uint64_t total(const std::vector<Piece>& pieces) {
  uint64_t sum = 0;
  for (const Piece& piece : pieces) sum += piece.length;
  return sum;
}

// The file's image pieces, read in order, against the job's own in order,
// as two streams of bytes. Empty when they are equal; what differs otherwise.
std::string compareImage(const Source& file, const std::vector<Piece>& filePieces, const Bytes& own,
                         const std::vector<Piece>& ownPieces) {
  // The borders of the pieces need not match on the two sides. Each step ends at the nearer border
  // or at the buffer's size: file pieces of 10 and 20 bytes against one own piece of 30 take two
  // steps, of 10 and 20.
  Bytes buffer(256 << 10);
  size_t fi = 0, oi = 0;
  uint64_t fileDone = 0, ownDone = 0;  // within the current pieces
  while (fi < filePieces.size() && oi < ownPieces.size()) {
    const Piece& filePiece = filePieces[fi];
    const Piece& ownPiece = ownPieces[oi];
    const size_t count = static_cast<size_t>(
        std::min({filePiece.length - fileDone, ownPiece.length - ownDone, static_cast<uint64_t>(buffer.size())}));
    const uint64_t at = filePiece.at + fileDone;
    if (!file.read(at, count, buffer.data())) return cutShort(filePiece.what, at);
    // Taken from memory without a range check: the pieces must come from a walk over these same
    // bytes, which has already kept them within the range.
    const unsigned char* expected = own.data() + ownPiece.at + ownDone;
    if (std::memcmp(buffer.data(), expected, count) != 0) {
      // memcmp has found a difference within `count` bytes, so the search for the first one needs
      // no limit of its own. A piece inserted among the others usually shows up here, as the place
      // where the two streams part.
      size_t first = 0;
      while (buffer[first] == expected[first]) ++first;
      return "its " + filePiece.what + " at byte " + std::to_string(at + first) + " is not the panorama's";
    }
    fileDone += count;
    ownDone += count;
    if (fileDone == filePiece.length) {
      ++fi;
      fileDone = 0;
    }
    if (ownDone == ownPiece.length) {
      ++oi;
      ownDone = 0;
    }
  }
  const uint64_t fileBytes = total(filePieces);
  const uint64_t ownBytes = total(ownPieces);
  // One side is used up and no byte differed, so the totals alone now tell whether the file is
  // short, equal or longer.
  if (fileBytes < ownBytes) {
    return "it is cut short: it holds " + std::to_string(fileBytes) + " of the panorama's " +
           std::to_string(ownBytes) + " bytes of image data";
  }
  // Past this line the file has more bytes than the panorama. The loop therefore ended on the
  // panorama's side, and filePieces[fi] still exists.
  if (fileBytes <= ownBytes) return "";
  // All of the panorama's data came first: what is left was added at the
  // end of a piece (bytes after the last marker) or as pieces of its own.
  if (fileDone == 0 && !filePieces[fi].trailing) {
    return "it adds its " + filePieces[fi].what + " at byte " + std::to_string(filePieces[fi].at);
  }
  return "it has " + std::to_string(fileBytes - ownBytes) + " bytes after the panorama's end";
}

// The flag of the WebP header that says an XMP chunk follows.
constexpr unsigned char kVp8xXmp = 0x04;

std::string checkVp8x(const Layout& file, const Layout& own, int width, int height) {
  // A file without the header passes when the job's own bytes had none either.
  if (!file.hasVp8x) return own.hasVp8x ? "it lost its VP8X header" : "";
  unsigned char expected[10] = {};
  if (own.hasVp8x) {
    std::memcpy(expected, own.vp8x, sizeof(expected));
  } else {
    // Without a header of its own to compare with, the expected one is built: no flags, then width
    // and height, each less one, in three bytes with the lowest first. A width of 4096 is stored
    // as 4095, that is FF 0F 00.
    const uint32_t w = static_cast<uint32_t>(width - 1), h = static_cast<uint32_t>(height - 1);
    const unsigned char canvas[6] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                     static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(h),
                                     static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h >> 16)};
    std::memcpy(expected + 4, canvas, sizeof(canvas));
  }
  // Only the XMP flag may be new. Flags of 0x14 against the job's 0x10 pass; 0x0C against 0 does
  // not, since 0x08 remains.
  const bool flagsKept = (file.vp8x[0] & ~kVp8xXmp) == expected[0];
  if (!flagsKept || std::memcmp(file.vp8x + 1, expected + 1, sizeof(expected) - 1) != 0) {
    return "its VP8X header (flags " + hex(file.vp8x[0]) + ") is not the panorama's";
  }
  return "";
}

// The XMP packet must hold exactly the properties asked for, with their
// values: any other (an orientation, a pose, a crop) would change how the
// panorama is shown.
std::string checkXmp(const Source& file, const Piece& piece, const Tags& tags) {
  if (piece.length > kMaxXmp) return "its XMP packet of " + std::to_string(piece.length) + " bytes is not the tags'";
  std::string packet(static_cast<size_t>(piece.length), '\0');
  if (!file.read(piece.at, packet.size(), reinterpret_cast<unsigned char*>(&packet[0]))) {
    return cutShort(piece.what, piece.at);
  }
  Exiv2::XmpData data;
  try {
    // Exiv2 reports a bad packet either by a result other than 0 or by an exception. Both become
    // the same reason, so an Exiv2 error does not leave this function.
    if (Exiv2::XmpParser::decode(data, packet) != 0) return "its XMP packet does not parse";
  } catch (const Exiv2::AnyError&) {
    return "its XMP packet does not parse";
  }
  std::vector<bool> found(tags.size(), false);
  // Keys and values are compared as text, so the tags must be spelled the way Exiv2 gives them
  // back: "4096" and "4096.0" would not match. The loop catches extra and wrong properties,
  // `found` the missing ones afterwards.
  for (const Exiv2::Xmpdatum& datum : data) {
    const std::string key = datum.key();
    const auto tag = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == key; });
    if (tag == tags.end()) return "its XMP adds " + key;
    const std::string value = datum.toString();
    if (value != tag->second) return "its XMP gives " + key + " as \"" + value + "\", not " + tag->second;
    found[static_cast<size_t>(tag - tags.begin())] = true;
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    if (!found[i]) return "its XMP lacks " + tags[i].first;
  }
  return "";
}

Result changed(const std::string& why) { return {Verdict::kChanged, why}; }

// To be called only once the image data is known to be equal, as the caller puts the file in place
// for both kUntouched and kTagged.
Result judgeXmp(const Source& file, const std::vector<Piece>& xmp, const Tags& tags) {
  if (xmp.empty()) return {Verdict::kUntouched, ""};
  if (xmp.size() > 1) return changed("it holds " + std::to_string(xmp.size()) + " XMP packets");
  const std::string problem = checkXmp(file, xmp[0], tags);
  if (!problem.empty()) return changed(problem);
  return {Verdict::kTagged, ""};
}

// TIFF: the tool writes the file anew, its directory first and the strips
// after it, so tags and strips are compared one by one instead of as a
// stream.

struct TiffEntry {
  uint32_t tag = 0;
  uint32_t type = 0;
  uint32_t count = 0;
  // Points at the value even when it is short enough to lie inside the directory entry, so
  // tiffValue need not tell the two cases apart.
  uint64_t valueAt = 0;
  uint64_t valueLength = 0;
};

struct TiffLayout {
  unsigned char header[4] = {};
  bool little = true;
  std::vector<TiffEntry> entries;
  uint32_t next = 0;
  uint64_t extent = 0;  // where what the directory points at ends
  std::string problem;

  // Depends on `little`, which must be set before the first call. The bytes 01 02 give 513 in a
  // little-endian file and 258 in a big-endian one.
  uint32_t number(const unsigned char* p, size_t size) const {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | p[little ? size - 1 - i : i];
    return value;
  }
  // The pointer leads into `entries` and holds only as long as that vector is not changed.
  const TiffEntry* find(uint32_t tag) const {
    for (const TiffEntry& entry : entries) {
      if (entry.tag == tag) return &entry;
    }
    return nullptr;
  }
};

uint32_t tiffTypeSize(uint32_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:
      return 1;
    case 3: case 8:
      return 2;
    case 4: case 9: case 11: case 13:
      return 4;
    case 5: case 10: case 12:
      return 8;
    // 0 stands for an unknown type. walkTiff gives up on it, as the length of the value cannot be
    // worked out.
    default:
      return 0;
  }
}

constexpr uint32_t kStripOffsets = 273;
constexpr uint32_t kStripByteCounts = 279;
constexpr uint32_t kTileOffsets = 324;
constexpr uint32_t kTileByteCounts = 325;
constexpr uint32_t kXmpTag = 700;

// Reads the header and the first directory only; `next` tells whether another one follows. The
// strips are not visited here, and `extent` does not include them yet.
TiffLayout walkTiff(const Source& source) {
  TiffLayout layout;
  unsigned char head[8];
  if (!source.read(0, 8, head) ||
      (std::memcmp(head, "II*\0", 4) != 0 && std::memcmp(head, "MM\0*", 4) != 0)) {
    layout.problem = "it does not start as its format does";
    return layout;
  }
  std::memcpy(layout.header, head, 4);
  layout.little = head[0] == 'I';
  const uint64_t directory = layout.number(head + 4, 4);
  unsigned char countBytes[2];
  if (!source.read(directory, 2, countBytes)) {
    layout.problem = cutShort("directory", directory);
    return layout;
  }
  const uint32_t count = layout.number(countBytes, 2);
  // Twelve bytes for each entry and four for the offset of the next directory. The count has two
  // bytes, so this stays below 800 KB even in a garbled file.
  Bytes entries(12 * size_t(count) + 4);
  if (!source.read(directory + 2, entries.size(), entries.data())) {
    layout.problem = cutShort("directory", directory);
    return layout;
  }
  layout.extent = std::max<uint64_t>(8, directory + 2 + entries.size());
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* raw = entries.data() + 12 * size_t(i);
    TiffEntry entry;
    entry.tag = layout.number(raw, 2);
    entry.type = layout.number(raw + 2, 2);
    entry.count = layout.number(raw + 4, 4);
    const uint32_t size = tiffTypeSize(entry.type);
    if (size == 0) {
      layout.problem = "its TIFF tag " + std::to_string(entry.tag) + " has an unknown type";
      return layout;
    }
    entry.valueLength = uint64_t(size) * entry.count;
    // A value of up to four bytes lies in the entry itself, in its last four bytes. For entry 3 of
    // a directory at byte 8 that is 8 + 2 + 36 + 8 = 54. A longer value lies where those four
    // bytes point.
    entry.valueAt = entry.valueLength <= 4 ? directory + 2 + 12 * uint64_t(i) + 8 : layout.number(raw + 8, 4);
    // Keeps each value within the file, so tiffValue never makes a buffer larger than the file,
    // however large a garbled count is.
    if (entry.valueAt > source.size() || entry.valueLength > source.size() - entry.valueAt) {
      layout.problem = cutShort("TIFF tag " + std::to_string(entry.tag), entry.valueAt);
      return layout;
    }
    layout.extent = std::max(layout.extent, entry.valueAt + entry.valueLength);
    layout.entries.push_back(entry);
  }
  layout.next = layout.number(entries.data() + 12 * size_t(count), 4);
  return layout;
}

bool tiffValue(const Source& source, const TiffEntry& entry, Bytes& value) {
  value.resize(static_cast<size_t>(entry.valueLength));
  return source.read(entry.valueAt, value.size(), value.data());
}

// The strips (or tiles) as pieces, by the offsets and byte counts tags.
bool tiffStrips(const Source& source, const TiffLayout& layout, std::vector<Piece>& strips, std::string& problem) {
  const bool tiled = layout.find(kTileOffsets) != nullptr;
  const TiffEntry* offsets = layout.find(tiled ? kTileOffsets : kStripOffsets);
  const TiffEntry* counts = layout.find(tiled ? kTileByteCounts : kStripByteCounts);
  if (offsets == nullptr || counts == nullptr || offsets->count != counts->count) {
    problem = "its TIFF strips are not listed";
    return false;
  }
  Bytes at, length;
  if (!tiffValue(source, *offsets, at) || !tiffValue(source, *counts, length)) {
    problem = cutShort("TIFF strip list", offsets->valueAt);
    return false;
  }
  const uint32_t atSize = tiffTypeSize(offsets->type), lengthSize = tiffTypeSize(counts->type);
  for (uint32_t i = 0; i < offsets->count; ++i) {
    // Entry i of both lists describes the same strip. The two lists may use numbers of different
    // sizes, so each is stepped through with its own.
    Piece strip{layout.number(at.data() + size_t(i) * atSize, atSize),
                layout.number(length.data() + size_t(i) * lengthSize, lengthSize),
                (tiled ? "tile " : "strip ") + std::to_string(i)};
    // compareImage relies on this for the job's own strips, which it takes from memory unchecked.
    if (strip.at > source.size() || strip.length > source.size() - strip.at) {
      problem = cutShort(strip.what, strip.at);
      return false;
    }
    strips.push_back(strip);
  }
  return true;
}

Result checkTiff(const Source& file, const Bytes& ownBytes, const Tags& tags) {
  const Source own(ownBytes);
  const TiffLayout mine = walkTiff(own);
  std::vector<Piece> ownStrips;
  std::string problem;
  // The job's own file must be a usable reference: one image, no XMP yet and its strips listed.
  // Otherwise the file is not blamed; the caller then decodes it instead.
  if (!mine.problem.empty() || mine.next != 0 || mine.find(kXmpTag) != nullptr ||
      !tiffStrips(own, mine, ownStrips, problem)) {
    return {Verdict::kNotChecked, mine.problem.empty() ? problem : mine.problem};
  }
  const TiffLayout theirs = walkTiff(file);
  if (!theirs.problem.empty()) return changed(theirs.problem);
  // The values below are compared as raw bytes, which has a meaning only when both files use the
  // same byte order.
  if (std::memcmp(theirs.header, mine.header, 4) != 0) return changed("it is TIFF of the other byte order");
  if (theirs.next != 0) return changed("it holds a second image");
  std::vector<Piece> xmp;
  Bytes a, b;
  // Two passes are needed: this one finds tags the tool added, of which only XMP is allowed, and
  // the next finds tags it dropped or changed.
  for (const TiffEntry& entry : theirs.entries) {
    const TiffEntry* ours = mine.find(entry.tag);
    if (entry.tag == kXmpTag && ours == nullptr) {
      if (entry.type != 1 && entry.type != 7) return changed("its XMP tag is not of bytes");
      xmp.push_back({entry.valueAt, entry.valueLength, "XMP tag"});
      continue;
    }
    if (ours == nullptr) return changed("it adds TIFF tag " + std::to_string(entry.tag));
  }
  for (const TiffEntry& ours : mine.entries) {
    const TiffEntry* entry = theirs.find(ours.tag);
    const std::string what = "TIFF tag " + std::to_string(ours.tag);
    if (entry == nullptr) return changed("it lacks " + what);
    // The offsets must still be present but may differ, since the tool can move the strips. The
    // byte counts are compared like any other tag.
    if (ours.tag == kStripOffsets || ours.tag == kTileOffsets) continue;  // where the strips now are
    if (entry->type != ours.type || entry->count != ours.count || !tiffValue(file, *entry, a) ||
        !tiffValue(own, ours, b) || a != b) {
      return changed("its " + what + " is not the panorama's");
    }
  }
  std::vector<Piece> strips;
  if (!tiffStrips(file, theirs, strips, problem)) return changed(problem);
  if (strips.size() != ownStrips.size()) return changed("its strips are not the panorama's");
  // Grows to the furthest end among the directory, its values and the strips. With an extent of
  // 1000, a file of 1001 bytes passes below and one of 1002 does not.
  uint64_t extent = theirs.extent;
  for (size_t i = 0; i < strips.size(); ++i) {
    if (strips[i].length != ownStrips[i].length) return changed("its " + strips[i].what + " is not the panorama's");
    extent = std::max(extent, strips[i].at + strips[i].length);
  }
  problem = compareImage(file, strips, ownBytes, ownStrips);
  if (!problem.empty()) return changed(problem);
  // One byte more may pad the last value to a word.
  if (file.size() > extent + 1) return changed("it has " + std::to_string(file.size() - extent) + " bytes after its end");
  return judgeXmp(file, xmp, tags);
}

}  // namespace

Result check(Format format, int fd, const Bytes& own, const Tags& tags, int width, int height) {
  struct stat info;
  if (fstat(fd, &info) != 0) return changed(std::string("it cannot be read back (") + std::strerror(errno) + ")");
  const Source file(fd, static_cast<uint64_t>(info.st_size));
  if (file.size() == 0) return changed("it is empty");
  const Source mineSource(own);
  const std::string kind = whatItHolds(file);
  // Comes before the walkers, so that a file that is now of another format is named as such and
  // not reported as cut short.
  if (kind != whatItHolds(mineSource)) return changed("it holds " + kind + ", not " + formatName(format));
  if (format == Format::kTiff) return checkTiff(file, own, tags);
  const Layout mine = walk(format, mineSource);
  // The job's own bytes are walked first: if they cannot be read as their format, or already hold
  // XMP, the result says nothing about the tool, and the caller falls back to decoding.
  if (!mine.problem.empty() || !mine.xmp.empty()) return {Verdict::kNotChecked, mine.problem};
  const Layout theirs = walk(format, file);
  if (!theirs.problem.empty()) return changed(theirs.problem);
  // `own` must be the very bytes `mine` was walked from, as its pieces are offsets into them. The
  // packet is judged last, so a damaged image is never reported as tagged.
  std::string problem = compareImage(file, theirs.image, own, mine.image);
  if (problem.empty() && format == Format::kWebp) problem = checkVp8x(theirs, mine, width, height);
  if (!problem.empty()) return changed(problem);
  return judgeXmp(file, theirs.xmp, tags);
}

}  // namespace tags_only
