// Jobs through the real program under an address-space or a data-segment
// limit (the prlimit tool): at every limit the job either succeeds or ends
// with its status, one ERROR saying that memory ran out and naming dst, and
// nothing it made left beside dst. Never an abort, whichever thread, stage or
// library (an encoder that cannot get its buffers) the memory ran out in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "SanitizerBuild.h"
#include "support/GroupJob.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

using halvo_test::ScratchDir;

// Two groups of the 6-frame clips, three lenses, into a small panorama.
std::string videoXml(const std::string& dst) {
  video_test::VideoJob job = video_test::threeLensJobOn(video_test::clipFolder(6), dst);
  job.width = 128;
  job.height = 64;
  job.groups = 2;
  return job.xml();
}

// The first frame of each fixture clip as a photo (made once per build), and
// the same brighter.
struct Photos {
  std::vector<std::string> plain, bright;
};

Photos rigPhotos(const ScratchDir& dir) {
  Photos photos;
  for (int i = 0; i < 6; ++i) {
    const std::string lens = "lens_" + std::to_string(i);
    photos.plain.push_back(std::string(HALVO_FIXTURES_DIR) + "/video/first-frames/" + lens + ".png");
    photos.bright.push_back(dir.file(lens + "_bright.png"));
    const cv::Mat plain = cv::imread(photos.plain.back());
    EXPECT_FALSE(plain.empty()) << "the fixture photo is missing: " << photos.plain.back();
    cv::Mat brighter;
    plain.convertTo(brighter, CV_8UC3, 1.6);
    cv::imwrite(photos.bright.back(), brighter);
  }
  return photos;
}

std::string hdrXml(const Photos& photos, const std::string& dst) {
  halvo_test::GroupJob job;
  job.type = "hdr";
  job.groups = {photos.plain, photos.bright};
  job.offset = video_test::rigOffset();
  job.width = 256;
  job.height = 128;
  job.dst = dst;
  return job.xml();
}

// One shot of the rig, as photos or as raw (DNG) photos.
std::string stillXml(const Photos& photos, const std::string& dst) {
  halvo_test::GroupJob job;
  job.type = "image";
  job.groups = {photos.plain};
  job.offset = video_test::rigOffset();
  job.width = 256;
  job.height = 128;
  job.dst = dst;
  return job.xml();
}

// The same shot as a stereo panorama: both eyes blend at once, each on a
// thread of its own.
std::string stereoXml(const Photos& photos, const std::string& dst) {
  const std::string offset = video_test::rigOffset();
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam><input type=\"image\"><imageGroup>";
  for (const auto& file : photos.plain) xml += "<file src=\"" + file + "\"/>";
  xml += "</imageGroup></input><preference><blender type=\"cpu\"/></preference>";
  xml += "<blend mode=\"stereo_top_left\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>" + offset +
         "</pano><stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight></offset></blend>";
  return xml + "<output width=\"256\" height=\"256\" dst=\"" + dst + "\"/></stitchParam>\n";
}

std::string rawXml(const Photos&, const std::string& dst) {
  const std::string raw = std::string(HALVO_FIXTURES_DIR) + "/raw/";
  halvo_test::GroupJob job;
  job.type = "raw";
  job.groups.emplace_back();
  for (int i = 0; i < 6; ++i) job.groups[0].push_back(raw + "lens_" + std::to_string(i) + ".dng");
  job.offset = halvo_test::readFile(raw + "offset.txt");
  job.width = 1024;
  job.height = 512;
  job.dst = dst;
  return job.xml();
}

// Two shots of the rig into a folder.
std::string timelapseXml(const Photos& photos, const std::string& dst) {
  std::string xml = hdrXml(photos, dst);
  xml.replace(xml.find("type=\"hdr\""), 10, "type=\"timelapse\"");
  return xml;
}

// ERRORs that are not the job's verdict: the host's fixed lines and
// FFmpeg's own.
bool notOurs(const std::string& text) {
  for (const char* prefix : {"bsf_init ret:", "FFmpeg Log:", "Failed creating the context", "send_packet:"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string calibrationXml(const Photos& photos, const std::string& dst) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam><input type=\"image\"><imageGroup>";
  for (const auto& file : photos.plain) xml += "<file src=\"" + file + "\"/>";
  xml += "</imageGroup></input><preference><blender type=\"cpu\"/></preference>";
  xml += "<blend mode=\"pano\" samplingLevel=\"medium\" useOpticalFlow=\"true\">";
  xml += "<calibration lensVersion=\"7\" lensType=\"12\"/></blend>";
  return xml + "<output width=\"256\" height=\"128\" dst=\"" + dst + "\"/></stitchParam>\n";
}

int count(const std::vector<std::string>& lines, const std::string& piece) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(piece) != std::string::npos;
  }));
}

