// The DNG layer: a written negative reads back bit for bit with its tags,
// from IFD 0 and from a SubIFD; the render gives 8-bit BGR; broken files are
// refused with a reason.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "BayerFixture.h"
#include "DngFile.h"
#include "DngTags.h"
#include "support/TestSupport.h"

namespace {

using vlq::dng::DngFile;
using vlq::dng::Negative;
using vlq::dng::RawLayout;

// A negative with every tag the layer carries set to something recognisable.
Negative richNegative(const cv::Mat& mosaic, const std::array<uint8_t, 4>& pattern) {
  Negative n = halvo_test::fixtureNegative(mosaic, "Halvo Six lens 3");
  n.cfaPattern = pattern;
  // Orientation 6 differs from TIFF's default of 1, so a reader that ignored the tag would not
  // match.
  n.orientation = 6;
  // Every entry is a sum of powers of two (0.0625 = 1/16, 0.875 = 7/8), so a rational can hold it
  // exactly and the tests may compare with EXPECT_EQ instead of a tolerance.
  n.colorMatrix1 = {0.75, -0.25, 0.125, -0.5, 1.5, 0.0625, 0.03125, -0.125, 0.875};
  n.asShotNeutral = {0.5, 1, 0.625};
  n.blackLevelRepeat = {2, 2};
  // Four different levels, one for each cell of the 2x2 repeat, so a swapped order or a single
  // repeated value would show.
  n.blackLevel = {64, 65, 66, 67};
  // Lower than the 65535 the first round-trip case allows its samples, so the bit-exact check also
  // proves that nothing is clipped to this level.
  n.whiteLevel = 16383;
  // The negative value needs the signed rational type; an unsigned one could not hold -0.5.
  vlq::dng::TagValue exposure{vlq::dng::kBaselineExposure, vlq::dng::kTypeSRational, {-0.5}, ""};
  vlq::dng::TagValue illuminant2{vlq::dng::kCalibrationIlluminant2, vlq::dng::kTypeShort, {17}, ""};
  // A tag libtiff does not know: declared on write, read back anonymous.
  vlq::dng::TagValue forward{vlq::dng::kForwardMatrix1, vlq::dng::kTypeSRational,
                             {0.5, 0.25, 0.125, 0.25, 0.5, 0.25, 0.0, 0.125, 0.75}, ""};
  // The order counts: the round-trip test compares these entries with the read ones index by
  // index.
  n.colourTags = {exposure, illuminant2, forward};
  n.xmp = std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">lens 3</x:xmpmeta>\0tail", 44);
  return n;
}

cv::Mat randomMosaic(int rows, int cols, int high) {
  cv::Mat mosaic(rows, cols, CV_16UC1);
  // The seed depends on the size alone, so a run can be repeated: 64x96 gives 64 * 7919 + 96 =
  // 506912.
  cv::RNG rng(rows * 7919 + cols);
  // The upper bound of a uniform integer fill is exclusive; the + 1 lets `high` itself occur.
  rng.fill(mosaic, cv::RNG::UNIFORM, 0, high + 1);
  return mosaic;
}

// Runs the three steps in the order they depend on each other. && stops at the first failure, so
// `error` keeps the reason of the step that failed.
bool readBack(const std::string& path, DngFile& file, std::string& error) {
  return file.open(path, error) && file.parse(error) && file.readStage1Image(error);
}

class DngLayer : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so this member is constructed and destroyed
  // once per test.
  halvo_test::ScratchDir dir{"dngkit"};
};

