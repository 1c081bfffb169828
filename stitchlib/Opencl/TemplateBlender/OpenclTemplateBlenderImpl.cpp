/*
 * Blends six lens images into one panorama on the OpenCL device. init takes the lens offset,
 * checks the sizes and fills three device images that later calls share: the direction map, and
 * the lookup maps and weights, both stacked lens under lens. setAlpha may then overwrite bands of
 * the weight stack, and blendImage hands the stacks, the images and the rotation to one kernel.
 * Both refuse to work until ready is set, which needs every device step of init to succeed.
 */
#include "Opencl/TemplateBlender/OpenclTemplateBlenderImpl.h"

#include <opencv2/imgproc.hpp>

#include "Opencl/OpenclBlendInputs.h"
#include "Opencl/OpenclKernel.h"
#include "Opencl/SeamlessBlender/BGRBlender/OpenclBlenderKernels.h"
#include "Transform.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr const char* kWho = "opencl template blender";
// The blend kernel binds six images.
constexpr int kLensCount = 6;
// Row bands of the host ramps of the weights.
constexpr int kRampThreads = 6;

// Both factors are widened before the product, which may exceed an int: 50000 x 50000 is
// 2500000000 pixels.
size_t area(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

// total() counts pixels, not bytes or channels, and a larger image than needed passes.
bool holds(const cv::UMat& m, int type, size_t pixels) {
  return opencl_vlq::isPackedImage(m, type) && m.total() >= pixels;
}

}  // namespace

OpenclTemplateBlenderImpl::OpenclTemplateBlenderImpl() {
  // The identity goes through a temporary Mat because copyTo needs a matrix, not the expression
  // eye returns.
  cv::Mat(cv::Mat::eye(3, 3, CV_32F)).copyTo(rotationMat);
}

OpenclTemplateBlenderImpl::~OpenclTemplateBlenderImpl() = default;

void OpenclTemplateBlenderImpl::setRotation(cv::InputArray rotation) {
  opencl_vlq::takeDeviceRotation(rotation, rotationMat, kWho);
}

bool OpenclTemplateBlenderImpl::init(const std::string& offsetString,
                                     const std::vector<int>& inWidths,
                                     const std::vector<int>& inHeights, int outW, int outH) {
  // Cleared first, so that a failed second init leaves the blender refusing work instead of
  // pairing the old stacks with the new sizes.
  ready = false;
  setOffset(offsetString);
  inWidth = inWidths;
  inHeight = inHeights;
  outWidth = outW;
  outHeight = outH;

  if (!opencl_vlq::checkSixLensInit(kWho, circleNum, offsetString, inWidth, inHeight,
                                     lensType.size())) {
    return false;
  }
  // The output needs two rows at least, since each pole row is copied from the row next to it.
  if (outWidth <= 0 || outHeight <= 1 || mapWidth <= 0 || mapHeight <= 1) {
    LLOG(ERROR) << kWho << ": unusable sizes: output " << outWidth << "x" << outHeight << ", map "
                << mapWidth << "x" << mapHeight;
    return false;
  }
  ready = getAlphaAndLineMap(panoType);
  if (!ready) LLOG(ERROR) << kWho << ": a device step of init failed";
  return ready;
}

// Lens i owns rows [i * H, (i + 1) * H) of both stacks: with H = 512, lens 2 has rows 1024 to
// 1535. New stacks are made on each call, so masks given earlier through setAlpha are gone after
// another init.
bool OpenclTemplateBlenderImpl::getAlphaAndLineMap(PANOTYPE type) {
  const int n = circleNum, W = mapWidth, H = mapHeight;
  alphaStack = cv::UMat::zeros(n * H, W, CV_32FC1);
  mapStack = cv::UMat::zeros(n * H, W, CV_32FC2);
  sphereDirMap = cv::UMat::zeros(H, W, CV_32FC3);
  // Comes before the lens loop because each lens step reads the direction map.
  if (!opencl_vlq::ocl_getSphereMap(sphereDirMap)) {
    LLOG(ERROR) << kWho << ": get Sphere map errror";
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (!lensStep(i, type)) {
      LLOG(ERROR) << kWho << ": maps of lens " << i << " failed";
      return false;
    }
  }
  return true;
}

