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
#include <map>
#include <new>
#include <vector>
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

unsigned get16(const std::string& d, size_t at, bool big) {
  const unsigned a = static_cast<unsigned char>(d[at]), b = static_cast<unsigned char>(d[at + 1]);
  return big ? (a << 8) | b : (b << 8) | a;
}

uint32_t get32(const std::string& d, size_t at, bool big) {
  const uint32_t a = get16(d, at, big), b = get16(d, at + 2, big);
  return big ? (a << 16) | b : (b << 16) | a;
}

// The orientation tag of IFD 0 in an APP1 segment's payload (`at`, `size`),
// read as OpenCV's decoder reads it: the TIFF header 6 bytes in (after
// "Exif\0\0"), whatever the segment says it is. 1 when there is none.
int tiffOrientation(const std::string& tiff);

int exifOrientation(const std::string& d, size_t at, size_t size) {
  if (size < 6 + 8) return 1;
  return tiffOrientation(d.substr(at + 6, size - 6));
}

// The orientation tag of IFD 0 of TIFF data (a PNG's eXIf chunk holds it
// bare); 1 when there is none.
int tiffOrientation(const std::string& tiff) {
  if (tiff.size() < 8) return 1;
  bool big;
  if (tiff.compare(0, 2, "MM") == 0) {
    big = true;
  } else if (tiff.compare(0, 2, "II") == 0) {
    big = false;
  } else {
    return 1;
  }
  if (get16(tiff, 2, big) != 0x2A) return 1;
  const uint32_t ifd = get32(tiff, 4, big);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  const unsigned entries = get16(tiff, ifd, big);
  for (unsigned i = 0; i < entries; ++i) {
    const size_t entry = ifd + 2 + size_t(12) * i;
    if (entry + 12 > tiff.size()) break;
    if (get16(tiff, entry, big) == 0x0112) return static_cast<int>(get16(tiff, entry + 8, big));
  }
  return 1;
}

