#pragma once
// The one class through which the rest of the system uses seamless blending.
// It builds the implementation for a blender type, one for a mono or single-eye
// panorama and two for a stereo one, and stacks the two eyes of a stereo
// panorama top and bottom in one output.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/BlenderTypes.h"
#include "SeamlessBlender/SeamlessBlenderBase.h"

namespace vlq {

class SeamlessBlender {
 public:
  SeamlessBlender(BLENDERTYPE blenderType, PANOTYPE panoType);
  ~SeamlessBlender();

  // Builds the implementation(s) for the two types, replacing earlier ones.
  void create(BLENDERTYPE blenderType, PANOTYPE panoType);
  // The output size is one eye's. Both eyes of a stereo panorama use the first
  // offset string when the second is empty. False when an implementation
  // cannot be initialised.
  bool init(const std::string& offsetString, const std::vector<int>& inWidths,
            const std::vector<int>& inHeights, int outWidth, int outHeight,
            const std::string& secondOffsetString = std::string());
  // Call before init: the seam strips are sized there.
  void setSpeed(SPEED speed);
  // 3 x 3 single-precision rotation, the same for both eyes; empty: none.
  void setRotation(cv::InputArray rotation);
  void resetFrame();
  // Leaves an output of the right size and kind alone; otherwise replaces it
  // by a zero image of `height` x `width` of the blender type's pixel kind.
  void createOutImage(cv::InputOutputArray output, int width, int height);
  // One image per lens, in lens order, of the sizes given to init.
  bool blendImage(cv::InputArray images, cv::InputOutputArray output);
  // As blendImage; from the second frame on the previous frame helps the flow.
  bool blendFrame(cv::InputArray images, cv::InputOutputArray output);

  // Prints " have OpenCL ? :<0|1>" on standard output, logs the GPU devices it
  // finds, and answers whether an OpenCL device can really run our kernels: a
  // GPU, or the device OpenCV is told to use through OPENCV_OPENCL_DEVICE.
  static bool isOpenclAvailable();
  static bool isCudaAvailable();

  // What the OpenCL probe finds, gathered without a line of output, so that
  // it can be gathered in another process and told here.
  struct OpenclDevice {
    std::string name;
    bool available = false;
    bool imageSupport = false;
    std::string openclCVersion;
    size_t maxWorkGroupSize = 0;
    size_t globalMemMb = 0;
  };
  struct OpenclProbe {
    bool have = false;        // an OpenCL platform was found
    bool gpuContext = false;  // a GPU context could be made
    bool usable = false;      // isOpenclAvailable's answer
    std::vector<OpenclDevice> devices;  // those isOpenclAvailable logs
  };
  static OpenclProbe probeOpencl();
  // From now on isOpenclAvailable says `probe`'s lines and answer without
  // touching OpenCL itself.
  static void useOpenclProbe(const OpenclProbe& probe);
  // One line per field, for a pipe; parse gives false for text that is not
  // a whole probe.
  static std::string serialize(const OpenclProbe& probe);
  static bool parse(const std::string& text, OpenclProbe& probe);

  SeamlessBlender(const SeamlessBlender&) = delete;
  SeamlessBlender& operator=(const SeamlessBlender&) = delete;

 private:
  bool blend(cv::InputArray images, cv::InputOutputArray output, bool frame);
  bool blendStereo(cv::InputArray images, cv::InputOutputArray output, bool frame);

  std::unique_ptr<SeamlessBlenderBase> impl[2];
  PANOTYPE panoType = PANO_MONO;
  BLENDERTYPE blenderType = BLENDER_CPU;
  int outWidth = 1920, outHeight = 960;
};

}  // namespace vlq
