// Still and video jobs on the OpenCL back-end, run through the real program
// on PoCL's CPU device and compared with the same jobs on the CPU back-end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgcodecs.hpp>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "TemplateBlender/TemplateBlender.h"
#include "VideoJobSupport.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::logTexts;
using halvo_test::runProcess;
using halvo_test::ScratchDir;

constexpr int kFish = 400;
// The size of one whole panorama, 1024 x 512. Stereo jobs keep this width and double the height,
// so their halves can be compared with mono references of this size.
constexpr int kOutW = 1024, kOutH = 512;

// Mean absolute difference per channel over the rows within +-80 degrees.
double meanDifference(const cv::Mat& a, const cv::Mat& b) {
  // The rows span 180 degrees, so an eighteenth is about 10 degrees. With 512 rows the margin is
  // 28, and rows 28 to 483 are compared. Both images must have the same size and type, so callers
  // check sizes first. Stereo callers pass one half at a time, since a stacked picture has poles
  // in its middle too.
  const int margin = a.rows / 18;
  const cv::Rect band(0, margin, a.cols, a.rows - 2 * margin);
  cv::Mat diff;
  cv::absdiff(a(band), b(band), diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3.0;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after a hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool logged(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that doesn't scan the rest of the line.
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// The settings of one still job, turned into the program's XML by xml(). The defaults describe a
// mono panorama on OpenCL with flow on; a test changes only the fields it is about. A stereo mode
// also needs the height doubled by the test.
struct StillJob {
  std::vector<std::string> files;
  std::string offset;
  std::string blender = "opencl";
  std::string mode = "pano";
  std::string flow = "true";
  std::string dst;
  int height = kOutH;

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"image\" lensCount=\"6\"><imageGroup>";
    // The files are written in vector order, so index i is lens i of the offset. Paths go in
    // unescaped and must hold no XML special characters such as & or a quote.
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += "</imageGroup></input><preference><blender type=\"" + blender + "\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"fast\" useOpticalFlow=\"" + flow + "\">";
    out += "<offset><pano>" + offset + "</pano>";
    // A stereo file gives each eye its offset; the rig's serves both here.
    if (mode != "pano") out += "<stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight>";
    out += "</offset></blend>";
    out += "<output width=\"" + std::to_string(kOutW) + "\" height=\"" + std::to_string(height) +
           "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

// Runs still jobs that share one set of fisheye files. A test takes a StillJob from job(), changes
// it, and passes it to run(), which starts the program and waits for its output; the picture is
// then read from the job's dst.
class OpenclJob : public testing::Test {
 protected:
  // Six 400 x 400 fisheyes of the generated scene, written once per process.
  static void SetUpTestSuite() {
    // The directory comes first because the lens paths below are made from it.
    dir = new ScratchDir("opencl-jobs");
    offset = new std::string(halvo_test::ringOffset(6, kFish, kFish, 195.0f, 10));
    files = new std::vector<std::string>();
    const cv::Mat scene = halvo_test::makeSyntheticScene(kOutW, kOutH);
    const std::vector<cv::Mat> fisheyes = halvo_test::renderFisheyes(scene, *offset);
    for (int i = 0; i < 6; ++i) {
      // PNG keeps the pixels exactly, so the jobs and the references blended in this process start
      // from the same images.
      files->push_back(dir->file("lens_" + std::to_string(i) + ".png"));
      cv::imwrite(files->back(), fisheyes[i]);
    }
  }
  static void TearDownTestSuite() {
    delete files;
    delete offset;
    delete dir;
  }

  StillJob job(const std::string& name) const {
    StillJob j;
    // A copy of the shared list: a test may point its entries at other files without changing the
    // lenses of later tests.
    j.files = *files;
    j.offset = *offset;
    j.dst = dir->file(name + ".jpg");
    return j;
  }

  // The name picks the XML, log and captured output files, while the picture goes to job.dst. One
  // job can therefore run under two names and keep both logs, as the automatic job does.
  static halvo_test::ProcessResult run(const StillJob& job, const std::string& name) {
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    return runProcess(halvo_test::stitcherBinary(),
                      {"-w", "stitch", "-x", xml, "-l", dir->file(name + ".log")},
                      dir->file(name + ".out"));
  }

  // Static because the suite set-up is static and GoogleTest builds a new fixture object for each
  // test; members of the object would not outlive one test.
  static ScratchDir* dir;
  static std::string* offset;
  static std::vector<std::string>* files;
};
ScratchDir* OpenclJob::dir = nullptr;
std::string* OpenclJob::offset = nullptr;
std::vector<std::string>* OpenclJob::files = nullptr;

// The suite means something only when kernels really run: fail, never skip.
TEST(OpenclJobGuard, TheCpuDeviceIsInUse) {
  // Asked in the test process itself, not in the stitcher: first whether a runtime is found, then
  // whether OpenCV uses it.
  ASSERT_TRUE(cv::ocl::haveOpenCL()) << "no OpenCL runtime";
  ASSERT_TRUE(cv::ocl::useOpenCL()) << "OpenCV does not use OpenCL (OPENCV_OPENCL_DEVICE unset?)";
}

TEST_F(OpenclJob, OpenclPanoramaMatchesTheCpuJob) {
  StillJob gpu = job("opencl");
  auto result = run(gpu, "opencl");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  // The factory and the back-end's init both ask.
  EXPECT_EQ(count(result.output, " have OpenCL ? :1"), 2u) << result.output;
  const auto info = logTexts(result.output, "INFO");
  EXPECT_TRUE(logged(info, "init opencl blender")) << result.output;
  EXPECT_TRUE(logged(info, "blend start:0;1")) << result.output;

  StillJob cpu = job("cpu");
  cpu.blender = "cpu";
  result = run(cpu, "cpu");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  // Shows that the second job really ran on the CPU; otherwise the comparison below could set
  // OpenCL against itself.
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init cpu blender"));

  const cv::Mat a = cv::imread(gpu.dst), b = cv::imread(cpu.dst);
  // imread gives an empty image for a missing or unreadable file, so the size checks catch that as
  // well, before absdiff would throw on unequal sizes.
  ASSERT_EQ(a.size(), cv::Size(kOutW, kOutH));
  ASSERT_EQ(b.size(), a.size());
  const double difference = meanDifference(a, b);
  // Puts the measured value in the test report even when the limit holds, so a slow drift towards
  // it can be seen.
  RecordProperty("mean_difference", std::to_string(difference));
  EXPECT_LE(difference, 2.0);
}

TEST_F(OpenclJob, AutoTakesOpenclUnlessTheRuntimeIsDisabled) {
  StillJob automatic = job("auto");
  automatic.blender = "auto";
  auto result = run(automatic, "auto");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init opencl blender")) << result.output;

  // The program inherits the variable.
  ASSERT_EQ(setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1), 0);
  result = run(automatic, "auto-disabled");
  // Cleared before the next assertion: a failing ASSERT returns from the test at once and would
  // leave OpenCL disabled for stitchers started by later tests.
  unsetenv("OPENCV_OPENCL_RUNTIME");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find(" have OpenCL ? :0"), std::string::npos) << result.output;
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init cpu blender")) << result.output;
  EXPECT_EQ(cv::imread(automatic.dst).size(), cv::Size(kOutW, kOutH));
}

TEST_F(OpenclJob, StereoTopLeftStacksTwoEyes) {
  StillJob stereo = job("stereo");
  stereo.mode = "stereo_top_left";
  stereo.height = 2 * kOutH;
  auto result = run(stereo, "stereo");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const cv::Mat pano = cv::imread(stereo.dst);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, 2 * kOutH));
  // Each eye is a whole panorama of the same scene, turned apart by the eyes'
  // half-sector: neither half is blank, and they differ.
  const cv::Mat top = pano.rowRange(0, kOutH), bottom = pano.rowRange(kOutH, 2 * kOutH);
  // Channel 1 of a BGR image is green; a black half would give 0.
  EXPECT_GT(cv::mean(top)[1], 20.0);
  EXPECT_GT(cv::mean(bottom)[1], 20.0);
  EXPECT_GT(meanDifference(top, bottom), 1.0);
}

