// Raw still jobs through the real program: six DNG mosaics of fisheye photos
// rendered from a known panorama go in, a DNG panorama comes out that LibRaw's
// tools and exiv2 read as the scene's mosaic.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>

#include "BayerFixture.h"
#include "DngFile.h"
#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::runProcess;
using halvo_test::ScratchDir;

constexpr int kOutWidth = 1024;
constexpr int kOutHeight = 512;
constexpr double kLatitude = 80.0;

struct Job {
  std::string mode = "pano";
  std::vector<std::string> files;
  std::string offset;
  std::string dst;
  int width = kOutWidth, height = kOutHeight;

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"raw\" lensCount=\"6\"><imageGroup>";
    for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
    out += "</imageGroup></input>";
    out += "<preference><blender type=\"cpu\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"fast\" useOpticalFlow=\"true\">";
    // Stereo files must name both eye offsets; the CPU back-end blends both
    // eyes with the pano offset.
    out += "<offset><pano>" + offset + "</pano>";
    if (mode != "pano") out += "<stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight>";
    out += "</offset></blend>";
    out += "<output width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
           "\" dst=\"" + dst + "\"/>";
    return out + "</stitchParam>\n";
  }
};

// The value column of an `exiv2 -pt` line for `key`, spaces squeezed.
std::string exifValue(const std::string& listing, const std::string& key) {
  const std::regex line("Exif\\.Image\\." + key + " +[A-Za-z]+ +[0-9]+ +([^\\n]*)");
  std::smatch match;
  return std::regex_search(listing, match, line) ? match[1].str() : "";
}

class RawStillJob : public testing::Test {
 protected:
  // Every test is a process of its own: the fixtures (made once per build,
  // tests/halvo/rawstill/CMakeLists.txt) are read per test.
  RawStillJob()
      : fixtures(std::string(HALVO_FIXTURES_DIR) + "/raw/"),
        scene(cv::imread(fixtures + "scene.png")),
        offset(halvo_test::readFile(fixtures + "offset.txt")) {
    for (int i = 0; i < 6; ++i) photos.push_back(fixtures + "lens_" + std::to_string(i) + ".dng");
  }

  void SetUp() override { ASSERT_EQ(scene.size(), cv::Size(kOutWidth, kOutHeight)); }

  Job baseJob(const std::string& name) const {
    Job job;
    job.files = photos;
    job.offset = offset;
    job.dst = dir.file(name + ".dng");
    return job;
  }

  halvo_test::ProcessResult run(const Job& job, const std::string& name) {
    return halvo_test::runStitchJob(dir, name, job.xml());
  }

  // The written DNG as LibRaw's tools see it: its raw mosaic (unprocessed_raw)
  // against the scene's 12-bit mosaic, and its linear 16-bit develop at raw
  // colour and camera white balance (dcraw_emu) against the scene scaled to
  // 16 bits, each eye of `eyes` on its own.
  void expectSceneInRawAndDevelop(const std::string& dng, int eyes) {
    const std::string name = std::filesystem::path(dng).stem().string();
    auto unprocessed = runProcess("unprocessed_raw", {dng}, dir.file(name + ".unprocessed.txt"));
    ASSERT_EQ(unprocessed.exitStatus, 0) << unprocessed.output;
    const cv::Mat mosaic = cv::imread(dng + ".pgm", cv::IMREAD_UNCHANGED);
    auto develop = runProcess("dcraw_emu", {"-T", "-4", "-o", "0", "-w", "-c", "0", dng},
                              dir.file(name + ".dcraw.txt"));
    ASSERT_EQ(develop.exitStatus, 0) << develop.output;
    const cv::Mat linear = cv::imread(dng + ".tiff", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mosaic.type(), CV_16UC1);
    ASSERT_EQ(linear.type(), CV_16UC3);
    ASSERT_EQ(mosaic.size(), cv::Size(kOutWidth, kOutHeight * eyes));
    ASSERT_EQ(linear.size(), mosaic.size());

    const cv::Mat sourceMosaic = halvo_test::bayer12(scene);
    const cv::Mat sourceLinear = halvo_test::developReference(scene);
    for (int eye = 0; eye < eyes; ++eye) {
      SCOPED_TRACE("eye " + std::to_string(eye));
      const cv::Rect rows(0, eye * kOutHeight, kOutWidth, kOutHeight);
      const int margin = static_cast<int>(std::round(kOutHeight * (90.0 - kLatitude) / 180.0));
      const cv::Rect band(0, margin, kOutWidth, kOutHeight - 2 * margin);
      const double mosaicPsnr = cv::PSNR(mosaic(rows)(band), sourceMosaic(band), halvo_test::kFixtureWhite);
      const double linearPsnr = cv::PSNR(linear(rows)(band), sourceLinear(band), 65535.0);
      EXPECT_GE(mosaicPsnr, 30.0);
      EXPECT_GE(linearPsnr, 28.0);
      std::printf("eye %d: mosaic %.2f dB, linear develop %.2f dB\n", eye, mosaicPsnr, linearPsnr);
    }
  }

