// A lens clip holding several video streams (a camera's proxy beside the
// picture) is read from one stream by the checks, the probe and the stitcher
// alike: FFmpeg's best, the one players show, whichever comes first.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/HostTexts.h"
#include "support/TestSupport.h"
#include "VideoJobSupport.h"

namespace video_streams {

using halvo_test::ScratchDir;

void ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-nostdin", "-v", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ASSERT_EQ(halvo_test::spawnAndWait("ffmpeg", all, ""), 0);
}

TEST(VideoStreams, AClipOfTwoVideoStreamsIsStitchedFromItsBestStreamWithOneWarning) {
  ScratchDir dir("video-streams");
  // Per lens: the 160 x 160 picture, an 80 x 80 proxy of the same frames
  // and an 80 x 60 one (of another shape than the rig's lenses), and the
  // picture with a proxy in one file, the proxy first (the 80 x 60 one) or
  // last. Both tracks are marked default; the picture's higher bit rate makes
  // it FFmpeg's best.
  std::vector<std::string> pictures, proxies, wideProxies, proxyFirst, proxyLast;
  for (int lens = 0; lens < 6; ++lens) {
    const std::string source = video_test::clipFolder(6) + "/lens_" + std::to_string(lens) + ".mp4";
    const std::string n = std::to_string(lens);
    pictures.push_back(dir.file("picture_" + n + ".mp4"));
    proxies.push_back(dir.file("proxy_" + n + ".mp4"));
    wideProxies.push_back(dir.file("wide_proxy_" + n + ".mp4"));
    proxyFirst.push_back(dir.file("proxy_first_" + n + ".mp4"));
    proxyLast.push_back(dir.file("proxy_last_" + n + ".mp4"));
    // One decode, three sizes; then both two-stream files from them.
    const std::vector<std::string> encode = {"-an", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    std::vector<std::string> scale = {"-i", source, "-filter_complex",
                                      "[0:v]split=3[a][b][c];[a]scale=160:160[picture];[b]scale=80:80[proxy];"
                                      "[c]scale=80:60[wide]"};
    for (const auto& [label, file] : {std::pair{"[picture]", pictures.back()}, std::pair{"[proxy]", proxies.back()},
                                      std::pair{"[wide]", wideProxies.back()}}) {
      scale.insert(scale.end(), {"-map", label});
      scale.insert(scale.end(), encode.begin(), encode.end());
      scale.push_back(file);
    }
    ffmpeg(scale);
    ffmpeg({"-i", wideProxies.back(), "-i", pictures.back(), "-i", proxies.back(), "-map", "0:v", "-map", "1:v", "-c",
            "copy", proxyFirst.back(), "-map", "1:v", "-map", "2:v", "-c", "copy", proxyLast.back()});
  }
  struct Row {
    std::string name;
    std::vector<std::string> files;
    std::string warning;  // "" for a clip of one stream
  };
  const std::vector<Row> rows = {
      {"picture", pictures, ""},
      {"proxy", proxies, ""},
      {"proxy first", proxyFirst, "stream 1 (160x160) is stitched, the one players show, and stream 0 (80x60) left out"},
      {"proxy last", proxyLast, "stream 0 (160x160) is stitched, the one players show, and stream 1 (80x80) left out"},
  };
  std::vector<std::vector<cv::Mat>> made;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    video_test::VideoJob job;
    job.files = row.files;
    job.offset = video_test::rigOffset();
    job.width = 128;
    job.height = 64;
    job.dst = dir.file(row.name + ".mp4");
    const auto result = video_test::runJob(dir, job, row.name);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(halvo_test::ownErrors(result.output).empty()) << result.output;
    const auto warnings = halvo_test::logTexts(result.output, "WARNING");
    const auto several = std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.find("several video streams") != std::string::npos;
    });
    EXPECT_EQ(several, row.warning.empty() ? 0 : 1) << result.output;
    if (!row.warning.empty()) {
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w.find(row.files[0] + ", " + row.files[1] + ", " + row.files[2] + " and 3 more: " + row.warning) !=
               std::string::npos;
      })) << result.output;
    }
    made.push_back(video_test::decodeFrames(job.dst, 128, 64));
    ASSERT_EQ(made.back().size(), 6u);
  }
  const auto same = [](const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (cv::norm(a[i], b[i], cv::NORM_INF) != 0) return false;
    }
    return true;
  };
  // The proxy alone makes another panorama: the rows below can tell them apart.
  EXPECT_FALSE(same(made[1], made[0]));
  EXPECT_TRUE(same(made[2], made[0]));
  EXPECT_TRUE(same(made[3], made[0]));
}

}  // namespace video_streams
