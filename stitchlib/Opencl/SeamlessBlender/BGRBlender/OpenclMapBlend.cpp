// Host wrappers of the map-and-blend program and the strip resize.

#include <opencv2/imgproc.hpp>

#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "llog.h"

namespace vlq::opencl_vlq {

namespace {

using cv::ocl::KernelArg;

// A packed image of the type holding at least `pixels` pixels.
bool holds(const cv::UMat& m, int type, size_t pixels) {
  // Only the pixel count is tested, not the shape, because the kernels index with the widths they
  // are given. Three stacked 100x50 planes need 15000 pixels, and a buffer of 100x150 passes as
  // well as one of 300x50.
  return isPackedImage(m, type) && m.total() >= pixels;
}

// Both sides are widened before the product, so a large map cannot overflow int. A negative side
// would turn into a huge count, which is why the callers also test each side against 1.
size_t area(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

}  // namespace

// Chains two lookup maps: each output entry is map1 sampled bilinearly at the position that map0
// stores for that pixel. If map0 holds (10.5, 4) and map1 is wider than 11, the result is the mean
// of map1 at (10, 4) and (11, 4). The output takes map0's size and must already be allocated,
// since nothing here creates it.
bool ocl_mapMerge(const cv::UMat& map0, const cv::UMat& map1, cv::UMat& mapOut, int width0,
                  int height0, int width1, int height1) {
  // The tests against 1 come first because a zero side gives an area of 0, which a buffer of the
  // right type could satisfy.
  if (width0 < 1 || height0 < 1 || width1 < 1 || height1 < 1 ||
      !holds(map0, CV_32FC2, area(width0, height0)) ||
      !holds(map1, CV_32FC2, area(width1, height1)) ||
      !holds(mapOut, CV_32FC2, area(width0, height0))) {
    LLOG(ERROR) << "ocl_mapMerge: the maps must be continuous CV_32FC2 images of at least "
                << width0 << "x" << height0 << " (first, output) and " << width1 << "x" << height1
                << " (second)";
    return false;
  }
  cv::ocl::Kernel k;
  if (!buildKernel(k, "mapMerge", opencl_kernel::strKernel_mapBlend)) return false;
  // These arguments pass the bare buffer without step or offset, so the kernel finds a pixel as y
  // * width + x. That holds only for packed images, and the order here must match the kernel's
  // parameter list.
  k.args(KernelArg::PtrReadOnly(map0), KernelArg::PtrReadOnly(map1),
         KernelArg::PtrWriteOnly(mapOut), width0, height0, width1, height1);
  return runKernel(k, width0, height0, "Opencl Kernel Error : mapMerge error");
}

// Fills each destination pixel from the source position stored at the same x and y of the map. The
// caller allocates dst, and its size sets how many pixels are computed. Positions outside the
// source read its nearest edge.
bool ocl_mapImage(const cv::UMat& src, cv::UMat& dst, const cv::UMat& map) {
  // The map is compared side by side instead of by pixel count because the kernel steps through it
  // with the map's own width. A larger map is fine: only its top left part of the destination's
  // size is read.
  if (!isPackedImage(src, CV_8UC3) || !isPackedImage(dst, CV_8UC3) ||
      !isPackedImage(map, CV_32FC2) || map.cols < dst.cols || map.rows < dst.rows) {
    LLOG(ERROR) << "ocl_mapImage: needs continuous CV_8UC3 source and destination and a "
                   "continuous CV_32FC2 map at least the destination's size";
    return false;
  }
  cv::ocl::Kernel k;
  if (!buildKernel(k, "mapImage2", opencl_kernel::strKernel_mapBlend)) return false;
  k.args(KernelArg::PtrReadOnly(src), KernelArg::PtrWriteOnly(dst), KernelArg::PtrReadOnly(map),
         src.cols, src.rows, dst.cols, dst.rows, map.cols, map.rows);
  return runKernel(k, dst.cols, dst.rows, "Opencl Kernel Error : mapImage2  run error");
}

// Builds plane `index` of the lens map stack. For each output pixel it takes the strip position,
// moves it by the flow times (1 - alpha), and reads the fisheye position there. With alpha 0.25,
// strip x 100 and flow x 8, the lookup is at 100 + 8 * 0.75 = 106. Pixels whose alpha is not
// strictly between 0 and 1 are not written and keep what lineSphereMap held before the call.
bool ocl_getLineSphereMap(const cv::UMat& fisheye2LineMap, const cv::UMat& flow,
                          const cv::UMat& sphereAlpha, const cv::UMat& line2SphereMap,
                          cv::UMat& lineSphereMap, int lineWidth, int lineHeight, int outWidth,
                          int outHeight, int index) {
  // Computed ahead of the sign checks. With a side below 1 the values may be meaningless, but the
  // condition below returns before it reads them.
  const size_t strip = area(lineWidth, lineHeight), grid = area(outWidth, outHeight);
  // The two stacks must reach through the plane being used: for an 8x4 grid and index 2 that is 32
  // * 3 = 96 entries, with the plane starting at entry 64. Testing index < 0 first keeps index + 1
  // positive where it is multiplied.
  if (lineWidth < 1 || lineHeight < 1 || outWidth < 1 || outHeight < 1 || index < 0 ||
      !holds(fisheye2LineMap, CV_32FC2, strip) || !holds(flow, CV_32FC2, strip) ||
      !holds(line2SphereMap, CV_32FC2, grid) || !holds(sphereAlpha, CV_32FC1, grid * (index + 1)) ||
      !holds(lineSphereMap, CV_32FC2, grid * (index + 1))) {
    LLOG(ERROR) << "ocl_getLineSphereMap: buffers too small or not continuous for a " << lineWidth
                << "x" << lineHeight << " strip and plane " << index << " of " << outWidth << "x"
                << outHeight << " stacks";
    return false;
  }
  cv::ocl::Kernel k;
  if (!buildKernel(k, "getLineSphereMap", opencl_kernel::strKernel_mapBlend)) return false;
  k.args(KernelArg::PtrReadOnly(fisheye2LineMap), KernelArg::PtrReadOnly(flow),
         KernelArg::PtrReadOnly(sphereAlpha), KernelArg::PtrReadOnly(line2SphereMap),
         KernelArg::PtrWriteOnly(lineSphereMap), lineWidth, lineHeight, outWidth, outHeight, index);
  return runKernel(k, outWidth, outHeight, "Opencl Kernel Error : getLineSphereMap run error");
}

// Blends the lenses into one output image. Each output pixel is scaled to a map position,
// optionally turned by the rotation, and becomes the mean of the lens colours weighted by the left
// and right alphas. Returns 0 on success and -1 on failure, unlike the bool functions around it,
// so the result must not be tested as a truth value.
int ocl_alphaBlend(const std::vector<cv::UMat>& images, cv::UMat& output,
                   const cv::UMat& leftSphereMap, const cv::UMat& rightSphereMap,
                   const cv::UMat& leftSphereAlpha, const cv::UMat& rightSphereAlpha,
                   const cv::UMat& sphereMap, const cv::UMat& rotation, int mapWidth, int mapHeight,
                   int outWidth, int outHeight, int circleNum, int offset) {
  const char* who = "ocl_alphaBlend";
  // The kernel has six image parameters and all of them are bound, so a rig with fewer lenses
  // still has to pass six images. circleNum alone decides how many are blended.
  if (images.size() < 6) {
    LLOG(ERROR) << who << ": " << images.size() << " images, six are bound";
    return -1;
  }
  // Only the first image's size goes to the kernel, which uses it as width and row stride for all
  // six. An image of another size would be read at wrong positions.
  for (const cv::UMat& image : images) {
    if (!isPackedImage(image, CV_8UC3) || image.size() != images[0].size()) {
      LLOG(ERROR) << who << ": the images must be continuous CV_8UC3 images of one size";
      return -1;
    }
  }
  if (circleNum < 1 || mapWidth < 1 || mapHeight < 1 || outWidth < 1 || outHeight < 1 ||
      offset < 0) {
    LLOG(ERROR) << who << ": lens count " << circleNum << ", map " << mapWidth << "x" << mapHeight
                << ", output " << outWidth << "x" << outHeight << ", offset " << offset;
    return -1;
  }
  // One plane per lens, one after the other: four lenses with 1000x500 maps need 2000000 entries.
  // circleNum is known to be positive here, so its conversion to size_t keeps its value.
  const size_t stack = area(mapWidth, mapHeight) * circleNum;
  // The sphere map is required even when no rotation is given, although the kernel reads it only
  // for a 3 x 3 rotation. It is a single plane shared by the lenses.
  if (!holds(leftSphereMap, CV_32FC2, stack) || !holds(rightSphereMap, CV_32FC2, stack) ||
      !holds(leftSphereAlpha, CV_32FC1, stack) || !holds(rightSphereAlpha, CV_32FC1, stack) ||
      !holds(sphereMap, CV_32FC3, area(mapWidth, mapHeight))) {
    LLOG(ERROR) << who << ": the map and weight stacks must be continuous and hold " << circleNum
                << " planes of " << mapWidth << "x" << mapHeight;
    return -1;
  }
  // Any other shape, an empty matrix included, means no turn and is not an error. A 3 x 3 matrix
  // of doubles is refused below, because the kernel reads the buffer as floats.
  const bool rotate = rotation.rows == 3 && rotation.cols == 3;
  if (rotate && !isPackedImage(rotation, CV_32FC1)) {
    LLOG(ERROR) << who << ": the rotation is not a continuous CV_32F matrix";
    return -1;
  }
  // The lower eye of a stacked stereo output starts at row outHeight.
  const int firstRow = offset != 0 ? outHeight : 0;
  // The width must equal outWidth because the kernel uses it as the row stride. The pixel count
  // covers what the kernel writes, and the row count covers the border copies at the end, which
  // start from firstRow. For a 2000x1000 eye at offset 2000000, that means 4000000 pixels and 2000
  // rows.
  if (!output.empty()) {
    if (!isPackedImage(output, CV_8UC3) || output.cols != outWidth ||
        output.total() < static_cast<size_t>(offset) + area(outWidth, outHeight) ||
        output.rows < firstRow + outHeight) {
      LLOG(ERROR) << who << ": the output is not a continuous CV_8UC3 image of width " << outWidth
                  << " with room for " << outHeight << " rows at offset " << offset;
      return -1;
    }
  } else if (offset != 0) {
    // The create call further down makes just outHeight rows. A stacked stereo output therefore
    // has to be allocated by the caller before the first eye is blended.
    LLOG(ERROR) << who << ": an empty output has no room at offset " << offset;
    return -1;
  }

  cv::ocl::Kernel k;
  if (!buildKernel(k, "alphaBlend2", opencl_kernel::strKernel_mapBlend)) return -1;
  // A rotation that is not 3 x 3 is not read; bind a buffer all the same.
  const cv::UMat noRotation = rotate ? cv::UMat() : cv::UMat::zeros(3, 3, CV_32F);
  const cv::UMat& rot = rotate ? rotation : noRotation;
  // Done after the kernel is built, so a failed build leaves an empty output empty. The fill with
  // black matters because the kernel skips pixels whose total weight is 0; in an output supplied
  // by the caller those pixels keep their old colour.
  if (output.empty()) {
    output.create(outHeight, outWidth, CV_8UC3);
    output.setTo(cv::Scalar::all(0));
  }
  // The rotation's size is taken from `rotation`, not from `rot`. The kernel turns positions when
  // it sees 3 by 3, so passing the size of the zero matrix would switch the turn on and send all
  // pixels to one map position.
  k.args(KernelArg::PtrReadOnly(images[0]), KernelArg::PtrReadOnly(images[1]),
         KernelArg::PtrReadOnly(images[2]), KernelArg::PtrReadOnly(images[3]),
         KernelArg::PtrReadOnly(images[4]), KernelArg::PtrReadOnly(images[5]),
         KernelArg::PtrWriteOnly(output), KernelArg::PtrReadOnly(leftSphereMap),
         KernelArg::PtrReadOnly(rightSphereMap), KernelArg::PtrReadOnly(leftSphereAlpha),
         KernelArg::PtrReadOnly(rightSphereAlpha), KernelArg::PtrReadOnly(sphereMap),
         KernelArg::PtrReadOnly(rot), images[0].cols, images[0].rows, mapWidth, mapHeight, outWidth,
         outHeight, rotation.cols, rotation.rows, circleNum, offset);
  if (!runKernel(k, outWidth, outHeight, "Opencl Kernel Error : alphaBlend2 run  error")) {
    return -1;
  }
  // The first and last row of this eye are replaced by their inner neighbours. For a lower eye of
  // 1000 rows, row 1001 goes to 1000 and row 1998 to 1999. With two rows, both end up holding the
  // second one; a single row has no neighbour and stays as blended.
  if (outHeight >= 2) {
    output.row(firstRow + 1).copyTo(output.row(firstRow));
    output.row(firstRow + outHeight - 2).copyTo(output.row(firstRow + outHeight - 1));
  }
  return 0;
}

// Merges one lens's weights, resampled to the output size, into two running maps. An entry stores
// lens index plus weight, and a new lens takes it over when its weight beats the stored fraction:
// with 2.3 stored, lens 4 at weight 0.6 wins and writes 4.6. The kernel reads the outputs before
// writing, so the caller must initialise them and keep them between the calls for the different
// lenses.
bool ocl_getSphereAlpha(const cv::UMat& leftIn, const cv::UMat& rightIn, cv::UMat& leftOut,
                        cv::UMat& rightOut, int index) {
  // Outputs need two columns and rows because the kernel divides by outWidth - 1 and outHeight - 1
  // to map corner onto corner. From 100 to 200 columns, x = 199 reads 199 * 99 / 199 = 99, the
  // last input column.
  if (!isPackedImage(leftIn, CV_32FC1) || !isPackedImage(rightIn, CV_32FC1) ||
      !isPackedImage(leftOut, CV_32FC1) || !isPackedImage(rightOut, CV_32FC1) ||
      rightIn.size() != leftIn.size() || rightOut.size() != leftOut.size() || leftOut.cols < 2 ||
      leftOut.rows < 2) {
    LLOG(ERROR) << "ocl_getSphereAlpha: needs continuous CV_32FC1 inputs of one size and "
                   "outputs of one size, at least 2x2";
    return false;
  }
  cv::ocl::Kernel k;
  if (!buildKernel(k, "getSphereAlpha", opencl_kernel::strKernel_mapBlend)) return false;
  k.args(KernelArg::PtrReadOnly(leftIn), KernelArg::PtrReadOnly(rightIn),
         KernelArg::PtrReadWrite(leftOut), KernelArg::PtrReadWrite(rightOut), leftIn.cols,
         leftIn.rows, leftOut.cols, leftOut.rows, index);
  return runKernel(k, leftOut.cols, leftOut.rows, "Opencl Kernel Error :getSphereAlpha run error");
}

// Lists the sizes to pass through, each 0.8 of the one before and cut to whole pixels, ending with
// the exact target. From 1000x500 to 500x250 it gives 800x400, 640x320, 512x256 and 500x250.
// Targets must not be negative: the sizes settle at 0 and the loop would not end.
std::vector<std::pair<int, int>> resizeSteps(int srcWidth, int srcHeight, int targetWidth,
                                             int targetHeight) {
  std::vector<std::pair<int, int>> steps;
  int w = static_cast<int>(srcWidth * 0.8f), h = static_cast<int>(srcHeight * 0.8f);
  while (w > targetWidth || h > targetHeight) {
    steps.emplace_back(w, h);
    w = static_cast<int>(w * 0.8f);
    h = static_cast<int>(h * 0.8f);
  }
  // Added unconditionally, so the list has at least one entry and the last resize gives the
  // requested size. Enlarging, or shrinking to no less than 0.8 of both sides, takes this single
  // step.
  steps.emplace_back(targetWidth, targetHeight);
  return steps;
}

// Resizes through the sizes of resizeSteps on a private copy, so src is not modified. srcWidth and
// srcHeight only shape the list of steps; the pixels come from the whole of src. On success dst is
// pointed at a new buffer, so other headers that shared its old one do not see the result. On bad
// input dst is untouched.
bool opencl_resize(const cv::UMat& src, cv::UMat& dst, int srcWidth, int srcHeight, int targetWidth,
                   int targetHeight) {
  if (src.empty() || srcWidth < 1 || srcHeight < 1 || targetWidth < 1 || targetHeight < 1) {
    LLOG(ERROR) << "opencl_resize: cannot resize a " << src.cols << "x" << src.rows
                << " image from " << srcWidth << "x" << srcHeight << " to " << targetWidth << "x"
                << targetHeight;
    return false;
  }
  cv::UMat work;
  src.copyTo(work);
  cv::UMat out;
  for (const auto& [w, h] : resizeSteps(srcWidth, srcHeight, targetWidth, targetHeight)) {
    // A linear sample mixes only neighbouring pixels, so one large reduction would pass over much
    // of the source. Steps of about 0.8 let the skipped detail be averaged in gradually.
    cv::resize(work, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    work = out;
    // After the assignment above, both headers share one buffer. Dropping this one makes the next
    // resize allocate its own, instead of possibly writing into the image it reads.
    out = cv::UMat();
  }
  dst = work;
  return true;
}

}  // namespace vlq::opencl_vlq
