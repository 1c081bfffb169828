// An OpenCL runtime or driver that dies while it is probed (PoCL aborts when
// it cannot start its threads; a broken driver may crash) ends a child
// process, not the job: the job goes on without OpenCL after one WARNING, and
// the probe's own lines still say what OpenCL the job has. The runtime here
// is a test library that dies as the ICD loader loads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "robust/RobustJob.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

int countLines(const std::vector<std::string>& lines, const std::string& piece) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(piece) != std::string::npos;
  }));
}

TEST(ProbeChild, ARuntimeThatDiesWhileProbedLeavesTheJobToTheCpu) {
  struct Case {
    std::string name;
    std::string job;    // "still", "video" or "report"
    std::string death;  // how the runtime dies: "abort" or "segv"
    std::string device;  // OPENCV_OPENCL_DEVICE, "" for none
    std::string signal;  // the signal's number in the WARNING
  };
  const std::vector<Case> cases = {
      {"still, runtime aborts", "still", "abort", "", "6"},
      {"still, runtime aborts, CPU device asked for", "still", "abort", ":CPU:", "6"},
      {"still, driver crashes", "still", "segv", "", "11"},
      {"video, runtime aborts, CPU device asked for", "video", "abort", ":CPU:", "6"},
      {"system report, runtime aborts", "report", "abort", "", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("probe-child");
    fs::create_directory(dir.file("out"));
    std::string dst;
    std::vector<std::string> function;
    if (c.job == "report") {
      dst = dir.file("out/report.xml");
      function = {"-w", "checkinfo", "-d", dst};
    } else {
      std::string xml;
      if (c.job == "still") {
        fs::create_directory(dir.file("photos"));
        halvo_robust::Job job;
        job.files = halvo_robust::writePhotos(dir.file("photos"), "lens");
        job.dst = dst = dir.file("out/pano.jpg");
        xml = job.xml();
      } else {
        video_test::VideoJob job = video_test::threeLensJobOn(video_test::clipFolder(6), dir.file("out/pano.mp4"));
        job.width = 128;
        job.height = 64;
        job.blender = "auto";  // asks the probe
        dst = job.dst;
        xml = job.xml();
      }
      halvo_test::writeFile(dir.file("job.xml"), xml);
      function = {"-w", "stitch", "-x", dir.file("job.xml")};
    }
    std::vector<std::string> args = {"OCL_ICD_VENDORS=" + std::string(HALVO_DYING_ICD_DIR),
                                     "HALVO_TEST_ICD_DEATH=" + c.death};
    if (!c.device.empty()) args.push_back("OPENCV_OPENCL_DEVICE=" + c.device);
    args.push_back(halvo_test::stitcherBinary());
    args.insert(args.end(), function.begin(), function.end());
    args.insert(args.end(), {"-l", dir.file("job.log")});
    const auto result = halvo_test::runProcess("env", args, dir.file("job.out"));

    EXPECT_EQ(result.exitStatus, 0) << result.output;
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    EXPECT_EQ(countLines(warnings, "the OpenCL probe failed: it was ended by signal " + c.signal), 1) << result.output;
    EXPECT_EQ(countLines(warnings, "OpenCL"), 1) << result.output;
    // No ERROR but the video reader's "bsf_init ret:0" lines, which say all is well.
    auto errors = halvo_test::logTexts(result.output, "ERROR");
    errors.erase(std::remove(errors.begin(), errors.end(), "bsf_init ret:0"), errors.end());
    EXPECT_EQ(errors, std::vector<std::string>{}) << result.output;
    // The probe's line says the job has no OpenCL.
    if (c.job != "report") {
      EXPECT_NE(result.output.find(" have OpenCL ? :0"), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find(" have OpenCL ? :1"), std::string::npos) << result.output;
    } else {
      EXPECT_NE(halvo_test::readFile(dst).find("<opencl available=\"0\""), std::string::npos)
          << halvo_test::readFile(dst);
    }
    EXPECT_EQ(halvo_test::listFolder(dir.file("out")), std::vector<std::string>{fs::path(dst).filename().string()});
  }
}

// PoCL in use (its CPU device asked for) under a memory limit ends the
// process by an assertion or a crash when an allocation fails: with too
// little room the job blends on the CPU instead and ends as any job short of
// memory does. Every limit that makes allocations fail counts: address space
// and data segment (thread stacks and the runtime's buffers count in both).
TEST(ProbeChild, UnderATightMemoryLimitTheJobLeavesOpenclAlone) {
  ScratchDir dir("probe-room");
  std::vector<std::string> rig;
  for (int i = 0; i < 6; ++i) {
    rig.push_back(std::string(HALVO_FIXTURES_DIR) + "/video/first-frames/lens_" + std::to_string(i) + ".png");
  }
  struct Case {
    std::string job;    // "still", "stereo" or "video"
    std::string limit;  // prlimit's option
    int mb;
    std::string warning;  // the WARNING's start
  };
  const std::vector<Case> cases = {
      {"still", "as", 1300, "the address-space limit leaves"},
      {"still", "as", 1700, "the address-space limit leaves"},
      {"still", "data", 400, "the data-segment limit leaves"},
      {"stereo", "data", 600, "the data-segment limit leaves"},
      {"video", "data", 600, "the data-segment limit leaves"},
  };
  for (const Case& c : cases) {
    const std::string name = c.job + "-" + c.limit + "-" + std::to_string(c.mb);
    SCOPED_TRACE(name);
    const std::string folder = dir.file(name);
    fs::create_directory(folder);
    std::string xml;
    std::string dst;
    if (c.job == "video") {
      video_test::VideoJob job = video_test::threeLensJobOn(video_test::clipFolder(6), folder + "/pano.mp4");
      job.blender = "auto";
      dst = job.dst;
      xml = job.xml();
    } else {
      const bool stereo = c.job == "stereo";
      const std::string offset = video_test::rigOffset();
      dst = folder + "/pano.jpg";
      xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam><input type=\"image\"><imageGroup>";
      for (const auto& file : rig) xml += "<file src=\"" + file + "\"/>";
      xml += "</imageGroup></input><preference><blender type=\"auto\"/></preference>";
      xml += std::string("<blend mode=\"") + (stereo ? "stereo_top_left" : "pano") +
             "\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>" + offset + "</pano>";
      if (stereo) xml += "<stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight>";
      xml += "</offset></blend><output width=\"" + std::string(stereo ? "512" : "1024") + "\" height=\"512\" dst=\"" +
             dst + "\"/></stitchParam>\n";
    }
    halvo_test::writeFile(folder + ".xml", xml);
    const auto result = halvo_test::runProcess(
        "env",
        {"OPENCV_OPENCL_DEVICE=:CPU:", "prlimit",
         "--" + c.limit + "=" + std::to_string(static_cast<long long>(c.mb) << 20), "--",
         halvo_test::stitcherBinary(), "-w", "stitch", "-x", folder + ".xml", "-l", folder + ".log"},
        folder + ".out");
    // -1: ended by a signal.
    EXPECT_TRUE(result.exitStatus == 0 || result.exitStatus == 254 || result.exitStatus == 255)
        << "status " << result.exitStatus << "\n" << result.output;
    EXPECT_EQ(countLines(halvo_test::logTexts(result.output, "WARNING"), c.warning), 1) << result.output;
    EXPECT_EQ(result.output.find(" have OpenCL ? :1"), std::string::npos) << result.output;
    if (result.exitStatus == 0) {
      EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{fs::path(dst).filename().string()});
    } else {
      auto errors = halvo_test::logTexts(result.output, "ERROR");
      errors.erase(std::remove(errors.begin(), errors.end(), "bsf_init ret:0"), errors.end());
      EXPECT_EQ(errors.size(), 1u) << result.output;
      EXPECT_EQ(countLines(errors, "out of memory"), 1) << result.output;
      EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{});
    }
  }
}

}  // namespace