  ScratchDir dir{"rawstill"};
  const std::string fixtures;
  const cv::Mat scene;
  const std::string offset;
  std::vector<std::string> photos;
};

TEST_F(RawStillJob, MonoDngHoldsTheScenesMosaicUnderTheLastLensNegative) {
  const Job job = baseJob("mono");
  auto result = run(job, "mono");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  // The job's closing line names the file it wrote, the panorama's size and
  // the file's bytes. (What the blender was given, the offset, the lens and
  // panorama sizes, shows in the file below: its size, and the scene at the
  // right place in its mosaic.)
  const auto written = std::filesystem::file_size(job.dst);
  EXPECT_NE(result.output.find("wrote " + job.dst + " (1024 x 512, " + std::to_string(written) + " bytes)"),
            std::string::npos)
      << result.output;
  // No GPano step for DNG output.
  EXPECT_EQ(result.output.find("exiv2 path:"), std::string::npos) << result.output;

  auto identify = runProcess("raw-identify", {"-v", job.dst}, dir.file("mono.identify.txt"));
  ASSERT_EQ(identify.exitStatus, 0) << identify.output;
  EXPECT_TRUE(std::regex_search(identify.output, std::regex("Full size: +1024 x 512\\n"))) << identify.output;
  EXPECT_TRUE(std::regex_search(identify.output, std::regex("Filter pattern: RGGB"))) << identify.output;

  auto exif = runProcess("exiv2", {"-pt", job.dst}, dir.file("mono.exif.txt"));
  EXPECT_EQ(exifValue(exif.output, "DNGVersion"), "1 4 0 0") << exif.output;
  EXPECT_EQ(exifValue(exif.output, "WhiteLevel"), "4095") << exif.output;
  EXPECT_EQ(exifValue(exif.output, "UniqueCameraModel"), "Halvo Six lens 5") << exif.output;
  EXPECT_EQ(exifValue(exif.output, "ActiveArea"), "0 0 512 1024") << exif.output;
  EXPECT_EQ(exifValue(exif.output, "DefaultCropOrigin"), "0/1 0/1") << exif.output;
  EXPECT_EQ(exifValue(exif.output, "DefaultCropSize"), "1024/1 512/1") << exif.output;

  expectSceneInRawAndDevelop(job.dst, 1);
  // Nothing but the panorama is left beside it.
  for (const auto& name : dir.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
}

TEST_F(RawStillJob, StereoTopLeftStacksTwoEyesOfTheScene) {
  Job job = baseJob("stereo");
  job.mode = "stereo_top_left";
  job.height = kOutWidth;
  auto result = run(job, "stereo");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectSceneInRawAndDevelop(job.dst, 2);
}

// Lens DNGs turned by their Orientation (a quarter, a half) and by an XMP
// tiff:Orientation: the panorama is the same mosaic, and it says it is
// upright, so that LibRaw develops it as the scene, not turned.
TEST_F(RawStillJob, TurnedLensPhotosGiveAnUprightPanorama) {
  ScratchDir turned("rawstill-turned");
  const std::string xmp =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"6\" tiff:Make=\"Halvo\"/></rdf:RDF>"
      "</x:xmpmeta><?xpacket end=\"w\"?>";
  Job job = baseJob("turned");
  for (int lens = 0; lens < 6; ++lens) {
    vlq::dng::DngFile file;
    std::string error;
    ASSERT_TRUE(file.open(photos[lens], error) && file.parse(error) && file.readStage1Image(error)) << error;
    vlq::dng::Negative n = file.negative();
    // The last lens's tags are the panorama's.
    n.orientation = lens < 3 ? 6 : 3;
    if (lens == 5) n.xmp = xmp;
    job.files[lens] = turned.file("lens_" + std::to_string(lens) + ".dng");
    ASSERT_TRUE(vlq::dng::writeDng(job.files[lens], n, error)) << error;
  }
  auto result = run(job, "turned");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  expectSceneInRawAndDevelop(job.dst, 1);
  auto exif = runProcess("exiv2", {"-pt", "-K", "Exif.Image.Orientation", job.dst}, dir.file("turned.exif.txt"));
  EXPECT_EQ(exifValue(exif.output, "Orientation"), "top, left") << exif.output;
  auto packet = runProcess("exiv2", {"-pX", job.dst}, dir.file("turned.xmp.txt"));
  EXPECT_EQ(packet.output.find("tiff:Orientation=\"6\""), std::string::npos) << packet.output;
  EXPECT_NE(packet.output.find("Halvo"), std::string::npos) << packet.output;
}

// Each broken job ends with an ERROR naming the file at fault, its status, and
// no file at the destination (nor a temporary one beside it).
TEST_F(RawStillJob, BrokenJobsNameTheFileAndLeaveNoOutput) {
  ScratchDir broken("rawstill-broken");
  // A JPEG under a DNG's name.
  const std::string jpeg = broken.file("lens_0_jpeg.dng");
  {
    const std::string jpg = broken.file("lens_0.jpg");
    ASSERT_TRUE(cv::imwrite(jpg, cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 20, 30))));
    std::filesystem::rename(jpg, jpeg);
  }
  const std::string cut = broken.file("lens_3_cut.dng");
  const std::string whole = halvo_test::readFile(photos[3]);
  halvo_test::writeFile(cut, whole.substr(0, whole.size() * 2 / 3));
  // A lens's photo read, changed and written again under `name`.
  auto rewritten = [&](int lens, const std::string& name, const std::function<void(vlq::dng::Negative&)>& change) {
    vlq::dng::DngFile file;
    std::string error;
    const std::string path = broken.file(name);
    if (!file.open(photos[lens], error) || !file.parse(error) || !file.readStage1Image(error)) return error;
    vlq::dng::Negative n = file.negative();
    change(n);
    return vlq::dng::writeDng(path, n, error) ? path : error;
  };
  // Samples up to 40000: a DNG reader taking them as signed would see negatives.
  const std::string bright = rewritten(3, "lens_3_bright.dng", [](vlq::dng::Negative& n) {
    cv::Mat samples = n.stage1.clone();
    samples(cv::Rect(100, 100, 8, 8)).setTo(40000);
    n.setStage1Image(samples);
  });
  // Blue first: its reds and blues would be blended with the others' blues
  // and reds.
  const std::string bggr = rewritten(2, "lens_2_bggr.dng", [](vlq::dng::Negative& n) {
    n.cfaPattern = {vlq::dng::kBlue, vlq::dng::kGreen, vlq::dng::kGreen, vlq::dng::kRed};
  });
  ASSERT_TRUE(std::filesystem::exists(bright)) << bright;
  ASSERT_TRUE(std::filesystem::exists(bggr)) << bggr;
  const std::string linear = broken.file("lens_3_linear.dng");
  ASSERT_TRUE(halvo_test::writeLinearRawDng(linear, 1024, 1024));

  struct Case {
    const char* name;
    int lens;              // lens whose file is replaced, -1: none
    std::string file;      // its replacement
    std::string blamed;    // what the ERROR must name (default: the output)
    int width;
    std::string dst;       // the output's name in the folder (default: <name>.dng)
    int status;
  };
  const Case cases[] = {
      {"jpeg_first", 0, jpeg, jpeg, kOutWidth, "", 254},
      {"cut_lens_3", 3, cut, cut, kOutWidth, "", 254},
      {"bright_lens_3", 3, bright, bright, kOutWidth, "", 254},
      {"linear_lens_3", 3, linear, linear, kOutWidth, "", 254},
      {"bggr_lens_2", 2, bggr, bggr, kOutWidth, "", 254},
      {"odd_width", -1, "", "", 1023, "", 254},
      {"missing_folder", -1, "", "", kOutWidth, "no_such_folder/pano.dng", 254},
      // A DNG under another format's name, or none.
      {"jpeg_name", -1, "", "", kOutWidth, "pano.jpg", 254},
      {"no_ending", -1, "", "", kOutWidth, "pano", 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = baseJob(c.name);
    if (c.lens >= 0) job.files[c.lens] = c.file;
    job.width = c.width;
    job.dst = broken.file(c.dst.empty() ? std::string(c.name) + ".dng" : c.dst);
    const std::string blamed = c.blamed.empty() ? job.dst : c.blamed;
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, c.status) << result.output;
    bool named = false;
    for (const auto& line : halvo_test::logTexts(result.output, "ERROR")) {
      if (line.find(blamed) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << result.output;
    EXPECT_FALSE(std::filesystem::exists(job.dst));
    for (const auto& name : broken.names()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

}  // namespace
