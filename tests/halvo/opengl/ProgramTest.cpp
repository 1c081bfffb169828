// The program with flow off and the "cpu" blender renders with OpenGL. The
// suite runs under xvfb-run, so the program finds the display it inherits.

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "GlBlenderSupport.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::ScratchDir;

// The job as the program reads it from disk. Changing a field has no effect on a file already
// written, so a test that alters the job must write job.xml again before it runs the program.
struct StillJob {
  std::vector<std::string> files;
  std::string dst;
  std::string offset = gl_test::rigOffset();
  std::string blender = "cpu";

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    // The lens count follows the number of files, so shortening the list changes both together.
    // Paths and offset are inserted without escaping and must not contain characters special to
    // XML.
    out += "<input type=\"image\" lensCount=\"" + std::to_string(files.size()) + "\"><imageGroup>";
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += "</imageGroup></input>";
    out += "<preference><blender type=\"" + blender + "\"/></preference>";
    out += "<blend mode=\"pano\" useOpticalFlow=\"false\"><offset><pano>" + offset +
           "</pano></offset></blend>";
    out += "<output width=\"1024\" height=\"512\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

class OpenGLProgram : public testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so a test may change its job freely. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      // PNG is lossless, so the program decodes the very pixels that the library blends for
      // comparison.
      job.files.push_back(dir.file("lens_" + std::to_string(i) + ".png"));
      ASSERT_TRUE(cv::imwrite(job.files.back(), gl_test::testFisheyes()[i]));
    }
    // Must be set before the XML is built, because the path is copied into it.
    job.dst = dir.file("pano.jpg");
    halvo_test::writeFile(dir.file("job.xml"), job.xml());
  }

  // The caller's arguments come before the job's. With "env" as the program they can carry
  // settings and then the real binary: env -u DISPLAY, the stitcher, and after it -w stitch -x
  // job.xml -l job.log.
  halvo_test::ProcessResult run(const std::string& program, std::vector<std::string> args) {
    for (const std::string& arg : {std::string("-w"), std::string("stitch"), std::string("-x"),
                                   dir.file("job.xml"), std::string("-l"), dir.file("job.log")}) {
      args.push_back(arg);
    }
    return halvo_test::runProcess(program, args, dir.file("job.out"));
  }

  ScratchDir dir{"opengl-program"};
  StillJob job;
};

// The same panorama as the library renders: the job went through OpenGL.
void expectTheOpenGLPanorama(const std::string& dst) {
  const cv::Mat written = cv::imread(dst);
  // A file that is missing or unreadable gives an empty image, so this check also covers a job
  // that wrote nothing.
  ASSERT_EQ(written.size(), cv::Size(1024, 512));
  // Rendered once per process: every job here stitches the same photos.
  static const cv::Mat library = gl_test::blendOnce(gl_test::jobParam(), gl_test::testFisheyes());
  ASSERT_FALSE(library.empty());
  cv::Mat difference;
  cv::absdiff(written, library, difference);
  const cv::Scalar mean = cv::mean(difference);
  // The panorama was saved as JPEG, which is lossy, so the mean difference may reach 1.5 levels
  // where the in-process tests ask for identical pixels.
  EXPECT_LE((mean[0] + mean[1] + mean[2]) / 3, 1.5);
}

// Four lenses with flow off: refused before any work, not a panorama with a
// black third.
TEST_F(OpenGLProgram, AFourLensRigIsRefusedAndWritesNothing) {
  job.files.resize(4);
  // Offset and file list both describe four lenses, so the job is consistent in itself and only
  // the size of the ring can be the reason for refusing it.
  job.offset = halvo_test::ringOffset(4, gl_test::kFisheye, gl_test::kFisheye, 195.0f, 12);
  halvo_test::writeFile(dir.file("job.xml"), job.xml());
  const auto result = run(halvo_test::stitcherBinary(), {});
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  EXPECT_TRUE(anyContains(logTexts(result.output, "ERROR"), "this blender serves exactly 6"))
      << result.output;
  EXPECT_FALSE(std::filesystem::exists(job.dst));
}

TEST_F(OpenGLProgram, FlowOffWithTheCpuBlenderWritesTheOpenGLPanorama) {
  const auto result = run(halvo_test::stitcherBinary(), {});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectTheOpenGLPanorama(job.dst);
}

// With an OpenCL device present, a job that asks for the CPU (or CUDA)
// blender with flow off still renders with OpenGL, not OpenCL.
TEST_F(OpenGLProgram, FlowOffWithOpenclPresentStillTakesOpenGLForCpuAndCuda) {
  const std::string build = std::string(HALVO_FIXTURES_DIR) + "/..";
  for (const char* blender : {"cpu", "cuda"}) {
    SCOPED_TRACE(blender);
    job.blender = blender;
    // One output name per blender, so the second round cannot pass by reading the panorama of the
    // first.
    job.dst = dir.file(std::string("pano-") + blender + ".jpg");
    halvo_test::writeFile(dir.file("job.xml"), job.xml());
    // The variables are set through env and reach only the child process, leaving the environment
    // of the test process as it was.
    const auto result = run("env", {"OPENCV_OPENCL_DEVICE=:CPU:",
                                    "OPENCV_OPENCL_CACHE_DIR=" + build + "/ocl-cache",
                                    "POCL_CACHE_DIR=" + build + "/pocl-cache/OpenGLProgram.FlowOff",
                                    halvo_test::stitcherBinary()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // Proves that an OpenCL device was found. Without one, avoiding the OpenCL blender would say
    // nothing about the choice being tested.
    EXPECT_NE(result.output.find(" have OpenCL ? :1"), std::string::npos) << result.output;
    for (const char* other : {"init opencl blender", "init cpu blender"}) {
      EXPECT_FALSE(anyContains(logTexts(result.output, "INFO"), other)) << result.output;
    }
    expectTheOpenGLPanorama(job.dst);
  }
}

TEST_F(OpenGLProgram, WithoutADisplayTheJobFailsAndWritesNothing) {
  // DISPLAY is removed for the child alone; the suite itself still needs it.
  const auto result = run("env", {"-u", "DISPLAY", halvo_test::stitcherBinary()});
  EXPECT_EQ(result.exitStatus, 254) << result.output;
  EXPECT_TRUE(anyContains(logTexts(result.output, "ERROR"), "init glfw failed")) << result.output;
  EXPECT_FALSE(std::filesystem::exists(job.dst));
  // Looks at every name in the directory and not just the final path, so a partial panorama under
  // a longer name would be caught too. None of the fixture's own files contains "pano".
  for (const std::string& name : dir.names()) EXPECT_EQ(name.find("pano"), std::string::npos) << name;
}

}  // namespace
