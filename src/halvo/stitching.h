#pragma once
#include <cstdint>

class StitchArgs;
class StitchParam;

// One stitching job: read the parameters, probe the inputs, run the stitcher.
class Stitching {
 public:
  explicit Stitching(StitchArgs* args);
  int32_t run();

 private:
  StitchArgs* args;
};
