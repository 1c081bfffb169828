// A finished panorama is checked before it is put in place: whatever the
// metadata tool did to the file or to its name, dst holds the panorama. A
// stand-in tool (a script written here) damages the file in one way per row
// and says it succeeded, replaces or removes its name, adds what turns the
// picture, never ends, stops itself, cannot run, or is missing; the job's
// panorama is then written again without tags, with one ERROR (none without
// a tool that can run).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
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
// panorama is its last argument, as for exiv2 (a descriptor's path, whose
// link names the temporary file). "real" runs the real tool.
void writeTool(const halvo_test::ScratchDir& dir) {
  // Shell built-ins where they serve: each row starts the script once per
  // format, and a process costs tens of milliseconds on a busy machine.
  halvo_test::writeFile(dir.file("exiv2"),
                        "#!/bin/sh\n"
                        "here=${0%/*}\n"
                        "for file; do last=$file; done\n"
                        "read mode < \"$here/mode\"\n"
                        "case $mode in cut|garble|zero) size=$(stat -c %s \"$last\"); middle=$((size / 2)) ;; esac\n"
                        "case $mode in renamed|link|folder|deleted) name=$(readlink \"$last\") ;; esac\n"
                        "case $mode in\n"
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
                        // Saved beside, then renamed over the name.
                        "  renamed) exiv2 \"$@\" && cat \"$here/other\" > \"$name.new\" && mv \"$name.new\" \"$name\" ;;\n"
                        "  link) exiv2 \"$@\" && rm \"$name\" && ln -s \"$here/other\" \"$name\" ;;\n"
                        "  folder) exiv2 \"$@\" && rm \"$name\" && mkdir \"$name\" ;;\n"
                        "  deleted) exiv2 \"$@\" && rm \"$name\" ;;\n"
                        "  mode000) exiv2 \"$@\" && chmod 000 \"$last\" ;;\n"
                        "  appended) exiv2 \"$@\" && head -c 4096 /dev/zero >> \"$last\" ;;\n"
                        "  otherformat) cat \"$here/otherformat\" > \"$last\" ;;\n"
                        "  untagged) ;;\n"
                        "  xmporientation) exiv2 \"$@\" && exiv2 -M 'set Xmp.tiff.Orientation 6' \"$last\" ;;\n"
                        "  exiforientation) exiv2 \"$@\" && exiv2 -M 'set Exif.Image.Orientation 6' \"$last\" ;;\n"
                        "  wrongtags) exiv2 \"$@\" && exiv2 -M 'set Xmp.GPano.FullPanoWidthPixels 100' \"$last\" ;;\n"
                        "esac\n"
                        "exit 0\n");
  chmod(dir.file("exiv2").c_str(), 0755);
  // Tools exec(2) refuses: an interpreter that is not there, no "#!" at all.
  halvo_test::writeFile(dir.file("badinterpreter"), "#!/nonexistent/sh\nexit 0\n");
  chmod(dir.file("badinterpreter").c_str(), 0755);
  halvo_test::writeFile(dir.file("nohashbang"), "exit 0\n");
  chmod(dir.file("nohashbang").c_str(), 0755);
}

struct ToolRow {
  std::string mode;  // "missing": no tool at all; "badinterpreter", "nohashbang": a tool that cannot run
  std::vector<std::string> error;  // pieces of the one ERROR; none expected when empty
  // What does not depend on the format (the name, the tool) is tried in one.
  bool everyFormat = true;
};