bool isSof(unsigned marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments and the entropy-coded scans. Complete means an
// end-of-image marker follows at least one scan; bytes after it are allowed
// (some cameras append data there).
bool inspectJpeg(const std::string& d, ImageInfo& info, bool needComplete, std::string& error) {
  size_t pos = 2;
  bool sawFrame = false, sawScan = false, sawApp1 = false;
  while (true) {
    if (pos >= d.size()) break;
    if (static_cast<unsigned char>(d[pos]) != 0xFF) {
      error = "corrupt JPEG data at byte " + std::to_string(pos);
      return false;
    }
    while (pos < d.size() && static_cast<unsigned char>(d[pos]) == 0xFF) ++pos;
    if (pos >= d.size()) break;
    const unsigned marker = static_cast<unsigned char>(d[pos++]);
    if (marker == 0xD9) {
      if (!sawScan) break;
      return true;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD8 || marker == 0x00) {
      error = "corrupt JPEG data at byte " + std::to_string(pos - 1);
      return false;
    }
    if (pos + 2 > d.size()) break;
    const size_t length = be16(d, pos);
    if (length < 2 || pos + length > d.size()) break;
    // OpenCV's decoder turns the photo by the first APP1 segment only (an XMP
    // packet there hides a later Exif one): the size shown is the one it gives.
    if (marker == 0xE1 && !sawApp1 && !sawFrame) {
      sawApp1 = true;
      info.orientation = exifOrientation(d, pos + 2, length - 2);
    }
    if (isSof(marker) && !sawFrame) {
      if (length < 8) {
        error = "corrupt JPEG frame header";
        return false;
      }
      info.height = static_cast<int>(be16(d, pos + 3));
      info.width = static_cast<int>(be16(d, pos + 5));
      sawFrame = true;
      if (!needComplete) return true;
    }
    pos += length;
    if (marker == 0xDA) {
      if (!sawFrame) {
        error = "JPEG scan before its frame header";
        return false;
      }
      sawScan = true;
      // Entropy-coded data: 0xFF is followed by 0x00 (a stuffed byte), a
      // restart marker, more 0xFF fill, or the next marker.
      while (pos + 1 < d.size()) {
        if (static_cast<unsigned char>(d[pos]) == 0xFF) {
          const unsigned next = static_cast<unsigned char>(d[pos + 1]);
          if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
          pos += next == 0xFF ? 1 : 2;
        } else {
          ++pos;
        }
      }
      if (pos + 1 >= d.size()) break;
    }
  }
  error = sawFrame ? "truncated JPEG file (no end of image after the last scan)"
                   : "truncated JPEG file (no frame header)";
  return false;
}

// Walks the chunks up to IEND; their checksums are left to libpng.
bool inspectPng(const std::string& d, ImageInfo& info, bool needComplete, std::string& error) {
  size_t pos = 8;
  bool sawHeader = false, sawExif = false;
  while (pos + 8 <= d.size()) {
    const uint32_t length = be32(d, pos);
    const std::string type = d.substr(pos + 4, 4);
    if (length > 0x7FFFFFFFu || pos + 12 + length > d.size()) break;
    if (!sawHeader) {
      if (type != "IHDR" || length < 13) {
        error = "corrupt PNG file (no IHDR chunk first)";
        return false;
      }
      const uint32_t w = be32(d, pos + 8), h = be32(d, pos + 12);
      info.width = w > 0x7FFFFFFFu ? INT32_MAX : static_cast<int>(w);
      info.height = h > 0x7FFFFFFFu ? INT32_MAX : static_cast<int>(h);
      sawHeader = true;
    }
    // OpenCV's decoder turns a PNG by the eXIf chunk read with its header,
    // before the image data: the size shown is the one it gives.
    if (type == "eXIf" && !sawExif) {
      sawExif = true;
      info.orientation = tiffOrientation(d.substr(pos + 8, length));
    }
    if (type == "IDAT" && !needComplete) return true;
    if (type == "IEND") return true;
    pos += 12 + length;
  }
  error = sawHeader ? "truncated PNG file (no IEND chunk)" : "truncated PNG file (no IHDR chunk)";
  return false;
}

// libjpeg reports damaged entropy data (a bad Huffman code, a premature end
// of a segment) only as a warning and fills the rest with grey; OpenCV prints
// the warning and returns the image as good. Reading the coefficients alone
// (no colour conversion or inverse DCT) makes libjpeg walk all of the data;
// any warning or error fails the photo.
struct JpegCheck {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings = 0;
  bool outOfMemory = false;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpegCheckFailed(j_common_ptr info) {
  auto* check = reinterpret_cast<JpegCheck*>(info->err);
  check->outOfMemory = info->err->msg_code == JERR_OUT_OF_MEMORY;
  info->err->format_message(info, check->message);
  std::longjmp(check->jump, 1);
}

void jpegCheckMessage(j_common_ptr info, int level) {
  auto* check = reinterpret_cast<JpegCheck*>(info->err);
  if (level >= 0) return;  // trace messages
  if (check->warnings++ == 0) info->err->format_message(info, check->message);
}

// No C++ object with a destructor lives between setjmp and a longjmp here.
bool jpegDataIsClean(const std::string& data, char (&message)[JMSG_LENGTH_MAX]) {
  jpeg_decompress_struct info;
  JpegCheck check;
  info.err = jpeg_std_error(&check.manager);
  check.manager.error_exit = jpegCheckFailed;
  check.manager.emit_message = jpegCheckMessage;
  if (setjmp(check.jump)) {
    jpeg_destroy_decompress(&info);
    // libjpeg's own allocation failing is the job's memory, not this photo's
    // damage: a sequence would drop a good group and blame its photo.
    if (check.outOfMemory) throw std::bad_alloc();
    std::memcpy(message, check.message, sizeof(message));
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_read_coefficients(&info);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::memcpy(message, check.message, sizeof(message));
  return check.warnings == 0;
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

bool ImageFile::inspect(const std::string& data, ImageInfo& info, bool needComplete,
                        std::string& error) {
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF) {
    info.format = "JPEG";
    if (!inspectJpeg(data, info, needComplete, error)) return false;
  } else if (data.size() >= 8 && data.compare(0, 8, kPng, 8) == 0) {
    info.format = "PNG";
    if (!inspectPng(data, info, needComplete, error)) return false;
  } else {
    error = "not a JPEG or PNG image";
    return false;
  }
  return checkSize(info, error);
}

bool ImageFile::readInfo(const std::string& path, ImageInfo& info, std::string& error) {
  // The header is near the start (after the Exif and other application
  // segments of a JPEG): a growing part of the file is read, the whole of it
  // only when the header is not found before.
  for (size_t limit = size_t(16) << 10;; limit *= 16) {
    std::string data;
    bool whole = false;
    if (!readRegularFile(path, data, error, limit, &whole)) return false;
    if (inspect(data, info, false, error)) return true;
    if (whole) return false;
  }
}

bool ImageFile::readComplete(const std::string& path, ImageInfo& info, std::string& error) {
  std::string data;
  if (!readRegularFile(path, data, error) || !inspect(data, info, true, error)) return false;
  char message[JMSG_LENGTH_MAX] = {};
  if (info.format == "JPEG" && !jpegDataIsClean(data, message)) {
    error = std::string("damaged JPEG data: ") + message;
    return false;
  }
  return true;
}

bool ImageFile::read(const std::string& path, cv::Mat& image, std::string& error) {
  image.release();
  std::string data;
  ImageInfo info;
  if (!readRegularFile(path, data, error) || !inspect(data, info, true, error)) return false;
  char message[JMSG_LENGTH_MAX] = {};
  if (info.format == "JPEG" && !jpegDataIsClean(data, message)) {
    error = std::string("damaged JPEG data: ") + message;
    return false;
  }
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
  // EXIF orientation may turn the image by a quarter.
  const bool same = image.cols == info.width && image.rows == info.height;
  const bool turned = image.cols == info.height && image.rows == info.width;
  if (!same && !turned) {
    error = "decoded to " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
            " instead of the header's " + std::to_string(info.width) + "x" +
            std::to_string(info.height);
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
      LLOG(ERROR) << "input image " << files[i] << " is " << images[i].cols << "x"
                  << images[i].rows << ", the other photos are " << common.first << "x"
                  << common.second;
      ok = false;
    }
  }
  if (!ok) images.clear();
  return ok;
}