// The program's CPU path with flow off is the OpenGL blender; the reference is
// the CPU template blender on the same files.
TEST_F(OpenclJob, FlowOffMatchesTheCpuTemplateBlender) {
  StillJob gpu = job("template-opencl");
  gpu.flow = "false";
  auto result = run(gpu, "template-opencl");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init opencl blender")) << result.output;

  std::vector<cv::Mat> fisheyes;
  for (const auto& f : *files) fisheyes.push_back(cv::imread(f));
  // Passed below as both widths and heights, since the lenses are square.
  const std::vector<int> sizes(6, kFish);
  vlq::TemplateBlender cpu(vlq::BLENDER_CPU, vlq::PANO_MONO);
  ASSERT_TRUE(cpu.init(*offset, sizes, sizes, kOutW, kOutH));
  cv::Mat reference;
  ASSERT_TRUE(cpu.blendImage(fisheyes, reference));

  const cv::Mat pano = cv::imread(gpu.dst);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, kOutH));
  const double difference = meanDifference(pano, reference);
  RecordProperty("mean_difference", std::to_string(difference));
  // Only the job's picture went through JPEG, the reference did not, so the limit has to cover
  // that loss as well.
  EXPECT_LE(difference, 2.0);
}

// Six uniform lenses: the top half shows the right eye's sectors, which the
// eyes' half-sector turn tells apart from the left eye's.
TEST_F(OpenclJob, FlowOffStereoTopRightPutsTheRightEyeOnTop) {
  std::vector<cv::Mat> uniform;
  StillJob stereo = job("template-stereo");
  stereo.flow = "false";
  stereo.mode = "stereo_top_right";
  stereo.height = 2 * kOutH;
  for (int i = 0; i < 6; ++i) {
    // Blue rises and green falls by 40 per lens while red alternates between 0 and 200: lens 0 is
    // (0, 250, 0), lens 1 (40, 210, 200), lens 5 (200, 50, 200). Consecutive lenses, 5 and 0
    // included, differ by 200 in red, so a shifted sector border shows clearly.
    uniform.emplace_back(kFish, kFish, CV_8UC3, cv::Scalar(40 * i, 250 - 40 * i, (i % 2) * 200));
    stereo.files[i] = dir->file("uniform_" + std::to_string(i) + ".png");
    cv::imwrite(stereo.files[i], uniform[i]);
  }
  auto result = run(stereo, "template-stereo");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const cv::Mat pano = cv::imread(stereo.dst);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, 2 * kOutH));

  cv::Mat eyes[2];
  for (int e = 0; e < 2; ++e) {
    // Index 0 is the left eye and 1 the right, so for top_right the upper half is checked against
    // eyes[1].
    vlq::TemplateBlender cpu(vlq::BLENDER_CPU, e == 0 ? vlq::PANO_LEFT_EYE : vlq::PANO_RIGHT_EYE);
    const std::vector<int> sizes(6, kFish);
    ASSERT_TRUE(cpu.init(*offset, sizes, sizes, kOutW, kOutH));
    ASSERT_TRUE(cpu.blendImage(uniform, eyes[e]));
  }
  const cv::Mat top = pano.rowRange(0, kOutH), bottom = pano.rowRange(kOutH, 2 * kOutH);
  EXPECT_LE(meanDifference(top, eyes[1]), 2.0);
  EXPECT_LE(meanDifference(bottom, eyes[0]), 2.0);
  // Keeps the two checks above meaningful. With the top within 2 of the right eye and more than 10
  // from the left, the eyes differ by more than 8, so swapped halves could not pass.
  EXPECT_GT(meanDifference(top, eyes[0]), 10.0);
}