bool OpenclTemplateBlenderImpl::lensStep(int i, PANOTYPE type) {
  using namespace opencl_vlq;
  const int n = circleNum, W = mapWidth, H = mapHeight;
  cv::UMat alpha = cv::UMat::zeros(H, W, CV_32FC1);
  cv::UMat map = cv::UMat::zeros(H, W, CV_32FC2);

  // The three calls work on the same r, starting from the identity. Their order matters, as
  // rotations about different axes do not commute.
  float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Transform::rotPitch(pitch[i] + 90.0f, r);
  Transform::rotYaw(yaw[i], r);
  Transform::rotRoll(roll[i], r);
  cv::UMat rotation;
  cv::Mat(3, 3, CV_32F, r).copyTo(rotation);

  // The three weight steps share the one alpha image, which starts at zero. The first step that
  // fails ends the chain, and nothing of this lens reaches the stacks.
  if (!ocl_getMap(map, cx[i], cy[i], radius[i], width[i], height[i], inWidth[i], inHeight[i], W, H,
                  static_cast<int>(lensType[i]), rotation, 0, 0, 0, 0, 0.0f, 0.0f, sphereDirMap) ||
      !ocl_getSphereAlpha0(alpha, i, sphereDirMap, type, blendAngle, n) ||
      !ocl_getLeftSphereAlpha(alpha, i, sphereDirMap, type, blendAngle, n, kRampThreads) ||
      !ocl_getRightSphereAlpha(alpha, i, sphereDirMap, type, blendAngle, n, kRampThreads)) {
    return false;
  }
  const cv::Range rows(i * H, (i + 1) * H);
  // These are headers onto the lens's rows of the stacks. The copies below match them in size and
  // type, so copyTo writes into the stack and does not allocate a new buffer.
  cv::UMat a = alphaStack.rowRange(rows), m = mapStack.rowRange(rows);
  alpha.copyTo(a);
  map.copyTo(m);
  return true;
}

// Checks the whole list before it writes the first band, so a refused call never leaves some
// lenses with new weights and others with old ones. With fewer masks than lenses, the remaining
// lenses keep their weights.
void OpenclTemplateBlenderImpl::setAlpha(cv::InputArray masks) {
  if (!ready) {
    LLOG(ERROR) << kWho << ": masks given before a successful init; weights unchanged";
    return;
  }
  const int kind = masks.kind();
  if (kind != cv::_InputArray::STD_VECTOR_MAT && kind != cv::_InputArray::STD_ARRAY_MAT &&
      kind != cv::_InputArray::STD_VECTOR_UMAT) {
    LLOG(ERROR) << kWho << ": the masks must be a vector of images; weights unchanged";
    return;
  }
  std::vector<cv::UMat> list;
  if (kind == cv::_InputArray::STD_VECTOR_UMAT) {
    masks.getUMatVector(list);
  } else {
    std::vector<cv::Mat> host;
    masks.getMatVector(host);
    list.resize(host.size());
    // Host masks are uploaded here, so the checks and the resize below deal with device images
    // only.
    for (size_t i = 0; i < host.size(); ++i) host[i].copyTo(list[i]);
  }
  if (static_cast<int>(list.size()) > circleNum) {
    LLOG(ERROR) << kWho << ": " << list.size() << " masks given for " << circleNum
                << " lenses; weights unchanged";
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || list[i].type() != CV_32FC1) {
      LLOG(ERROR) << kWho << ": mask " << i << " is not a single-channel float image (type "
                  << list[i].type() << ", " << list[i].cols << "x" << list[i].rows
                  << "); weights unchanged";
      return;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const int first = static_cast<int>(i) * mapHeight;
    cv::UMat band = alphaStack.rowRange(first, first + mapHeight);
    // band already has the requested size and the masks' type, so resize fills the rows of the
    // stack in place. A band of another size would be reallocated and the stack left as it was.
    cv::resize(list[i], band, cv::Size(mapWidth, mapHeight), 0, 0, cv::INTER_LINEAR);
  }
}

bool OpenclTemplateBlenderImpl::collectImages(cv::InputArray images,
                                              std::vector<cv::UMat>& lensImages) const {
  return opencl_vlq::collectDeviceImages(images, circleNum, inWidth, inHeight, kWho, lensImages);
}

bool OpenclTemplateBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  if (!ready) {
    LLOG(ERROR) << kWho << ": blend before a successful init";
    return false;
  }
  std::vector<cv::UMat> lensImages;
  if (!collectImages(images, lensImages)) return false;

  // An all-zero rectangle means the whole output. The filled-in rectangle stays in outROI for
  // later calls.
  if (outROI == cv::Rect(0, 0, 0, 0)) outROI = cv::Rect(0, 0, outWidth, outHeight);
  // The kernel writes whole rows from a pixel offset: an eye is the top or the
  // lower half of a stack, spanning the full width.
  if (outROI.x != 0 || outROI.width != outWidth || (outROI.y != 0 && outROI.y != outHeight)) {
    LLOG(ERROR) << kWho << ": output rectangle (" << outROI.x << ", " << outROI.y << ", "
                << outROI.width << ", " << outROI.height << ") is neither the top nor the lower "
                << "half of a " << outWidth << " wide stack";
    return false;
  }
  const bool hostOutput = output.kind() != cv::_InputArray::UMAT;
  cv::UMat hostCopy;
  // The present content goes to the device first because the kernel writes one eye only: when the
  // lower eye is blended, the upper one must survive the copy back.
  if (hostOutput && !output.empty()) output.getMat().copyTo(hostCopy);
  // For a device output this is the caller's own UMat, so an allocation below reaches the caller
  // too.
  cv::UMat& pano = hostOutput ? hostCopy : output.getUMatRef();
  // The new image has room for one eye. An empty output with a lower-half rectangle stays empty
  // and is refused by the size check in ocl_alphaBlend.
  if (pano.empty() && outROI.y == 0) pano = cv::UMat::zeros(outHeight, outWidth, CV_8UC3);

  // The last argument is the eye's first pixel: 0 for the top, and 3840 * 1920 = 7372800 for the
  // lower half of a 3840 wide stack with eyes of 1920 rows.
  if (ocl_alphaBlend(lensImages, pano, mapStack, alphaStack, sphereDirMap, rotationMat, mapWidth,
                     mapHeight, outWidth, outHeight, outROI.width * outROI.y) != 0) {
    return false;
  }
  // Reached only after a successful blend, so a failure leaves a host output untouched.
  if (hostOutput) pano.copyTo(output);
  return true;
}

