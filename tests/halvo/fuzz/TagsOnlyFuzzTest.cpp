// The check of what the metadata tool left reads bytes a foreign program
// wrote: a panorama the real tool tagged, then mutated (bytes changed, cut,
// inserted, a length field made huge), must never crash or hang it, and a
// file it accepts as the job's own image data (tagged or not) must decode to
// exactly what the job's own encoding decodes to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "model/ImageMetadata.h"
#include "stitcher/TagsOnlyCheck.h"
#include "support/TestSupport.h"
#include "utils/HelperProcess.h"
#include "utils/StillFormats.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readBytes(const std::string& path) {
  const std::string text = halvo_test::readFile(path);
  return Bytes(text.begin(), text.end());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  halvo_test::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(TagsOnlyFuzz, AcceptedFilesDecodeToTheJobsOwnEncoding) {
  halvo_test::ScratchDir dir("tags-only-fuzz");
  const std::string tool = ImageMetadata::exiv2ToolPath();
  ASSERT_FALSE(tool.empty()) << "the exiv2 tool is needed (package exiv2)";
  cv::Mat pano(64, 128, CV_8UC3);
  cv::randu(pano, 0, 256);
  std::mt19937 random(80);
  for (const std::string ending : {".jpg", ".png", ".tif", ".webp", ".jp2"}) {
    SCOPED_TRACE(ending);
    Bytes own;
    ASSERT_TRUE(cv::imencode(ending, pano, own));
    const cv::Mat ownPixels = cv::imdecode(own, cv::IMREAD_COLOR);
    const std::string path = dir.file("tagged" + ending);
    writeBytes(path, own);
    ImageMetadata metadata(path);
    const tags_only::Tags tags = metadata.sphericalTags();
    std::string error;
    ASSERT_EQ(runGuardedProcess(tool, metadata.exiv2Arguments(), error, 20), 0) << error;
    const Bytes tagged = readBytes(path);
    const auto format = still_formats::formatOf(path);
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes file = tagged;
      const size_t at = std::uniform_int_distribution<size_t>(0, file.size() - 1)(random);
      switch (round % 5) {
        case 0:  // a byte changed
          file[at] = static_cast<unsigned char>(file[at] ^ (1 + random() % 255));
          break;
        case 1:  // cut
          file.resize(at);
          break;
        case 2:  // bytes inserted
          file.insert(file.begin() + static_cast<long>(at), 1 + random() % 16, static_cast<unsigned char>(random()));
          break;
        case 3:  // a length or offset field made huge
          for (size_t i = at; i < std::min(file.size(), at + 4); ++i) file[i] = 0xFF;
          break;
        default:  // the file as the tool left it, a tail appended
          if (round % 2 == 0) file.insert(file.end(), 8, 0);
          break;
      }
      const std::string mutated = dir.file("mutated" + ending);
      writeBytes(mutated, file);
      const int fd = open(mutated.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const tags_only::Result result = tags_only::check(format, fd, own, tags, pano.cols, pano.rows);
      close(fd);
      if (result.verdict == tags_only::Verdict::kChanged) {
        EXPECT_FALSE(result.why.empty());
        continue;
      }
      ASSERT_NE(result.verdict, tags_only::Verdict::kNotChecked) << result.why;
      ++accepted;
      EXPECT_TRUE(samePixels(cv::imdecode(file, cv::IMREAD_COLOR), ownPixels))
          << "round " << round << ": accepted a file that does not decode to the panorama";
    }
    // The unmutated rounds, and changes inside the XMP packet's padding.
    EXPECT_GT(accepted, 0);
  }
}

}  // namespace
