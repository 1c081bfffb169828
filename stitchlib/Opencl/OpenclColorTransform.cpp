/*
 * Converts YUV 4:2:0 planes to packed BGR images and back on the OpenCL device, and changes luma
 * brightness. Each entry point first tests the platform, then the planes and sizes, and only then
 * touches an output. Device handles go straight to the matching ocl_ runner with the caller's
 * pitch. Host planes are first copied to tightly packed device images, so the runner gets the
 * plane width as its pitch. Encoders and the brightness change then copy the result back to the
 * host, while decoders leave it in the BGR UMat. The runners do no checks of their own.
 */
#include "Opencl/OpenclColorTransform.h"

#include "Opencl/OpenclKernel.h"
#include "llog.h"

namespace vlq::opencl_vlq {

namespace {

using cv::ocl::KernelArg;

// False makes an entry point return 0 before it looks at its plane pointers, so null planes are
// accepted for such platforms.
bool convertsPlanes(PLATFORM platform) {
  return platform == PLATFORM_HOST || platform == PLATFORM_DEVICE;
}

// A decoder's output: created zero-filled when empty, otherwise it must
// already be the packed image the kernel writes.
bool prepareBgrOutput(cv::UMat& bgr, int width, int height, const char* who) {
  if (width < 1 || height < 1) {
    LLOG(ERROR) << who << ": image size " << width << "x" << height;
    return false;
  }
  // An existing image is never reallocated to fit. A wrong size or type is refused below, so other
  // users of the same buffer keep a valid image.
  if (bgr.empty()) {
    bgr.create(height, width, CV_8UC3);
    bgr.setTo(cv::Scalar::all(0));
    return true;
  }
  if (!isPackedImage(bgr, CV_8UC3) || bgr.cols != width || bgr.rows != height) {
    LLOG(ERROR) << who << ": the BGR image is not a continuous " << width << "x" << height
                << " CV_8UC3 image";
    return false;
  }
  return true;
}

// Unlike an output, an empty image is refused here: isPackedImage is false for it.
bool checkBgrInput(const cv::UMat& bgr, int width, int height, const char* who) {
  if (width < 1 || height < 1 || !isPackedImage(bgr, CV_8UC3) || bgr.cols != width ||
      bgr.rows != height) {
    LLOG(ERROR) << who << ": the BGR image is not a continuous " << width << "x" << height
                << " CV_8UC3 image";
    return false;
  }
  return true;
}

// NV12 reads U and V as a pair at the even column: width and pitch are even.
bool checkNv12(const void* y, const void* uv, int width, int widthStep, int height,
               const char* who) {
  if (!y || !uv || width < 2 || height < 1 || width % 2 != 0 || widthStep < width ||
      widthStep % 2 != 0) {
    LLOG(ERROR) << who << ": unusable NV12 planes (width " << width << ", pitch " << widthStep
                << ", height " << height << ")";
    return false;
  }
  return true;
}

// Odd sizes are allowed: a width of 5 needs chroma pitches of at least (5 + 1) / 2 = 3. The null
// test on pitches stands before the reads of its entries and relies on short-circuit evaluation.
bool checkI420(const void* y, const void* u, const void* v, int width, const int* pitches,
               int height, const char* who) {
  const int half = (width + 1) / 2;
  if (!y || !u || !v || !pitches || width < 1 || height < 1 || pitches[0] < width ||
      pitches[1] < half || pitches[2] < half) {
    LLOG(ERROR) << who << ": unusable I420 planes (width " << width << ", height " << height << ")";
    return false;
  }
  return true;
}

// Host plane -> new continuous device image of rows x cols bytes.
cv::UMat upload(const unsigned char* plane, int rows, int cols, int step) {
  cv::UMat device;
  // The Mat only wraps the caller's memory, and the const_cast serves its constructor, since
  // copyTo just reads. The copy drops the row padding: a 1920-byte row with pitch 2048 takes 1920
  // bytes on the device.
  cv::Mat(rows, cols, CV_8UC1, const_cast<unsigned char*>(plane), step).copyTo(device);
  return device;
}

// The host Mat already has the device image's size and type, so copyTo fills the caller's memory
// instead of allocating. It writes device.cols bytes per row, and the padding up to step keeps its
// content.
void download(const cv::UMat& device, unsigned char* plane, int step) {
  cv::Mat host(device.rows, device.cols, CV_8UC1, plane, step);
  device.copyTo(host);
}

// The handle stays owned by the UMat, which must live until the kernel has finished. Callers
// therefore keep their images in named locals.
void* readHandle(const cv::UMat& m) { return m.handle(cv::ACCESS_READ); }
// Write access marks any host copy of the UMat as outdated, so that download reads what the kernel
// wrote.
void* writeHandle(const cv::UMat& m) { return m.handle(cv::ACCESS_RW); }

}  // namespace

// The work size comes from bgr, which must therefore already be created at the target size.
// PtrWriteOnly passes the buffer without step or offset, hence the packed image that the entry
// point demands. One pitch serves both planes.
int ocl_YUV420spToBGR(void* y, void* uv, cv::UMat& bgr, int pitch) {
  cv::ocl::Kernel k;
  if (!buildKernel(k, "YUV420sp2BGR", opencl_kernel::strKernel_YUV420sp)) return -1;
  (void)setArgs(k, KernelArg::PtrWriteOnly(bgr), Handle{y}, Handle{uv}, bgr.cols, bgr.rows, pitch);
  return runKernel(k, bgr.cols, bgr.rows, "Opencl Kernel Error :YUV420sp2BGR run error") ? 0 : -1;
}

int ocl_BGRToYUV420sp(const cv::UMat& bgr, void* y, void* uv, int pitch) {
  cv::ocl::Kernel k;
  if (!buildKernel(k, "BGR2YUV420sp", opencl_kernel::strKernel_YUV420sp)) return -1;
  (void)setArgs(k, KernelArg::PtrReadOnly(bgr), Handle{y}, Handle{uv}, bgr.cols, bgr.rows, pitch);
  return runKernel(k, bgr.cols, bgr.rows, "Opencl Kernel Error :BGR2YUV420sp run error") ? 0 : -1;
}

// Reads pitches[0..2] unconditionally, so the caller must have tested the array. The pitches must
// describe the buffers behind the handles, which for uploaded planes are not the host pitches.
int ocl_YUV420PToBGR(void* y, void* u, void* v, cv::UMat& bgr, const int* pitches) {
  cv::ocl::Kernel k;
  if (!buildKernel(k, "YUV420PToBGR", opencl_kernel::strKernel_YUV420P)) return -1;
  (void)setArgs(k, KernelArg::PtrWriteOnly(bgr), Handle{y}, Handle{u}, Handle{v}, bgr.cols,
                bgr.rows, pitches[0], pitches[1], pitches[2]);
  return runKernel(k, bgr.cols, bgr.rows, "Opencl Kernel Error :YUV420PToBGR run error") ? 0 : -1;
}

int ocl_BGRToYUV420P(const cv::UMat& bgr, void* y, void* u, void* v, const int* pitches) {
  cv::ocl::Kernel k;
  if (!buildKernel(k, "BGRToYUV420P", opencl_kernel::strKernel_YUV420P)) return -1;
  (void)setArgs(k, KernelArg::PtrReadOnly(bgr), Handle{y}, Handle{u}, Handle{v}, bgr.cols, bgr.rows,
                pitches[0], pitches[1], pitches[2]);
  return runKernel(k, bgr.cols, bgr.rows, "Opencl Kernel Error :BGRToYUV420P run error") ? 0 : -1;
}

// The plane is both input and output. Width and pitch are separate arguments, in that order,
// because only width pixels per row are work items.
int ocl_AdjustBrightness(void* y, int width, int pitch, int height, float alpha, int beta) {
  cv::ocl::Kernel k;
  if (!buildKernel(k, "adjustBrightness", opencl_kernel::strKernel_adjust)) return -1;
  (void)setArgs(k, Handle{y}, width, pitch, height, alpha, beta);
  return runKernel(k, width, height, "Opencl Kernel Error :adjustBrightness run error") ? 0 : -1;
}

int openclYUV420spToBGR(const unsigned char* y, const unsigned char* uv, cv::UMat& bgr, int width,
                        int widthStep, int height, PLATFORM platform) {
  const char* who = "openclYUV420spToBGR";
  if (!convertsPlanes(platform)) {
    // The tests before the call leave only the creating branch reachable, so the result can be
    // dropped. An existing image of whatever size stays as it is.
    if (bgr.empty() && width > 0 && height > 0) prepareBgrOutput(bgr, width, height, who);
    return 0;
  }
  // The planes are checked before the output is prepared, so that a refusal does not leave a newly
  // created image in an empty bgr.
  if (!checkNv12(y, uv, width, widthStep, height, who)) return -1;
  if (!prepareBgrOutput(bgr, width, height, who)) return -1;
  if (platform == PLATFORM_DEVICE) {
    // On this path the pointers are cl_mem handles that were cast to byte pointers. They are only
    // passed on and must not be dereferenced or offset here.
    return ocl_YUV420spToBGR(const_cast<unsigned char*>(y), const_cast<unsigned char*>(uv), bgr,
                             widthStep);
  }
  const cv::UMat dy = upload(y, height, width, widthStep);
  // A UV row holds width / 2 pairs, thus width bytes. The row count rounds up: 5 luma rows need 3
  // UV rows.
  const cv::UMat duv = upload(uv, (height + 1) / 2, width, widthStep);
  // The last argument is width, not widthStep, because upload removed the padding.
  return ocl_YUV420spToBGR(readHandle(dy), readHandle(duv), bgr, width);
}

int openclBGRToYUV420sp(const cv::UMat& bgr, unsigned char* y, unsigned char* uv, int width,
                        int widthStep, int height, PLATFORM platform) {
  const char* who = "openclBGRToYUV420sp";
  if (!convertsPlanes(platform)) return 0;
  if (!checkNv12(y, uv, width, widthStep, height, who)) return -1;
  if (!checkBgrInput(bgr, width, height, who)) return -1;
  if (platform == PLATFORM_DEVICE) return ocl_BGRToYUV420sp(bgr, y, uv, widthStep);
  // The target planes are uploaded although they are about to be overwritten. This allocates the
  // device buffers, and a byte that the kernel does not write comes back with its old value.
  cv::UMat dy = upload(y, height, width, widthStep);
  cv::UMat duv = upload(uv, (height + 1) / 2, width, widthStep);
  // Returning before the downloads keeps the host planes unchanged when the kernel fails.
  if (ocl_BGRToYUV420sp(bgr, writeHandle(dy), writeHandle(duv), width) != 0) return -1;
  download(dy, y, widthStep);
  download(duv, uv, widthStep);
  return 0;
}

int openclYUV420PToBGR(const unsigned char* y, const unsigned char* u, const unsigned char* v,
                       cv::UMat& bgr, int width, const int* pitches, int height,
                       PLATFORM platform) {
  const char* who = "openclYUV420PToBGR";
  if (!convertsPlanes(platform)) {
    if (bgr.empty() && width > 0 && height > 0) prepareBgrOutput(bgr, width, height, who);
    return 0;
  }
  if (!checkI420(y, u, v, width, pitches, height, who)) return -1;
  if (!prepareBgrOutput(bgr, width, height, who)) return -1;
  if (platform == PLATFORM_DEVICE) {
    return ocl_YUV420PToBGR(const_cast<unsigned char*>(y), const_cast<unsigned char*>(u),
                            const_cast<unsigned char*>(v), bgr, pitches);
  }
  // Chroma sizes round up so that an odd last column or row keeps its sample: 5 x 3 luma has 3 x 2
  // chroma.
  const int hw = (width + 1) / 2, hh = (height + 1) / 2;
  const cv::UMat dy = upload(y, height, width, pitches[0]);
  const cv::UMat du = upload(u, hh, hw, pitches[1]);
  const cv::UMat dv = upload(v, hh, hw, pitches[2]);
  // Pitches of the uploaded copies, in Y, U, V order. The caller's pitches describe only the host
  // planes.
  const int packed[3] = {width, hw, hw};
  return ocl_YUV420PToBGR(readHandle(dy), readHandle(du), readHandle(dv), bgr, packed);
}

int openclBGRToYUV420P(const cv::UMat& bgr, unsigned char* y, unsigned char* u, unsigned char* v,
                       int width, const int* pitches, int height, PLATFORM platform) {
  const char* who = "openclBGRToYUV420P";
  if (!convertsPlanes(platform)) return 0;
  if (!checkI420(y, u, v, width, pitches, height, who)) return -1;
  if (!checkBgrInput(bgr, width, height, who)) return -1;
  if (platform == PLATFORM_DEVICE) return ocl_BGRToYUV420P(bgr, y, u, v, pitches);
  const int hw = (width + 1) / 2, hh = (height + 1) / 2;
  cv::UMat dy = upload(y, height, width, pitches[0]);
  cv::UMat du = upload(u, hh, hw, pitches[1]);
  cv::UMat dv = upload(v, hh, hw, pitches[2]);
  const int packed[3] = {width, hw, hw};
  // All three planes are downloaded only after the kernel has succeeded, so a failure does not
  // leave a mix of old and new planes.
  if (ocl_BGRToYUV420P(bgr, writeHandle(dy), writeHandle(du), writeHandle(dv), packed) != 0) {
    return -1;
  }
  download(dy, y, pitches[0]);
  download(du, u, pitches[1]);
  download(dv, v, pitches[2]);
  return 0;
}

// Works in place on one plane and, unlike the NV12 calls, takes odd widths and pitches. With alpha
// 1.5 and beta -10 a luma byte of 100 becomes 140.
int openclAdjustBrightness(unsigned char* y, int width, int widthStep, int height, float alpha,
                           int beta, PLATFORM platform) {
  if (!convertsPlanes(platform)) return 0;
  if (!y || width < 1 || height < 1 || widthStep < width) {
    LLOG(ERROR) << "openclAdjustBrightness: unusable plane (width " << width << ", pitch "
                << widthStep << ", height " << height << ")";
    return -1;
  }
  if (platform == PLATFORM_DEVICE) {
    return ocl_AdjustBrightness(y, width, widthStep, height, alpha, beta);
  }
  cv::UMat dy = upload(y, height, width, widthStep);
  // Width appears twice: as the row length and as the pitch of the packed copy.
  if (ocl_AdjustBrightness(writeHandle(dy), width, width, height, alpha, beta) != 0) return -1;
  download(dy, y, widthStep);
  return 0;
}

}  // namespace vlq::opencl_vlq