// Checks each buffer before the launch, because the kernel receives bare pointers without row
// steps: a gap between rows or a short buffer would make it address the wrong memory.
int OpenclTemplateBlenderImpl::ocl_alphaBlend(const std::vector<cv::UMat>& images,
                                              cv::UMat& output, const cv::UMat& sphereMaps,
                                              const cv::UMat& sphereAlphas,
                                              const cv::UMat& sphereMap, const cv::UMat& rotation,
                                              int mapW, int mapH, int outW, int outH, int offset) {
  using namespace opencl_vlq;
  using cv::ocl::KernelArg;
  if (images.size() < static_cast<size_t>(kLensCount)) {
    LLOG(ERROR) << kWho << ": " << images.size() << " images, six are bound";
    return -1;
  }
  // Only the size of images[0] is passed to the kernel, so the other images must share it.
  for (const cv::UMat& image : images) {
    if (!isPackedImage(image, CV_8UC3) || image.size() != images[0].size()) {
      LLOG(ERROR) << kWho << ": the images must be continuous CV_8UC3 images of one size";
      return -1;
    }
  }
  const size_t stack = area(mapW, mapH) * circleNum;
  if (!holds(sphereMaps, CV_32FC2, stack) || !holds(sphereAlphas, CV_32FC1, stack) ||
      !holds(sphereMap, CV_32FC3, area(mapW, mapH))) {
    LLOG(ERROR) << kWho << ": the map and weight stacks must be continuous and hold " << circleNum
                << " planes of " << mapW << "x" << mapH;
    return -1;
  }
  const bool rotate = rotation.rows == 3 && rotation.cols == 3;
  if (rotate && !isPackedImage(rotation, CV_32FC1)) {
    LLOG(ERROR) << kWho << ": the rotation is not a continuous CV_32F matrix";
    return -1;
  }
  // The lower eye of a stacked stereo output starts at row outH.
  const int firstRow = offset != 0 ? outH : 0;
  if (!isPackedImage(output, CV_8UC3) || output.cols != outW ||
      output.rows < firstRow + outH) {
    LLOG(ERROR) << kWho << ": output " << output.cols << "x" << output.rows << " (type "
                << output.type() << ") is not a continuous 8-bit BGR image of width " << outW
                << " with room for " << outH << " rows from row " << firstRow;
    return -1;
  }

  cv::ocl::Kernel k;
  if (!buildKernel(k, "alphaBlend_template", opencl_kernel::templateBlendProgram())) return -1;
  // A rotation that is not 3 x 3 is not read; bind a buffer all the same.
  const cv::UMat noRotation = rotate ? cv::UMat() : cv::UMat::zeros(3, 3, CV_32F);
  const cv::UMat& rot = rotate ? rotation : noRotation;
  // The rows and columns passed are those of the given rotation, not of the zero buffer bound in
  // its place, so the kernel can tell the two cases apart.
  k.args(KernelArg::PtrReadOnly(images[0]), KernelArg::PtrReadOnly(images[1]),
         KernelArg::PtrReadOnly(images[2]), KernelArg::PtrReadOnly(images[3]),
         KernelArg::PtrReadOnly(images[4]), KernelArg::PtrReadOnly(images[5]),
         KernelArg::PtrWriteOnly(output), KernelArg::PtrReadOnly(sphereMaps),
         KernelArg::PtrReadOnly(sphereAlphas), KernelArg::PtrReadOnly(sphereMap),
         KernelArg::PtrReadOnly(rot), images[0].cols, images[0].rows, mapW, mapH, outW, outH,
         rotation.cols, rotation.rows, circleNum, offset);
  if (!runKernel(k, outW, outH, "Opencl Kernel Error :alphaBlend_template run error")) return -1;
  // The pole rows repeat their neighbours.
  output.row(firstRow + 1).copyTo(output.row(firstRow));
  // For a lower eye with outH = 1920, row 1921 goes to row 1920 and row 3838 to row 3839.
  output.row(firstRow + outH - 2).copyTo(output.row(firstRow + outH - 1));
  return 0;
}

}  // namespace vlq