TEST(ShortMemory, EveryJobTypeEndsWithOneErrorAndNoFile) {
  if (halvo_test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
  ScratchDir dir("short-memory");
  const Photos photos = rigPhotos(dir);
  struct Job {
    std::string name;
    std::string extension;  // of dst; empty: dst is the folder
    std::string (*xml)(const Photos&, const std::string&);
  };
  const std::vector<Job> jobs = {
      {"video", ".mp4", [](const Photos&, const std::string& dst) { return videoXml(dst); }},
      {"hdr", ".jpg", hdrXml},
      {"calibration", ".jpg", calibrationXml},
      {"time-lapse", "", timelapseXml},
      {"still", ".jpg", stillXml},
      {"stereo", ".jpg", stereoXml},
      {"raw", ".dng", rawXml},
  };
  // Address space: from just above what the libraries need to load (~340 MB
  // here) to where these small jobs succeed (~2 GB on 8 cores, less on
  // fewer). Data segment: the program holds ~10 MB of it at its start; these
  // jobs succeed from ~500 MB, and at 300 MB run short in their work (the
  // video job's encoder cannot get its buffers).
  const std::pair<const char*, int> limits[] = {{"as", 400}, {"as", 600}, {"as", 900}, {"as", 1400}, {"data", 300}};
  // The machine's OpenCL runtime stays visible: PoCL aborts when it cannot
  // start its threads, which the probe every job makes asks it to, and that
  // must end a child, not the job.
  for (const Job& job : jobs) {
    int endedShort = 0;
    for (const auto& limit : limits) {
      const int mb = limit.second;
      const std::string run = job.name + "-" + limit.first + "-" + std::to_string(mb);
      SCOPED_TRACE(run);
      const std::string folder = dir.file(run);
      mkdir(folder.c_str(), 0755);
      const std::string dst = job.extension.empty() ? folder : folder + "/pano" + job.extension;
      halvo_test::writeFile(dir.file(run + ".xml"), job.xml(photos, dst));
      const std::string out = dir.file(run + ".out");
      const pid_t pid = halvo_test::startProcess(
          "prlimit", {std::string("--") + limit.first + "=" + std::to_string(static_cast<long long>(mb) << 20),
                  "--", halvo_test::stitcherBinary(), "-w", "stitch", "-x", dir.file(run + ".xml"), "-l",
                  dir.file(run + ".log")},
          halvo_test::Redirect{out, ""});
      ASSERT_GT(pid, 0);
      bool hung = false;
      const int status = halvo_test::waitWithDeadline(pid, 120, hung);
      const std::string output = halvo_test::readFile(out);
      ASSERT_FALSE(hung) << output;
      const auto errors = halvo_test::logTexts(output, "ERROR");
      if (status == 0) {
        const std::vector<std::string> written =
            job.extension.empty() ? std::vector<std::string>{"output_0.jpg", "output_1.jpg"}
                                  : std::vector<std::string>{"pano" + job.extension};
        EXPECT_EQ(halvo_test::listFolder(folder), written);
        continue;
      }
      ++endedShort;
      EXPECT_TRUE(status == 254 || status == 255) << "status " << status << "\n" << output;
      // FFmpeg's own lines may say it too ("guess_dc() is out of memory").
      std::vector<std::string> ours;
      std::copy_if(errors.begin(), errors.end(), std::back_inserter(ours),
                   [](const std::string& error) { return !notOurs(error); });
      EXPECT_EQ(count(ours, "out of memory"), 1) << output;
      EXPECT_EQ(count(ours, "out of memory"), count(ours, dst)) << output;
      EXPECT_EQ(count(errors, ".partial-"), 0) << output;
      // Memory is the one verdict: no seam, photo or stage is blamed for it.
      for (const std::string& error : ours) EXPECT_NE(error.find("out of memory"), std::string::npos) << output;
      // A sequence keeps the panoramas it finished (whole); nothing else stays.
      std::vector<std::string> left = halvo_test::listFolder(folder);
      if (job.extension.empty()) {
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const std::string& name) { return name == "output_0.jpg"; }),
                   left.end());
      }
      EXPECT_EQ(left, std::vector<std::string>{}) << output;
    }
    // The limits must bite somewhere, or the table shows nothing.
    EXPECT_GT(endedShort, 0) << job.name;
  }
}

}  // namespace
