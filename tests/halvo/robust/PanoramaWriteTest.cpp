// A panorama is written through its temporary file's descriptor in every
// ending a still job accepts: encoded into memory for the compressed formats,
// by name inside a step the ending waits for for the others. Each comes out
// whole at dst, with its GPano tags where the format holds them, and nothing
// else is left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "model/ImageMetadata.h"
#include "support/PanoramaTags.h"
#include "stitcher/PanoramaFile.h"
#include "support/TestSupport.h"

using halvo_test::hasPanoramaTags;

namespace {

TEST(PanoramaWrite, EveryAcceptedEndingIsWrittenWholeThroughTheDescriptor) {
  halvo_test::ScratchDir dir("panorama_write");
  cv::Mat pano(32, 64, CV_8UC3);
  cv::randu(pano, 0, 255);
  struct Case {
    std::string ending;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {".jpg", true},  {".JPEG", true}, {".jpe", true},  {".png", true},  {".tif", true},  {".tiff", true},
      {".webp", true}, {".jp2", true},  {".bmp", false}, {".ppm", false}, {".pnm", false},
      {".ras", false}, {".sr", false},  {".hdr", false}, {".pic", false}, {".pfm", false},
      {".dib", false}, {".pam", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    const std::string folder = dir.file("out" + c.ending.substr(1));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string dst = folder + "/pano" + c.ending;
    std::string error;
    ASSERT_TRUE(PanoramaFile::write(dst, pano, false, error)) << error;
    EXPECT_EQ(halvo_test::listFolder(folder), std::vector<std::string>{"pano" + c.ending});
    EXPECT_EQ(cv::imread(dst, cv::IMREAD_UNCHANGED).size(), pano.size());
    if (c.tagged) EXPECT_TRUE(hasPanoramaTags(dst));
  }
}

}  // namespace
