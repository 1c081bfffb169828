#pragma once
// What the metadata tool left in a panorama file, checked against the job's
// own encoding of it without decoding a pixel: the file must hold that
// encoding's image data byte for byte (JPEG: its segments and scan; PNG: its
// chunks; WebP: its VP8/VP8L data; JPEG 2000: its boxes; TIFF: its tags and
// strips, which the tool lays out anew), in the same format and with nothing
// after its end, and all it may add is one XMP packet holding exactly the
// GPano properties asked for: nothing that turns or crops the picture in a
// reader (an Exif segment, a PNG text chunk, an orientation or pose in the
// XMP). What exiv2 0.27.6 does to each format is in docs/notes-metadata.md.
#include <string>
#include <utility>
#include <vector>

#include "utils/StillFormats.h"

namespace tags_only {

enum class Verdict {
  kTagged,      // the job's image data with the tags added
  kUntouched,   // the job's image data, nothing added
  kChanged,     // anything else; `why` says what
  kNotChecked,  // the job's own bytes are not laid out as this check reads
};

struct Result {
  Verdict verdict = Verdict::kNotChecked;
  std::string why;
};

using Tags = std::vector<std::pair<std::string, std::string>>;

// `fd`: the file, read from its start (pread, so its offset is left alone).
// `own`: the job's encoding of the panorama, in `format`. `tags`: the XMP
// keys and values the tool was asked to add. `width` x `height`: the
// panorama's size, which a WebP header the tool adds must give. Exiv2's XMP
// parser must be initialised (ImageMetadata::initialize).
Result check(still_formats::Format format, int fd, const std::vector<unsigned char>& own, const Tags& tags,
             int width, int height);

}  // namespace tags_only
