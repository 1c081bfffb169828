#pragma once
// The orientation OpenCV 4.6's Exif reader (imgcodecs' ExifReader) finds in
// TIFF data, the way the decoder then applies it: IFD 0's entries are read in
// order; an entry whose value lies outside the data (a string, a rational)
// stops the reading, and the entries after it are never seen; the first
// Orientation entry counts.
#include <cstddef>

namespace exif_orientation {

// 1 when there is none, or one outside 1 to 8.
int of(const unsigned char* tiff, size_t size);

}  // namespace exif_orientation
