#pragma once
// Reading a file whole without trusting its path: it is opened without
// blocking and checked with fstat on the open descriptor, so a FIFO or a
// device swapped in after an earlier look can neither hang the read nor feed
// it forever, and a file over the caller's size limit is not read at all.
#include <cstddef>
#include <cstdint>
#include <string>

namespace regular_file {

// Opens the regular file at `path` for reading: its descriptor (the caller
// closes it) and its size in `size`. -1 with the reason in `error` when it
// cannot be opened, is a folder or no regular file, or is larger than
// `maxBytes`.
int open(const std::string& path, uint64_t maxBytes, uint64_t& size, std::string& error);

// Reads at most `prefix` of the `size` bytes of the open file `fd` from its
// start on, retrying reads a signal interrupted. False with the reason in
// `error` when a read fails. A size that does not fit in memory is the job's
// fault, not the file's: vlq::OutOfMemoryFor is thrown, naming `path`.
bool readOpen(int fd, uint64_t size, const std::string& path, std::string& data, std::string& error,
              size_t prefix = SIZE_MAX);

// open and readOpen, and an empty file refused: at most `prefix` bytes of the
// file at `path` (`whole` tells whether that was all of it).
bool read(const std::string& path, std::string& data, std::string& error, uint64_t maxBytes,
          size_t prefix = SIZE_MAX, bool* whole = nullptr);

}  // namespace regular_file
