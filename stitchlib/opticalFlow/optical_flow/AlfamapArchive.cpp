// The alpha-map archive: the seam masks of a build and what is needed to
// recompose every lens's alpha from them at any panorama size, in one block of
// native-order 32-bit fields:
//   0 magic "Alfamap" + 25 NUL | 32 version major | 36 minor | 40 panorama type
//   | 44 n | 48 angle (float) | 52 n nominal yaws (float) | 52+4n mask columns |
//   56+4n rows | 60+4n row step | 64+4n n masks of rows x step bytes.
// It is carried in memory only, never written to a file.

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "AlfamapImpl.h"
#include "llog.h"

namespace vlq {

namespace {

// Seven letters plus the terminating NUL make sizeof 8. The writer copies the seven letters into a
// zeroed field, the reader compares all eight bytes.
constexpr char kMagic[] = "Alfamap";
constexpr int kMagicSize = 32;
// Made of the 52 bytes before the yaws and the 12 bytes of mask columns, rows and step after them.
// With six cameras the masks therefore start at 64 + 24 = 88.
constexpr int kHeaderSize = 64;  // plus 4 bytes per camera

// The bytes are copied because a plain byte block promises no alignment for T. Callers name T
// explicitly so that the field's width does not depend on the argument's type.
template <typename T>
void put(uint8_t* block, size_t at, T value) {
  std::memcpy(block + at, &value, sizeof(T));
}

template <typename T>
T get(const uint8_t* block, size_t at) {
  T value;
  std::memcpy(&value, block + at, sizeof(T));
  return value;
}

}  // namespace

// The caller owns the returned block and gives it back through releaseAlfaArchive. Both outputs
// are cleared first, so every early return leaves a null block and length 0.
int alfamap_impl::createAlfaArchive(void*& block, int& length) {
  block = nullptr;
  length = 0;
  if (seamMasks.empty() || seamMasks[0].empty()) {
    LLOG(ERROR) << "alpha-map archive: no seam masks to write (no commit or load yet)";
    return -1;
  }
  const cv::Mat& first = seamMasks[0];
  const int count = static_cast<int>(seamMasks.size());
  const int rows = first.rows, cols = first.cols;
  const int step = static_cast<int>(first.step[0]);
  // The header has room for one columns, rows and step triple, which must describe every mask.
  for (const cv::Mat& mask : seamMasks) {
    if (mask.rows != rows || mask.cols != cols || mask.type() != CV_8UC1) {
      LLOG(ERROR) << "alpha-map archive: seam masks of different sizes";
      return -1;
    }
  }
  // The sizes are computed in 64 bits so that the total can be compared with the int range before
  // it is narrowed into `length`.
  const int64_t maskBytes = static_cast<int64_t>(rows) * step;
  const int64_t total = kHeaderSize + 4 * static_cast<int64_t>(count) + count * maskBytes;
  if (total > std::numeric_limits<int>::max()) {
    LLOG(ERROR) << "alpha-map archive: " << total << " bytes do not fit in one archive";
    return -1;
  }
  uint8_t* out = new (std::nothrow) uint8_t[total];
  if (!out) {
    LLOG(ERROR) << "alpha-map archive: cannot allocate " << total << " bytes";
    return -1;
  }
  std::memset(out, 0, kMagicSize);
  std::memcpy(out, kMagic, sizeof(kMagic) - 1);
  put<int32_t>(out, 32, versionMajor);
  put<int32_t>(out, 36, versionMinor);
  put<int32_t>(out, 40, panoType);
  put<int32_t>(out, 44, count);
  put<float>(out, 48, angle);
  for (int i = 0; i < count; ++i) {
    // A camera without a stored yaw is written as 0, which keeps the yaw table at n entries and
    // the fields behind it in place.
    put<float>(out, 52 + 4 * i, i < static_cast<int>(yaws.size()) ? yaws[i] : 0.0f);
  }
  // The first byte after the yaw table. For six cameras this is 76, so columns sit at 76, rows at
  // 80, step at 84 and the first mask at 88.
  const size_t fields = 52 + 4 * static_cast<size_t>(count);
  put<int32_t>(out, fields, cols);
  put<int32_t>(out, fields + 4, rows);
  put<int32_t>(out, fields + 8, step);
  for (int k = 0; k < count; ++k) {
    const cv::Mat& mask = seamMasks[k];
    uint8_t* dst = out + fields + 12 + k * maskBytes;
    // Whole row strides, padding included.
    for (int r = 0; r < rows; ++r) {
      // The last row copies only its pixels, because a matrix's memory may end right after them.
      // Its padding is zeroed instead: with 60 columns and a step of 64, four bytes.
      std::memcpy(dst + static_cast<size_t>(r) * step, mask.ptr(r),
                  r + 1 < rows ? static_cast<size_t>(step) : static_cast<size_t>(cols));
      if (r + 1 == rows && step > cols) std::memset(dst + static_cast<size_t>(r) * step + cols, 0, step - cols);
    }
  }
  block = out;
  length = static_cast<int>(total);
  return 0;
}

// The array delete on uint8_t has to match the allocation in createAlfaArchive, so a block
// obtained any other way must not be passed here.
int alfamap_impl::releaseAlfaArchive(void*& block) {
  delete[] static_cast<uint8_t*>(block);
  block = nullptr;
  return 0;
}

// Works in two phases: everything is read and checked into locals first, and members change only
// from joinFeeds on, so a refused block leaves the object as it was. A negative length turns off
// the length checks, and the caller then has to guarantee that the block is as long as its header
// says.
int alfamap_impl::loadAlfaArchive(const void* data, int width, int height, bool gridFlag,
                                  int64_t length) {
  const uint8_t* block = static_cast<const uint8_t*>(data);
  if (!block) {
    LLOG(ERROR) << "alpha-map archive: no block";
    return -1;
  }
  if (length >= 0 && length < kHeaderSize) {
    LLOG(ERROR) << "alpha-map archive: " << length << " bytes are too short for a header";
    return -1;
  }
  // The magic is compared as a C string: bytes 8 to 31 are not looked at.
  if (std::memcmp(block, kMagic, sizeof(kMagic)) != 0) {
    LLOG(ERROR) << "alpha-map archive: not an alpha-map archive (wrong magic)";
    return -1;
  }
  const int count = get<int32_t>(block, 44);
  const float loadedAngle = get<float>(block, 48);
  // The upper bound keeps 64 + 4 * count, the offset of the first mask, within the int range.
  if (count < 1 || count > (std::numeric_limits<int>::max() - kHeaderSize) / 4) {
    LLOG(ERROR) << "alpha-map archive: camera count " << count << " in the header";
    return -1;
  }
  const int64_t fields = 52 + 4 * static_cast<int64_t>(count);
  // The position of the columns, rows and step fields depends on the count, so the length is
  // checked again before they are read.
  if (length >= 0 && length < fields + 12) {
    LLOG(ERROR) << "alpha-map archive: " << length << " bytes are shorter than the header of "
                << count << " cameras";
    return -1;
  }
  const int cols = get<int32_t>(block, fields);
  const int rows = get<int32_t>(block, fields + 4);
  const int step = get<int32_t>(block, fields + 8);
  if (cols <= 0 || rows <= 0 || step < cols) {
    LLOG(ERROR) << "alpha-map archive: masks of " << cols << " x " << rows << " with row step "
                << step << " in the header";
    return -1;
  }
  const int64_t maskBytes = static_cast<int64_t>(rows) * step;
  // No writer makes a block beyond the int range.
  if (maskBytes > (std::numeric_limits<int>::max() - fields - 12) / count) {
    LLOG(ERROR) << "alpha-map archive: " << count << " masks of " << rows << " x " << step
                << " bytes in the header";
    return -1;
  }
  const int64_t total = fields + 12 + count * maskBytes;
  if (length >= 0 && length < total) {
    LLOG(ERROR) << "alpha-map archive: " << length << " bytes, the header says " << total;
    return -1;
  }
  // The overlap is derived again for the requested width, as the archive stores only the angle. 10
  // degrees give 113 columns at width 4096 and 56 at width 2048. A width that leaves less than one
  // column is refused, as is a strip wider than the panorama.
  const int loadedOverlap = static_cast<int>(std::trunc(width * loadedAngle / 360.0f));
  if (width < 2 || height < 2 || !std::isfinite(loadedAngle) || loadedOverlap < 1 ||
      2 * loadedOverlap > width) {
    LLOG(ERROR) << "alpha-map archive: cannot compose " << width << " x " << height
                << " maps with a seam band of " << loadedAngle << " degrees";
    return -1;
  }
  std::vector<float> loadedYaws(count);
  for (int i = 0; i < count; ++i) {
    loadedYaws[i] = get<float>(block, 52 + 4 * static_cast<size_t>(i));
    if (!std::isfinite(loadedYaws[i])) {
      LLOG(ERROR) << "alpha-map archive: camera " << i << " has no usable yaw";
      return -1;
    }
  }

  // Feed threads still running read the strip maps and write the warped strips that are cleared
  // below, so they have to finish first.
  joinFeeds();
  versionMajor = get<int32_t>(block, 32);
  versionMinor = get<int32_t>(block, 36);
  panoType = get<int32_t>(block, 40);
  n = count;
  angle = loadedAngle;
  yaws = loadedYaws;
  seamMasks.resize(n);
  for (int k = 0; k < n; ++k) {
    seamMasks[k].create(rows, cols, CV_8UC1);
    const uint8_t* src = block + fields + 12 + k * maskBytes;
    for (int r = 0; r < rows; ++r) {
      // Only the pixels are taken. The archive's step applies to the source, while the new matrix
      // has a step of its own. The masks are copies, so the block may be released after the load.
      std::memcpy(seamMasks[k].ptr(r), src + static_cast<size_t>(r) * step, cols);
    }
  }
  grid = gridFlag;
  panoWidth = width;
  panoHeight = height;
  overlap_ = loadedOverlap;
  stripWidth_ = 2 * overlap_;
  // Needs n, the yaws, panorama type, width, overlap and strip width, all of which must be set
  // above.
  layoutPatches();
  // A loaded object holds no strip maps and no lens geometry.
  stripMaps.clear();
  warpedStrips.clear();
  rotations.clear();
  fed.clear();
  // Feed and commit now refuse until the next init, while cameraCount still reports n because seam
  // masks exist.
  initialised = false;
  compose_final_alfa(finalAlfa);
  return 0;
}

}  // namespace vlq
