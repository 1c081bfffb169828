#pragma once
// YUV 4:2:0 planes <-> packed 8-bit BGR images on the OpenCL device (BT.601
// limited range), and a brightness change of a luma plane.
//
// NV12 ("YUV420sp"): Y plane of height rows and an interleaved UV plane of
// (height + 1) / 2 rows, both with the row pitch widthStep. I420 ("YUV420P"):
// Y, U and V planes, U and V of (height + 1) / 2 rows x (width + 1) / 2 bytes,
// each with its own pitch (pitches[0..2]). BGR images are continuous
// height x width CV_8UC3 UMats without an ROI.
//
// Entry points return 0, or -1 (with an ERROR) when their input cannot be
// used or the kernel fails; a refused call leaves every output untouched.

#include <opencv2/core.hpp>
#include <string>

namespace vlq {

// Where the plane pointers of a conversion point.
enum PLATFORM : int {
  PLATFORM_HOST = 0,    // host memory: uploaded, converted, written back
  PLATFORM_DEVICE = 3,  // cl_mem handles of the current OpenCL context
};

namespace opencl_kernel {
extern const std::string strKernel_YUV420sp;
extern const std::string strKernel_YUV420P;
extern const std::string strKernel_adjust;
}  // namespace opencl_kernel

namespace opencl_vlq {

// Any PLATFORM other than 0 and 3 converts nothing and returns 0; a missing
// BGR output is still created (zero-filled) by the two decoders.
int openclYUV420spToBGR(const unsigned char* y, const unsigned char* uv, cv::UMat& bgr, int width,
                        int widthStep, int height, PLATFORM platform);
int openclBGRToYUV420sp(const cv::UMat& bgr, unsigned char* y, unsigned char* uv, int width,
                        int widthStep, int height, PLATFORM platform);
int openclYUV420PToBGR(const unsigned char* y, const unsigned char* u, const unsigned char* v,
                       cv::UMat& bgr, int width, const int* pitches, int height, PLATFORM platform);
int openclBGRToYUV420P(const cv::UMat& bgr, unsigned char* y, unsigned char* u, unsigned char* v,
                       int width, const int* pitches, int height, PLATFORM platform);
// Each luma byte becomes saturate(Y * alpha + beta), fraction dropped.
int openclAdjustBrightness(unsigned char* y, int width, int widthStep, int height, float alpha,
                           int beta, PLATFORM platform);

// Kernel runners on device buffer handles: 0, or -1 when the kernel cannot
// be made or run.
int ocl_YUV420spToBGR(void* y, void* uv, cv::UMat& bgr, int pitch);
int ocl_BGRToYUV420sp(const cv::UMat& bgr, void* y, void* uv, int pitch);
int ocl_YUV420PToBGR(void* y, void* u, void* v, cv::UMat& bgr, const int* pitches);
int ocl_BGRToYUV420P(const cv::UMat& bgr, void* y, void* u, void* v, const int* pitches);
int ocl_AdjustBrightness(void* y, int width, int pitch, int height, float alpha, int beta);

}  // namespace opencl_vlq
}  // namespace vlq
