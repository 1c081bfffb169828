#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TiXmlElement;

// The input files of one shot, one path per lens in camera order.
class SourceFileGroup {
 public:
  SourceFileGroup() = default;
  SourceFileGroup(const SourceFileGroup&) = default;
  SourceFileGroup& operator=(const SourceFileGroup&) = default;
  virtual ~SourceFileGroup() = default;

  // Appends the non-empty `src` of every `file` child, in document order.
  virtual void parseXml(TiXmlElement* element);

  int32_t width = 0;   // written by the input probe
  int32_t height = 0;  // written by the input probe
  std::vector<std::string> files;
  // Place among the file's group elements, counted from 0, dropped groups
  // included (a sequence's output numbers follow it); -1 when not read from
  // a file.
  int32_t number = -1;
};

// A group of video recordings with its trim range.
class VideoFileGroup : public SourceFileGroup {
 public:
  // Reads the files, then the `trim` child's `start` and `end` (seconds).
  void parseXml(TiXmlElement* element) override;

  float start = 0;  // trim start, seconds
  float end = 0;    // trim end, seconds; 0 means to the end of the file
  float fps = 0;    // the rate the group's video keeps (vlq::GroupFrameRate), written by the probe
  int rateNum = 0;  // the same exactly; 0 when not known
  int rateDen = 0;
};
