#pragma once
#include <cstdint>
#include <string>
#include <vector>

class StitchParam;

// Joins the group files of a video job into the job's destination.
class VideoMerger {
 public:
  // 0 when there are at least two files to join.
  int32_t Prepare(const std::vector<std::string>& files, StitchParam const& param);
  // 0 when every join succeeded or the job was cancelled.
  int32_t Merge();
};
