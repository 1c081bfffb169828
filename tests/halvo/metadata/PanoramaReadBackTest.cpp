// A finished panorama is read back before it is put in place: whatever the
// metadata tool did to the file, dst decodes to the panorama. A stand-in tool
// (a script written here) damages the file in one way per row and says it
// succeeded, never ends, stops itself, or is missing; the job's panorama is
// then written again without tags, with one ERROR (none without a tool).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "model/ImageMetadata.h"
#include "support/PanoramaTags.h"
#include "stitcher/PanoramaFile.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

using halvo_test::hasPanoramaTags;
using halvo_test::processGone;

namespace {

// Large enough that a JPEG holds 40 KB to zero; textured so that damage shows.
cv::Mat testPanorama(cv::Size size) {
  cv::Mat pano(size, CV_8UC3);
  cv::RNG rng(75);
  rng.fill(pano, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) pano.at<cv::Vec3b>(y, x)[2] = static_cast<uchar>(x * 255 / size.width);
  }
  return pano;
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The stand-in tool: what it does comes from the file "mode" beside it; the
// panorama is its last argument, as for exiv2. "real" runs the real tool.
void writeTool(const halvo_test::ScratchDir& dir) {
  halvo_test::writeFile(dir.file("exiv2"),
                        "#!/bin/sh\n"
                        "here=$(dirname \"$0\")\n"
                        "for file; do last=$file; done\n"
                        "size=$(stat -c %s \"$last\")\n"
                        "middle=$((size / 2))\n"
                        "case $(cat \"$here/mode\") in\n"
                        "  real) exec exiv2 \"$@\" ;;\n"
                        "  cut) truncate -s $middle \"$last\" ;;\n"
                        // 4 KB of text (no 0xFF byte, so no JPEG marker).
                        "  garble) yes 'garbled by the tool' 2>/dev/null | head -c 4096 |"
                        " dd of=\"$last\" bs=64k seek=$((size / 3)) oflag=seek_bytes conv=notrunc 2>/dev/null ;;\n"
                        "  zero) n=40960; [ $n -gt $middle ] && n=$middle;"
                        " head -c $n /dev/zero |"
                        " dd of=\"$last\" bs=64k seek=$((size / 3)) oflag=seek_bytes conv=notrunc 2>/dev/null ;;\n"
                        "  bigger) cat \"$here/bigger\" > \"$last\" ;;\n"
                        "  other) cat \"$here/other\" > \"$last\" ;;\n"
                        "  endless) sleep 600 & echo $! > \"$here/sleeper\"; wait ;;\n"
                        "  stopped) kill -STOP $$ ;;\n"
                        "esac\n"
                        "exit 0\n");
  chmod(dir.file("exiv2").c_str(), 0755);
}

struct ToolRow {
  std::string mode;  // "missing": no tool at all
  std::vector<std::string> error;  // pieces of the one ERROR; none expected when empty
};

TEST(PanoramaReadBack, WhatTheToolLeftIsPutInPlaceOnlyWhenItDecodesToThePanorama) {
  halvo_test::ScratchDir dir("readback");
  writeTool(dir);
  // The found tool is back for later tests however this one ends.
  struct FoundToolAfterwards {
    ~FoundToolAfterwards() { ImageMetadata::useFoundTool(); }
  } foundToolAfterwards;
  const cv::Mat pano = testPanorama(cv::Size(512, 256));
  const std::vector<ToolRow> rows = {
      {"real", {}},
      {"cut", {"exiv2 left the panorama for", "written again without spherical metadata"}},
      {"garble", {"exiv2 left the panorama for", "written again without spherical metadata"}},
      {"zero", {"exiv2 left the panorama for", "written again without spherical metadata"}},
      {"bigger", {"decodes to 1024 x 512, not 512 x 256", "written again without spherical metadata"}},
      {"other", {"pixels differ from the panorama's", "written again without spherical metadata"}},
      {"endless", {"did not finish within", "written again without spherical metadata"}},
      {"stopped", {"did not finish within", "written again without spherical metadata"}},
      {"missing", {}},
  };
  for (const std::string ending : {".jpg", ".png", ".tif", ".webp"}) {
    // Another picture of the same size, and a bigger one, in the same format.
    cv::Mat flipped;
    cv::flip(pano, flipped, 1);
    ASSERT_TRUE(cv::imwrite(dir.file("other" + ending), flipped));
    ASSERT_TRUE(cv::imwrite(dir.file("bigger" + ending), testPanorama(cv::Size(1024, 512))));
    for (const ToolRow& row : rows) {
      SCOPED_TRACE(ending + " " + row.mode);
      const std::string folder = dir.file(row.mode + ending.substr(1));
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      halvo_test::writeFile(dir.file("mode"), row.mode);
      rename(dir.file("other" + ending).c_str(), dir.file("other").c_str());
      rename(dir.file("bigger" + ending).c_str(), dir.file("bigger").c_str());
      unlink(dir.file("sleeper").c_str());
      // A small base time for the tools that never end, so that they cost
      // little; the others have time to spare on a busy machine.
      const bool endless = row.mode == "endless" || row.mode == "stopped";
      ImageMetadata::substituteTool(row.mode == "missing" ? "" : dir.file("exiv2"), endless ? 1 : 20);
      const std::string dst = folder + "/pano" + ending;
      std::string error;
      testing::internal::CaptureStdout();
      const bool written = PanoramaFile::write(dst, pano, false, error);
      const std::string output = testing::internal::GetCapturedStdout();
      rename(dir.file("other").c_str(), dir.file("other" + ending).c_str());
      rename(dir.file("bigger").c_str(), dir.file("bigger" + ending).c_str());

      ASSERT_TRUE(written) << error << "\n" << output;
      EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano" + ending}) << output;
      const cv::Mat shown = cv::imread(dst, cv::IMREAD_COLOR);
      ASSERT_EQ(shown.size(), pano.size()) << output;
      std::vector<uchar> bytes;
      ASSERT_TRUE(cv::imencode(ending, pano, bytes));
      EXPECT_TRUE(samePixels(shown, cv::imdecode(bytes, cv::IMREAD_COLOR))) << output;
      EXPECT_EQ(hasPanoramaTags(dst), row.mode == "real") << output;
      const auto errors = halvo_test::ownErrors(output);
      if (row.error.empty()) {
        EXPECT_EQ(errors, std::vector<std::string>{}) << output;
      } else {
        ASSERT_EQ(errors.size(), 1u) << output;
        for (const std::string& piece : row.error) EXPECT_NE(errors[0].find(piece), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(dst), std::string::npos) << errors[0];
      }
      // A tool killed before it started its child (a slow start on a busy
      // machine) leaves nothing to look for.
      const std::string text = row.mode == "endless" ? halvo_test::readFile(dir.file("sleeper")) : "";
      if (!text.empty()) {
        const pid_t sleeper = static_cast<pid_t>(std::stoi(text));
        bool gone = false;
        for (int wait = 0; wait < 50 && !(gone = processGone(sleeper)); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the tool's child " << sleeper << " outlived its limit";
        if (!gone) kill(sleeper, SIGKILL);
      }
    }
  }
}

}  // namespace