TEST(PanoramaReadBack, WhatTheToolLeftIsPutInPlaceOnlyWhenItIsThePanoramaWithItsTags) {
  halvo_test::ScratchDir dir("readback");
  writeTool(dir);
  // The found tool is back for later tests however this one ends.
  struct FoundToolAfterwards {
    ~FoundToolAfterwards() { ImageMetadata::useFoundTool(); }
  } foundToolAfterwards;
  const cv::Mat pano = testPanorama(cv::Size(512, 256));
  const std::string again = "written again without spherical metadata";
  const std::vector<ToolRow> rows = {
      {"real", {}},
      {"cut", {"exiv2 left the panorama for", again}},
      {"garble", {"exiv2 left the panorama for", again}},
      {"zero", {"exiv2 left the panorama for", again}},
      {"bigger", {"is not the panorama's", again}},
      {"other", {"is not the panorama's", again}},
      {"endless", {"did not finish within", again}},
      {"stopped", {"did not finish within", again}},
      {"missing", {}},
      {"renamed", {"was replaced by another file", again}, false},
      {"link", {"was replaced by a symbolic link", again}, false},
      {"folder", {"was replaced by a folder", again}, false},
      {"deleted", {"is gone", again}, false},
      {"mode000", {"had its mode changed", again}, false},
      {"appended", {"4096 bytes after", again}},
      {"otherformat", {"data, not", again}},
      {"untagged", {"added no spherical metadata", "carries none"}},
      {"xmporientation", {"its XMP adds Xmp.tiff.Orientation", again}},
      {"exiforientation", {"exiv2 left the panorama for", again}},
      {"wrongtags", {"its XMP gives Xmp.GPano.FullPanoWidthPixels as \"100\"", again}},
      {"badinterpreter", {}, false},
      {"nohashbang", {}, false},
  };
  // The same picture in another format than the ending's.
  const std::map<std::string, std::string> otherFormat = {
      {".jpg", ".png"}, {".png", ".bmp"}, {".tif", ".png"}, {".webp", ".png"}};
  for (const std::string ending : {".jpg", ".png", ".tif", ".webp"}) {
    // Another picture of the same size, and a bigger one, in the same format.
    cv::Mat flipped;
    cv::flip(pano, flipped, 1);
    ASSERT_TRUE(cv::imwrite(dir.file("other" + ending), flipped));
    ASSERT_TRUE(cv::imwrite(dir.file("bigger" + ending), testPanorama(cv::Size(1024, 512))));
    ASSERT_TRUE(cv::imwrite(dir.file("otherformat" + otherFormat.at(ending)), pano));
    for (const ToolRow& row : rows) {
      if (!row.everyFormat && ending != ".jpg") continue;
      // A tool that never ends is killed at its limit: its child must have
      // started by then for the kill of its group to be seen, so a start
      // slower than the limit is run again with a longer one.
      const bool endless = row.mode == "endless" || row.mode == "stopped";
      for (double baseSeconds = endless ? 1 : 20;; baseSeconds *= 2) {
        SCOPED_TRACE(ending + " " + row.mode + " " + std::to_string(baseSeconds) + " s");
        const std::string folder = dir.file(row.mode + ending.substr(1) + "-" + std::to_string(int(baseSeconds)));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        halvo_test::writeFile(dir.file("mode"), row.mode);
        rename(dir.file("other" + ending).c_str(), dir.file("other").c_str());
        rename(dir.file("bigger" + ending).c_str(), dir.file("bigger").c_str());
        rename(dir.file("otherformat" + otherFormat.at(ending)).c_str(), dir.file("otherformat").c_str());
        const std::string otherBefore = halvo_test::readFile(dir.file("other"));
        unlink(dir.file("sleeper").c_str());
        const std::string tool = row.mode == "missing"                                  ? ""
                                 : row.mode == "badinterpreter" || row.mode == "nohashbang" ? dir.file(row.mode)
                                                                                            : dir.file("exiv2");
        ImageMetadata::substituteTool(tool, baseSeconds);
        const std::string dst = folder + "/pano" + ending;
        std::string error;
        testing::internal::CaptureStdout();
        const bool written = PanoramaFile::write(dst, pano, false, error);
        const std::string output = testing::internal::GetCapturedStdout();
        // A link the tool left points at it: that file is not touched.
        EXPECT_EQ(halvo_test::readFile(dir.file("other")), otherBefore);
        rename(dir.file("other").c_str(), dir.file("other" + ending).c_str());
        rename(dir.file("bigger").c_str(), dir.file("bigger" + ending).c_str());
        rename(dir.file("otherformat").c_str(), dir.file("otherformat" + otherFormat.at(ending)).c_str());

        ASSERT_TRUE(written) << error << "\n" << output;
        EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano" + ending}) << output;
        const cv::Mat shown = cv::imread(dst, cv::IMREAD_COLOR);
        ASSERT_EQ(shown.size(), pano.size()) << output;
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(ending, pano, bytes));
        EXPECT_TRUE(samePixels(shown, cv::imdecode(bytes, cv::IMREAD_COLOR))) << output;
        EXPECT_EQ(hasPanoramaTags(dst), row.mode == "real") << output;
        // Untagged, dst is the job's own encoding, byte for byte.
        if (row.mode != "real") {
          EXPECT_EQ(halvo_test::readFile(dst), std::string(bytes.begin(), bytes.end())) << output;
        }
        const auto errors = halvo_test::ownErrors(output);
        if (row.error.empty()) {
          EXPECT_EQ(errors, std::vector<std::string>{}) << output;
        } else {
          ASSERT_EQ(errors.size(), 1u) << output;
          for (const std::string& piece : row.error) EXPECT_NE(errors[0].find(piece), std::string::npos) << errors[0];
          EXPECT_NE(errors[0].find(dst), std::string::npos) << errors[0];
        }
        if (row.mode != "endless") break;
        const std::string text = halvo_test::readFile(dir.file("sleeper"));
        if (text.empty()) {
          // Killed before it started its child: nothing was shown yet.
          if (baseSeconds < 16) continue;
          ADD_FAILURE() << "the tool never started its child within " << baseSeconds
                        << " s: the kill of its group was not exercised";
          break;
        }
        const pid_t sleeper = static_cast<pid_t>(std::stoi(text));
        bool gone = false;
        for (int wait = 0; wait < 50 && !(gone = processGone(sleeper)); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "the tool's child " << sleeper << " outlived its limit";
        if (!gone) kill(sleeper, SIGKILL);
        break;
      }
    }
  }
}

}  // namespace