// Flow off in video: every frame is blended alone, like a still of its six
// frames (so six frames show it as well as more would).
TEST_F(OpenclJob, FlowOffVideoFramesMatchStillJobs) {
  const std::string clips = video_test::clipFolder(6);
  video_test::VideoJob video = video_test::jobOn(clips, dir->file("template.mp4"));
  video.blender = "opencl";
  video.flow = "false";
  auto result = video_test::runJob(*dir, video, "template-video");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init opencl blender")) << result.output;
  const auto frames = video_test::decodeFrames(video.dst, kOutW, kOutH);
  ASSERT_FALSE(frames.empty());
  // With six decoded frames this is index 3, the fourth frame. The same index is taken from the
  // lens clips below, so the still job gets the frames of the same moment.
  const size_t middle = frames.size() / 2;

  StillJob still = job("template-frame");
  // The stills are cut from the clips, so they need the video job's offset; the one from job() was
  // made for the 400 x 400 files.
  still.offset = video.offset;
  still.flow = "false";
  still.dst = dir->file("template-frame.png");  // no JPEG loss on top of the video's
  for (int i = 0; i < 6; ++i) {
    const auto lens = video_test::decodeFrames(video.files[i], 512, 512);
    // Guards the index below: for middle 3 a clip must decode to at least four frames.
    ASSERT_GT(lens.size(), middle);
    still.files[i] = dir->file("frame_" + std::to_string(i) + ".png");
    cv::imwrite(still.files[i], lens[middle]);
  }
  result = run(still, "template-frame");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const cv::Mat pano = cv::imread(still.dst);
  ASSERT_EQ(pano.size(), cv::Size(kOutW, kOutH));
  const double difference = meanDifference(frames[middle], pano);
  RecordProperty("middle_frame_difference", std::to_string(difference));
  // The video frame carries encoding loss that the PNG still does not, which this limit must
  // absorb.
  EXPECT_LE(difference, 3.0);
}

