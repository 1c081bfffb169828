#pragma once
// libtiff in memory and its tags as plain numbers. libtiff keeps each tag in
// a storage type of its own choosing (a RATIONAL as float, a count as 16 or
// 32 bits, a fixed-count array without its count); these helpers ask libtiff
// for the tag's storage and convert, so one call reads or writes any numeric
// tag, also tags libtiff does not know.
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DngNegative.h"

namespace vlq {
namespace dng {
namespace tiff {

// libtiff's messages for one handle land in `messages` instead of standard
// error (the first error is the reason given to the caller).
struct Messages {
  std::string errors;
};

struct Closer {
  // What a handle reads from; freed with the handle (libtiff does not call
  // its close procedure when opening fails).
  std::shared_ptr<void> source;
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
using Handle = std::unique_ptr<TIFF, Closer>;

// A read-only handle over bytes held by the caller (they must outlive it).
Handle openMemory(const std::vector<uint8_t>& data, const std::string& name, Messages& messages);
// A new file for writing.
Handle create(const std::string& path, Messages& messages);
// Writing into the open file `fd` (a copy of it is taken), named `name` in
// messages.
Handle createOn(int fd, const std::string& name, Messages& messages);

// Reads a tag of the current directory. False when the tag is not there.
bool read(TIFF* t, uint16_t tag, TagValue& value);
// Numbers of a tag, empty when it is not there.
std::vector<double> numbers(TIFF* t, uint16_t tag);
// Text of an ASCII tag, empty when it is not there.
std::string text(TIFF* t, uint16_t tag);

// Sets a tag on the directory being written (numbers converted to libtiff's
// storage for it; a tag libtiff does not know is declared with the value's
// own type). False when libtiff refuses it.
bool write(TIFF* t, const TagValue& value);
bool write(TIFF* t, uint16_t tag, uint16_t type, const std::vector<double>& numbers);
bool writeText(TIFF* t, uint16_t tag, const std::string& text);

}  // namespace tiff
}  // namespace dng
}  // namespace vlq
