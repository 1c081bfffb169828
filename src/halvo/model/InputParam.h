#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/SourceFileGroup.h"

class TiXmlElement;

// What the job reads: the kind of input and its file groups.
class InputParam {
 public:
  enum SourceType : int32_t {
    kImage = 0,
    kVideo = 1,
    kTimelapse = 2,
    kHdr = 3,
    kBurst = 4,
    kRaw = 5,
  };

  // "image" 0, "video" 1, "timelapse" 2, "hdr" 3, "burst" 4, "raw" 5; any
  // other word (matched exactly) is an image.
  static SourceType str2Type(std::string const& word);

  // Reads the `input` element. Prints "type<word>" on standard output. False,
  // after an ERROR, when no group holds at least `lensCount` paths.
  bool parseXml(TiXmlElement* element);

  SourceType type = kImage;  // always written by the reader
  // When `type` was a word the reader did not know: which, and what it was
  // replaced by, for an ERROR the replacement leads to; "" otherwise.
  std::string typeReplaced;
  int32_t lensCount = 6;     // a group with fewer paths is dropped with a WARNING
  // Document order; every element is a VideoFileGroup for video input. Copies
  // of the parameters share the group objects.
  std::vector<std::shared_ptr<SourceFileGroup>> groups;
  float interval = 3.0f;  // time-lapse interval, written for time-lapse input only
  // Every `file src` under `<input>`, in document order: groups of either kind,
  // dropped groups and files beyond lensCount too. None of them may be written.
  std::vector<std::string> namedFiles;
};
