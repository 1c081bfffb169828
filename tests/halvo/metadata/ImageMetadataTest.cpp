/*
 * Checks three things about photo metadata: how text is split into pieces, how a gyro reading is
 * taken from the Exif user comment, and how spherical XMP tags are written through the exiv2 tool.
 * The fixture makes plain JPEGs in a scratch folder and hands their paths to ImageMetadata.
 * Results come back as captured standard output, as the argument list, or from a separate run of
 * exiv2 on the same file, so the tags are confirmed by another reader than the code under test.
 * exiv2 must be installed for this.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "model/ImageMetadata.h"
#include "support/TestSupport.h"

namespace {

class Metadata : public testing::Test {
 protected:
  void SetUp() override {
    scratch = std::make_unique<halvo_test::ScratchDir>("metadata");
    dir = scratch->path();
  }
  void TearDown() override { scratch.reset(); }

  // OpenCV takes the format from the ending, so name must end in .jpg. cv::Mat wants rows first,
  // hence height before width. A second call with the same name writes over the first picture.
  std::string jpeg(const std::string& name, int width = 64, int height = 32) {
    std::string path = dir + "/" + name;
    cv::imwrite(path, cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 120, 200)));
    return path;
  }

  // Sets the Exif user comment with the exiv2 tool, as the camera would.
  std::string photoWithComment(const std::string& comment) {
    std::string path = jpeg("photo.jpg");
    // The whole -M command is one argument, so blanks inside the comment reach exiv2 unchanged.
    // EXPECT is used since ASSERT cannot return from a function that gives a value. The photo is
    // made anew on each call, so no comment of an earlier row remains.
    EXPECT_TRUE(halvo_test::runTool(
        "exiv2", {"-M", "set Exif.Photo.UserComment charset=Ascii " + comment, path}));
    return path;
  }

  std::string exiv2Listing(const std::string& path) {
    return halvo_test::runProcess("exiv2", {"-px", path}, dir + "/listing.txt").output;
  }

  // The XMP keys and their values, as exiv2 prints them ("key value" lines).
  std::map<std::string, std::string> exiv2Values(const std::string& path) {
    // X limits the listing to XMP, k and v print only key and value.
    const std::string text =
        halvo_test::runProcess("exiv2", {"-PXkv", path}, dir + "/values.txt").output;
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string key, value;
      fields >> key;
      // std::ws drops the padding after the key; the rest of the line is the value, blanks
      // included. A key without a value gets an empty string, and a repeated key keeps its last
      // value.
      std::getline(fields >> std::ws, value);
      values[key] = value;
    }
    return values;
  }

  std::unique_ptr<halvo_test::ScratchDir> scratch;
  std::string dir;
};

// A separator ends a piece: two in a row give an empty piece between them and a leading one gives
// an empty first piece, but a trailing one adds nothing. Empty text gives no pieces at all.
TEST(SplitText, PiecesTable) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a  b ", {"a", "", "b"}},
      {" a", {"", "a"}},
      {"1 2 3", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    Split(c.text, ' ', pieces);
    EXPECT_EQ(pieces, c.pieces) << "'" << c.text << "'";
  }
}

// Six numbers are needed, gx first and az sixth. Each piece that is no number costs one message
// and is passed over: five doubled blanks give five empty pieces and so 5 errors, the word "gyro"
// gives 1. A seventh number is ignored; five give no reading and no message. The f suffixes
// matter, since the values are compared exactly and 0.1f widened to double is not 0.1.
TEST_F(Metadata, GyroReadingFromUserComment) {
  struct Case {
    std::string comment;
    bool found;
    double gx, az;
    int errors;
  } cases[] = {
      {"0.1 0.2 0.3 0.4 0.5 0.6", true, 0.1f, 0.6f, 0},
      {"0.1  0.2  0.3  0.4  0.5  0.6", true, 0.1f, 0.6f, 5},
      {"gyro 1 2 3 4 5 6", true, 1, 6, 1},
      {"1 2 3 4 5", false, 0, 0, 0},
      {"1 2 3 4 5 6 7", true, 1, 6, 0},
      {"0.123456789 0 0 0 0 1", true, 0.123456789f, 1, 0},
  };
  for (const auto& c : cases) {
    std::string path = photoWithComment(c.comment);
    ImageMetadata metadata(path);
    // Capture begins after the constructor, so only what readGyro prints is counted.
    testing::internal::CaptureStdout();
    auto reading = metadata.readGyro();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(reading != nullptr, c.found) << c.comment;
    if (reading) {
      EXPECT_EQ(reading->gx, c.gx) << c.comment;
      EXPECT_EQ(reading->az, c.az) << c.comment;
    }
    int errors = 0;
    // Starting again at + 1 steps past the match just counted; without it the loop would find the
    // same one forever.
    for (size_t at = out.find("exception when read gyro data"); at != std::string::npos;
         at = out.find("exception when read gyro data", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, c.errors) << c.comment << "\n" << out;
  }
}

TEST_F(Metadata, NoReadingWithoutExifOrFile) {
  ImageMetadata plain(jpeg("plain.jpg"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(plain.readGyro(), nullptr);
  // The whole output is compared, so any additional text, even a line break, fails here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No Exif data found in the file");

  testing::internal::CaptureStdout();
  // Constructed inside the capture, so the message is seen whether the constructor or readGyro
  // prints it.
  ImageMetadata missing(dir + "/missing.jpg");
  EXPECT_EQ(missing.readGyro(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("open file failed:"), std::string::npos);
}

TEST_F(Metadata, ArgumentListNamesSizeAndEndsWithThePath) {
  std::string path = jpeg("large.jpg", 7680, 3840);
  auto args = ImageMetadata(path).exiv2Arguments();
  // The indexing below relies on this size, so a mismatch must end the test here.
  ASSERT_EQ(args.size(), 21u);
  EXPECT_EQ(args[3], "add Xmp.GPano.CroppedAreaImageWidthPixels 7680");
  EXPECT_EQ(args[5], "add Xmp.GPano.CroppedAreaImageHeightPixels 3840");
  EXPECT_EQ(args[7], "add Xmp.GPano.FullPanoWidthPixels 7680");
  EXPECT_EQ(args.back(), path);
}

TEST_F(Metadata, SphericalMetadataWrittenByTheToolBesideTheExecutable) {
  // The blanks in the name show that the path reaches the tool as a single argument.
  std::string path = jpeg("with space pano.jpg", 128, 64);
  bool ran = false;
  ImageMetadata(path).writeSphericalMetadata(ran);
  std::string listing = exiv2Listing(path);
  for (const char* expected :
       {"Xmp.GPano.ProjectionType", "Xmp.GPano.CroppedAreaImageWidthPixels",
        "Xmp.GPano.CroppedAreaImageHeightPixels", "Xmp.GPano.FullPanoWidthPixels",
        "Xmp.GPano.FullPanoHeightPixels", "Xmp.GPano.CroppedAreaLeftPixels",
        "Xmp.GPano.CroppedAreaTopPixels", "Xmp.GPano.InitialViewVerticalFOVDegrees",
        "Xmp.GPano.CaptureSoftware", "Xmp.GPano.StitchingSoftware"}) {
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  }
  EXPECT_NE(listing.find("equirectangular"), std::string::npos);
  EXPECT_NE(listing.find("128"), std::string::npos);
  // Each size in its own field: the whole 128 x 64 image is the whole panorama.
  const std::map<std::string, std::string> values = exiv2Values(path);
  const std::pair<const char*, const char*> expected[] = {
      {"Xmp.GPano.ProjectionType", "equirectangular"},
      {"Xmp.GPano.CroppedAreaImageWidthPixels", "128"},
      {"Xmp.GPano.CroppedAreaImageHeightPixels", "64"},
      {"Xmp.GPano.FullPanoWidthPixels", "128"},
      {"Xmp.GPano.FullPanoHeightPixels", "64"},
      {"Xmp.GPano.CroppedAreaLeftPixels", "0"},
      {"Xmp.GPano.CroppedAreaTopPixels", "0"},
  };
  for (const auto& [key, value] : expected) {
    const auto found = values.find(key);
    // ASSERT, because found is dereferenced on the next line.
    ASSERT_NE(found, values.end()) << key << "\n" << listing;
    EXPECT_EQ(found->second, value) << key;
  }
  // imread gives an empty Mat with 0 columns when it cannot decode, so this shows the picture
  // survived the tagging.
  EXPECT_NE(cv::imread(path).cols, 0);
}

// Only a relative name can begin with a dash, so the test moves into the scratch folder. The
// current folder belongs to the whole process and is put back before the result is read. The "./"
// prefix keeps exiv2 from reading "-pano.jpg" as options.
TEST_F(Metadata, FileNameStartingWithDashIsNotTakenForAnOption) {
  std::string path = jpeg("-pano.jpg", 128, 64);
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ImageMetadata relative("-pano.jpg");
  EXPECT_EQ(relative.exiv2Arguments().back(), "./-pano.jpg");
  bool ran = false;
  relative.writeSphericalMetadata(ran);
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_NE(exiv2Listing(path).find("Xmp.GPano.ProjectionType"), std::string::npos);
}

// Two different failures: a program that cannot be started, and /bin/false, which starts and exits
// with a non-zero status. The second must name the picture. After both, the file must still carry
// no GPano tag.
TEST_F(Metadata, MissingOrFailingToolIsReported) {
  std::string path = jpeg("pano.jpg");
  testing::internal::CaptureStdout();
  ImageMetadata(path).writeSphericalMetadataWith(dir + "/no-such-tool");
  std::string missing = testing::internal::GetCapturedStdout();
  EXPECT_NE(missing.find("call exiv2 error"), std::string::npos) << missing;

  testing::internal::CaptureStdout();
  ImageMetadata(path).writeSphericalMetadataWith("/bin/false");
  std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_NE(failed.find("ERROR"), std::string::npos) << failed;
  EXPECT_NE(failed.find(path), std::string::npos) << failed;
  EXPECT_EQ(exiv2Listing(path).find("GPano"), std::string::npos);
}

}  // namespace
