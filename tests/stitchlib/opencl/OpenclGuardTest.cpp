// The suites are only worth something when kernels really run: this fails,
// never skips, when no OpenCL device is there.

#include <gtest/gtest.h>

#include <opencv2/core/ocl.hpp>

#include "Opencl/OpenclKernel.h"
#include "OpenclTestSupport.h"
#include "SeamlessBlender/SeamlessBlender.h"

namespace vlq {
namespace {

const std::string kSquares = R"CLC(
__kernel void squares(__global int* out, int width, int height) {
  int x = get_global_id(0);
  int y = get_global_id(1);
  if (x >= width || y >= height) return;
  out[y * width + x] = x * x + y;
}
)CLC";

TEST(OpenclGuard, ADeviceRunsKernels) {
  ASSERT_TRUE(cv::ocl::haveOpenCL()) << "no OpenCL runtime";
  ASSERT_TRUE(cv::ocl::useOpenCL()) << "OpenCV does not use OpenCL (OPENCV_OPENCL_DEVICE unset?)";
  testing::internal::CaptureStdout();
  const bool probe = SeamlessBlender::isOpenclAvailable();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(probe) << "the OpenCL probe answers false";

  cv::ocl::Kernel k;
  ASSERT_TRUE(opencl_vlq::buildKernel(k, "squares", kSquares));
  // 19 x 5 is not a multiple of the 16 x 16 groups: the surplus items must not write.
  cv::UMat out = cv::UMat::zeros(5, 19, CV_32SC1);
  k.args(cv::ocl::KernelArg::PtrWriteOnly(out), out.cols, out.rows);
  ASSERT_TRUE(opencl_vlq::runKernel(k, out.cols, out.rows, "squares failed"));
  const cv::Mat got = test::down(out);
  for (int y = 0; y < got.rows; ++y) {
    for (int x = 0; x < got.cols; ++x) ASSERT_EQ(got.at<int>(y, x), x * x + y) << x << "," << y;
  }
}

TEST(OpenclGuard, AProgramThatDoesNotCompileIsReportedByName) {
  cv::ocl::Kernel k;
  bool made = true;
  const std::string log = test::capturedLog([&] {
    made =
        opencl_vlq::buildKernel(k, "broken", "__kernel void broken(__global int* p) { p[0] = ; }");
  });
  EXPECT_FALSE(made);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("Opencl Kernel Error :broken create error"), std::string::npos) << log;
  // The compiler's message is in our log; nothing else is printed.
  EXPECT_NE(log.find("expected expression"), std::string::npos) << log;
  EXPECT_EQ(log.find("OpenCL program build log"), std::string::npos) << log;
}

TEST(OpenclGuard, AFailedRunIsReported) {
  cv::ocl::Kernel k;
  ASSERT_TRUE(opencl_vlq::buildKernel(k, "squares", kSquares));
  // No arguments set: the launch is refused by the runtime.
  bool ran = true;
  const std::string log = test::capturedLog(
      [&] { ran = opencl_vlq::runKernel(k, 8, 8, "Opencl Kernel Error :squares run error"); });
  EXPECT_FALSE(ran);
  EXPECT_NE(log.find("Opencl Kernel Error :squares run error"), std::string::npos) << log;
}

}  // namespace
}  // namespace vlq
