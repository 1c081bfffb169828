#pragma once
// Reading a file whole without trusting its path: it is opened without
// blocking and checked with fstat on the open descriptor, so a FIFO or a
// device swapped in after an earlier look can neither hang the read nor feed
// it forever, and a file over the caller's size limit is not read at all.
#include <cstddef>
#include <cstdint>
#include <string>

namespace regular_file {

// Reads at most `prefix` bytes of the regular file at `path` (`whole` tells
// whether that was all of it). False with the reason in `error` when it
// cannot be opened, is a folder or no regular file, is larger than
// `maxBytes`, or is empty. A size within the limit that does not fit in
// memory is the job's fault, not the file's: vlq::OutOfMemoryFor is thrown,
// naming the file.
bool read(const std::string& path, std::string& data, std::string& error, uint64_t maxBytes,
          size_t prefix = SIZE_MAX, bool* whole = nullptr);

}  // namespace regular_file