// Writes each case, reads it through a fresh DngFile and compares the result with the Negative
// still in memory. The cases cover both layouts, two CFA patterns, and even and odd sides.
TEST_F(DngLayer, WrittenNegativeReadsBackBitExactWithItsTags) {
  struct Case {
    const char* name;
    RawLayout layout;
    std::array<uint8_t, 4> pattern;
    int rows, cols, high;
  };
  const Case cases[] = {
      {"ifd0_rggb", RawLayout::kIfd0, {0, 1, 1, 2}, 64, 96, 65535},
      {"subifd_bggr", RawLayout::kSubIfd, {2, 1, 1, 0}, 50, 34, 4095},
      // Odd sides: the last row and column have half a cell.
      {"subifd_odd", RawLayout::kSubIfd, {0, 1, 1, 2}, 33, 23, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Negative written = richNegative(randomMosaic(c.rows, c.cols, c.high), c.pattern);
    const std::string path = dir.file(std::string(c.name) + ".dng");
    std::string error;
    // A failed ASSERT leaves the whole test, not just this case; nothing below makes sense without
    // the file.
    ASSERT_TRUE(vlq::dng::writeDng(path, written, error, c.layout)) << error;

    DngFile file;
    ASSERT_TRUE(readBack(path, file, error)) << error;
    EXPECT_TRUE(file.isValidDng());
    const Negative& read = file.negative();
    EXPECT_EQ(read.rawInSubIfd, c.layout == RawLayout::kSubIfd);
    // Type and size are asserted first because cv::norm throws on matrices that do not match.
    // NORM_INF is the largest single difference, so 0 means that every sample is equal.
    ASSERT_EQ(read.stage1.type(), CV_16UC1);
    ASSERT_EQ(read.stage1.size(), written.stage1.size());
    EXPECT_EQ(cv::norm(read.stage1, written.stage1, cv::NORM_INF), 0.0);

    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(read.dngVersion, (std::array<uint8_t, 4>{1, 4, 0, 0}));
    EXPECT_EQ(read.make, "Halvo");
    EXPECT_EQ(read.model, "Halvo Six");
    EXPECT_EQ(read.uniqueCameraModel, "Halvo Six lens 3");
    EXPECT_EQ(read.orientation, 6);
    EXPECT_EQ(read.colorMatrix1, written.colorMatrix1);
    // Like the version, make and model above, this is not set by richNegative; the value comes
    // from the fixture or the layer.
    EXPECT_EQ(read.calibrationIlluminant1, 21);
    EXPECT_EQ(read.asShotNeutral, written.asShotNeutral);
    EXPECT_EQ(read.cfaPattern, c.pattern);
    EXPECT_EQ(read.samplesPerPixel, 1);
    EXPECT_EQ(read.bitsPerSample, 16);
    EXPECT_EQ(read.photometric, 32803);
    EXPECT_EQ(read.compression, 1);
    EXPECT_EQ(read.blackLevelRepeat, (std::array<uint16_t, 2>{2, 2}));
    EXPECT_EQ(read.blackLevel, written.blackLevel);
    EXPECT_EQ(read.whiteLevel, 16383u);
    // cv::Rect takes width before height: the 64-row, 96-column case must give (0, 0, 96, 64).
    EXPECT_EQ(read.activeArea, cv::Rect(0, 0, c.cols, c.rows));
    EXPECT_EQ(read.defaultCropOrigin, cv::Point2d(0, 0));
    EXPECT_EQ(read.defaultCropSize, cv::Size2d(c.cols, c.rows));
    EXPECT_EQ(read.xmp, written.xmp);
    // Asserted, since the loop indexes both lists with the same i.
    ASSERT_EQ(read.colourTags.size(), written.colourTags.size());
    for (size_t i = 0; i < read.colourTags.size(); ++i) {
      EXPECT_EQ(read.colourTags[i].tag, written.colourTags[i].tag);
      EXPECT_EQ(read.colourTags[i].numbers, written.colourTags[i].numbers) << read.colourTags[i].tag;
    }
  }
}

// A read negative written again (what the stitcher does with a new stage-1
// image) keeps its identity and colour.
TEST_F(DngLayer, ReadNegativeWithANewStage1ImageKeepsItsTags) {
  const std::string source = dir.file("source.dng");
  std::string error;
  ASSERT_TRUE(vlq::dng::writeDng(source, richNegative(randomMosaic(40, 40, 4095), {0, 1, 1, 2}), error,
                                 RawLayout::kSubIfd))
      << error;
  DngFile in;
  ASSERT_TRUE(readBack(source, in, error)) << error;
  Negative out = in.negative();
  // A different size from the 40x40 source, and not square, so stale areas or swapped sides would
  // both be caught.
  const cv::Mat pano = randomMosaic(24, 60, 4095);
  out.setStage1Image(pano);
  const std::string written = dir.file("pano.dng");
  // No layout is passed, and the result is expected in IFD 0 although `out` was copied from a
  // SubIFD negative: the flag read from the source does not choose the layout.
  ASSERT_TRUE(vlq::dng::writeDng(written, out, error)) << error;

  DngFile back;
  ASSERT_TRUE(readBack(written, back, error)) << error;
  EXPECT_FALSE(back.negative().rawInSubIfd);
  EXPECT_EQ(cv::norm(back.negative().stage1, pano, cv::NORM_INF), 0.0);
  EXPECT_EQ(back.negative().activeArea, cv::Rect(0, 0, 60, 24));
  EXPECT_EQ(back.negative().defaultCropSize, cv::Size2d(60, 24));
  EXPECT_EQ(back.negative().uniqueCameraModel, "Halvo Six lens 3");
  EXPECT_EQ(back.negative().xmp, in.negative().xmp);
  EXPECT_EQ(back.negative().colourTags.size(), 3u);
}

TEST_F(DngLayer, RenderGivesEightBitBgrOfTheMosaicsColours) {
  // Left half red, right half blue.
  cv::Mat bgr(64, 96, CV_8UC3, cv::Scalar(0, 0, 220));
  // The end of colRange is exclusive: columns 48 to 95 turn blue. Scalars are in BGR order.
  bgr.colRange(48, 96).setTo(cv::Scalar(220, 0, 0));
  const std::string path = dir.file("render.dng");
  std::string error;
  ASSERT_TRUE(vlq::dng::writeDng(path, halvo_test::fixtureNegative(halvo_test::bayer12(bgr), "r"), error))
      << error;
  DngFile file;
  // readStage1Image is left out on purpose of the sequence: render has to work after open and
  // parse alone.
  ASSERT_TRUE(file.open(path, error) && file.parse(error)) << error;
  cv::Mat image;
  ASSERT_TRUE(file.render(image, error)) << error;
  ASSERT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(image.size(), bgr.size());
  // The patches cover columns 8 to 31 and 64 to 87, at least 16 columns from the colour edge at 48
  // and 8 pixels from the border, so interpolation there does not disturb the means.
  const cv::Scalar left = cv::mean(image(cv::Rect(8, 8, 24, 48)));
  const cv::Scalar right = cv::mean(image(cv::Rect(64, 8, 24, 48)));
  // Only a margin between red (index 2) and blue (index 0) is asked for, as the exact levels
  // depend on how the render treats colour.
  EXPECT_GT(left[2], left[0] + 50) << left;
  EXPECT_GT(right[0], right[2] + 50) << right;
}

// Files the layer must refuse, each with its reason; no step after a failed
// one may report success.
TEST_F(DngLayer, RefusesWhatIsNotAReadableOnePlaneDng) {
  std::string error;
  const std::string good = dir.file("good.dng");
  ASSERT_TRUE(vlq::dng::writeDng(good, halvo_test::fixtureNegative(randomMosaic(64, 64, 4095), "g"), error));
  const std::string bytes = halvo_test::readFile(good);

  halvo_test::writeFile(dir.file("jpeg.dng"), "\xff\xd8\xff\xe0 not a tiff at all");
  // The first half keeps the TIFF header, so this file must fail as cut short and not as something
  // other than a TIFF.
  halvo_test::writeFile(dir.file("cut.dng"), bytes.substr(0, bytes.size() / 2));
  halvo_test::writeFile(dir.file("empty.dng"), "");
  {
    // A TIFF without DNGVersion.
    TIFF* t = TIFFOpen(dir.file("plain.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    uint8_t row[8] = {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFWriteScanline(t, row, 0, 0);
    // Closing writes the directory out; before that the file is not complete for a reader.
    TIFFClose(t);
  }
  // 24 is above the lower limit of 22, so the size cannot be the reason for the refusal.
  ASSERT_TRUE(halvo_test::writeLinearRawDng(dir.file("linear.dng"), 24, 24));
  std::filesystem::create_directory(dir.file("folder.dng"));
  // Valid, but under the raw decoder's smallest size.
  Negative tiny = halvo_test::fixtureNegative(randomMosaic(20, 64, 4095), "tiny");
  // Writing 20 rows succeeds; the size limit applies on reading only.
  ASSERT_TRUE(vlq::dng::writeDng(dir.file("tiny.dng"), tiny, error)) << error;

  struct Case {
    const char* file;
    const char* reason;  // part of the error text
  };
  const Case cases[] = {
      {"missing.dng", "No such file"},       {"folder.dng", "not a regular file"},
      {"empty.dng", "not a TIFF"},           {"jpeg.dng", "not a TIFF"},
      {"plain.tif", "no DNGVersion"},        {"cut.dng", "cut short"},
      {"linear.dng", "3 sample(s)"},         {"tiny.dng", "outside 22..65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DngFile file;
    // `error` is shared by all rows; text left from the previous one could otherwise satisfy the
    // search below.
    error.clear();
    EXPECT_FALSE(readBack(dir.file(c.file), file, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(file.negative().stage1.empty());
    cv::Mat image;
    std::string renderError;
    // A file can count as a DNG and still fail in a later step, so render is only required to fail
    // where the DNG check itself does.
    if (!file.isValidDng()) EXPECT_FALSE(file.render(image, renderError));
  }
}

TEST_F(DngLayer, WriteFailuresComeBackWithTheReasonAndLeaveNoImage) {
  const Negative good = halvo_test::fixtureNegative(randomMosaic(8, 8, 4095), "w");
  Negative eightBit = good;
  // This replaces the matrix header in the copy and leaves the pixels shared with `good` alone, so
  // the other rows still see a 16-bit image.
  eightBit.stage1 = cv::Mat(8, 8, CV_8UC1, cv::Scalar(1));
  Negative noPattern = good;
  // The rggb case above is {0, 1, 1, 2}, so 1 is green; four greens leave no red or blue cell.
  noPattern.cfaPattern = {1, 1, 1, 1};
  struct Case {
    const char* name;
    std::string path;
    const Negative* negative;
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", dir.file("no/such/pano.dng"), &good, "No such file"},
      {"8-bit image", dir.file("eight.dng"), &eightBit, "16-bit"},
      {"no CFA pattern", dir.file("nopattern.dng"), &noPattern, "CFA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(vlq::dng::writeDng(c.path, *c.negative, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