TEST_F(OpenclJob, JobsItCannotBlendFailWithoutAFile) {
  // A ring of four lenses, while the job still lists six files and a lensCount of 6; the mismatch
  // is what the program must report.
  const std::string fourLenses = halvo_test::ringOffset(4, kFish, kFish, 195.0f, 10);
  struct Case {
    const char* name;
    std::string offset;
    std::string flow;
    const char* error;
  } cases[] = {
      {"four-lens offset", fourLenses, "true", "it describes 4 lens(es), the job has 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StillJob bad = job("bad");
    bad.offset = c.offset;
    bad.flow = c.flow;
    auto result = run(bad, "bad");
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    bool named = false;
    for (const auto& line : logTexts(result.output, "ERROR")) {
      // The text may stand anywhere in an error line, unlike logged(), which wants it at the
      // start.
      named = named || line.find(c.error) != std::string::npos;
    }
    EXPECT_TRUE(named) << result.output;
    // No other test of the fixture uses the name "bad", so a picture here could only come from
    // this job.
    EXPECT_FALSE(std::filesystem::exists(bad.dst));
  }
}

// Six frames: the middle one is blended from the flows of the frames before it
// on both back-ends; each frame costs a whole seamless blend on PoCL.
TEST(OpenclVideoJob, MatchesTheCpuJobFrameForFrame) {
  ScratchDir dir("opencl-video");
  const std::string clips = video_test::clipFolder(6);
  video_test::VideoJob gpu = video_test::jobOn(clips, dir.file("opencl.mp4"));
  gpu.blender = "opencl";
  auto result = video_test::runJob(dir, gpu, "opencl");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_TRUE(logged(logTexts(result.output, "INFO"), "init opencl blender")) << result.output;

  video_test::VideoJob cpu = video_test::jobOn(clips, dir.file("cpu.mp4"));
  result = video_test::runJob(dir, cpu, "cpu");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  const auto a = video_test::decodeFrames(gpu.dst, kOutW, kOutH);
  const auto b = video_test::decodeFrames(cpu.dst, kOutW, kOutH);
  ASSERT_FALSE(a.empty());
  // Equal counts also make the index taken from the first video valid in the second.
  ASSERT_EQ(a.size(), b.size());
  const size_t middle = a.size() / 2;
  const double difference = meanDifference(a[middle], b[middle]);
  RecordProperty("middle_frame_difference", std::to_string(difference));
  EXPECT_LE(difference, 3.0);
}

}  // namespace
