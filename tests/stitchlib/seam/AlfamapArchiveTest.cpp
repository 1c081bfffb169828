// The alpha-map archive: its byte layout, loading it back, and what a loader
// refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SeamTestRig.h"

namespace {

using seam_test::Rig;

// At 360 columns one column is one degree, so the 10-degree overlap gives strips 20 columns wide.
constexpr int kW = 360, kH = 180, kFish = 96;

// Lens yaws 7, 67, ... : the archive still carries the nominal 0, 60, ...
const Rig& rig() {
  // Built once, on the first call. The images are rendered before the offset string is replaced,
  // so they keep the yaws makeRig gave them.
  static const Rig r = [] {
    Rig built = seam_test::makeRig(kFish, kW);
    built.offset = halvo_test::ringOffset(6, kFish, kFish, kFish * 0.484f, seam_test::kLensType,
                                          1, 7.0f);
    return built;
  }();
  return r;
}

// Copying the bytes avoids misaligned reads. Nothing checks the range: at + sizeof(T) must stay
// within the block.
template <typename T>
T field(const std::vector<uint8_t>& block, size_t at) {
  T value;
  std::memcpy(&value, block.data() + at, sizeof(T));
  return value;
}

template <typename T>
void setField(std::vector<uint8_t>& block, size_t at, T value) {
  std::memcpy(block.data() + at, &value, sizeof(T));
}

// The builder and its archive are made once and shared by the tests in this suite, so a test that
// alters bytes works on its own copy.
class Archive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    builder = new vlq::Alfamap();
    ASSERT_TRUE(seam_test::build(*builder, rig(), rig().images, kW, kH, 1, false));
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(builder->createAlfaArchive(data, length), 0);
    // Copied before the release, which takes the block back and is expected to null the pointer.
    bytes = new std::vector<uint8_t>(static_cast<uint8_t*>(data),
                                     static_cast<uint8_t*>(data) + length);
    EXPECT_EQ(builder->releaseAlfaArchive(data), 0);
    EXPECT_EQ(data, nullptr);
  }
  static void TearDownTestSuite() {
    delete builder;
    delete bytes;
  }
  static vlq::Alfamap* builder;
  static std::vector<uint8_t>* bytes;
};
vlq::Alfamap* Archive::builder = nullptr;
std::vector<uint8_t>* Archive::bytes = nullptr;

TEST_F(Archive, FieldsSitAtTheirOffsets) {
  const std::vector<uint8_t>& b = *bytes;
  // Masks of 180 rows x 20 columns (the strip, uncut in scale), step 20.
  ASSERT_EQ(b.size(), 64u + 24u + 6u * 180u * 20u);
  EXPECT_EQ(std::memcmp(b.data(), "Alfamap", 7), 0);
  // The name's terminator and the padding behind it must be zero, so no stray memory reaches the
  // archive.
  for (int i = 7; i < 32; ++i) EXPECT_EQ(b[i], 0) << "magic byte " << i;
  EXPECT_EQ(field<int32_t>(b, 32), 1);
  EXPECT_EQ(field<int32_t>(b, 36), 0);
  EXPECT_EQ(field<int32_t>(b, 40), 1);  // panorama type
  EXPECT_EQ(field<int32_t>(b, 44), 6);
  EXPECT_EQ(field<float>(b, 48), 10.0f);
  // Six floats fill bytes 52 to 75, which puts the column count at 76.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(field<float>(b, 52 + 4 * i), 60.0f * i) << i;
  EXPECT_EQ(field<int32_t>(b, 76), 20);
  EXPECT_EQ(field<int32_t>(b, 80), 180);
  EXPECT_EQ(field<int32_t>(b, 84), 20);
  // Seam masks hold 255 (camera k - 1) or 0 (camera k), seeded edges kept.
  for (int k = 0; k < 6; ++k) {
    // Mask k starts at 88 + 3600 k; the sixth ends at 88 + 21600 = 21688, the size of the block.
    const uint8_t* mask = b.data() + 88 + k * 3600;
    for (int r = 0; r < 180; ++r) {
      EXPECT_EQ(mask[r * 20], 255) << "seam " << k << " row " << r;
      EXPECT_EQ(mask[r * 20 + 19], 0) << "seam " << k << " row " << r;
    }
    for (int i = 0; i < 3600; ++i) ASSERT_TRUE(mask[i] == 0 || mask[i] == 255);
  }
}

TEST_F(Archive, LoadingAtTheBuildersSizeReproducesItsMapsAndWritesTheSameArchive) {
  vlq::Alfamap loaded;
  ASSERT_EQ(loaded.loadAlfaArchive(bytes->data(), kW, kH, false,
                                   static_cast<int64_t>(bytes->size())),
            0);
  for (int i = 0; i < 6; ++i) {
    // Compared without tolerance: maps rebuilt from the stored masks must equal the builder's bit
    // for bit.
    EXPECT_EQ(cv::norm(seam_test::alpha(loaded, i), seam_test::alpha(*builder, i), cv::NORM_INF),
              0.0)
        << "lens " << i;
  }
  void* again = nullptr;
  int length = 0;
  ASSERT_EQ(loaded.createAlfaArchive(again, length), 0);
  // Must hold before the memcmp, which would otherwise read past the shorter block.
  ASSERT_EQ(length, static_cast<int>(bytes->size()));
  EXPECT_EQ(std::memcmp(again, bytes->data(), length), 0);
  loaded.releaseAlfaArchive(again);
}

TEST_F(Archive, TheMagicIsReadAsACString) {
  std::vector<uint8_t> junk = *bytes;
  // Fills bytes 8 to 31 with 0xA8 to 0xBF. Byte 7 stays zero, so the string still ends after the
  // name.
  for (int i = 8; i < 32; ++i) junk[i] = static_cast<uint8_t>(0xA0 + i);
  vlq::Alfamap loaded;
  EXPECT_EQ(loaded.loadAlfaArchive(junk.data(), kW, kH, false), 0);

  int major = -1, minor = -1;
  std::vector<uint8_t> unterminated = junk;
  unterminated[7] = 's';
  const cv::Mat before = seam_test::alpha(loaded, 3);
  // A changed version, half the size and the grid flag would each show if the refused load had
  // stored anything before checking the magic.
  setField<int32_t>(unterminated, 32, 9);
  EXPECT_EQ(loaded.loadAlfaArchive(unterminated.data(), kW / 2, kH / 2, true), -1);
  loaded.getVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(cv::norm(seam_test::alpha(loaded, 3), before, cv::NORM_INF), 0.0);
}

TEST_F(Archive, TheVersionComesFromTheLastLoadedArchive) {
  std::vector<uint8_t> b = *bytes;
  setField<int32_t>(b, 32, 3);
  setField<int32_t>(b, 36, 7);
  vlq::Alfamap loaded;
  int major = -1, minor = -1;
  loaded.getVersion(major, minor);
  // Folds both numbers into one: 1.0, reported before any load, gives 10, and 3.7 gives 37.
  EXPECT_EQ(major * 10 + minor, 10);
  ASSERT_EQ(loaded.loadAlfaArchive(b.data(), kW, kH, true), 0);
  loaded.getVersion(major, minor);
  EXPECT_EQ(major * 10 + minor, 37);
}

TEST_F(Archive, HeadersThatCannotBeRightAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    size_t at;
    int32_t value;
    int64_t length;  // -1: none given
  };
  const int64_t whole = static_cast<int64_t>(bytes->size());
  // An offset of 0 means no field is changed. Cases with length -1 must be refused from the header
  // values alone.
  const std::vector<Case> cases = {
      {"one byte short", 0, 0, whole - 1},
      {"shorter than the header", 0, 0, 40},
      {"no cameras", 44, 0, -1},
      {"negative camera count", 44, -2, -1},
      {"more cameras than the block holds", 44, 7, whole},
      {"zero columns", 76, 0, -1},
      {"negative rows", 80, -1, -1},
      {"step below the columns", 84, 19, -1},
      {"masks larger than any archive", 80, 1 << 30, -1},
  };
  // A good load comes first, so there are maps that a refused load could damage.
  vlq::Alfamap loaded;
  ASSERT_EQ(loaded.loadAlfaArchive(bytes->data(), kW, kH, false), 0);
  const cv::Mat before = seam_test::alpha(loaded, 0);
  for (const Case& c : cases) {
    std::vector<uint8_t> b = *bytes;
    if (c.at) setField<int32_t>(b, c.at, c.value);
    setField<int32_t>(b, 40, 2);  // would move every seam if it were taken
    // The vector keeps its full size in the short cases; just the length passed in shrinks.
    EXPECT_EQ(loaded.loadAlfaArchive(b.data(), kW, kH, false, c.length), -1) << c.what;
    EXPECT_EQ(cv::norm(seam_test::alpha(loaded, 0), before, cv::NORM_INF), 0.0) << c.what;
  }
  EXPECT_EQ(loaded.loadAlfaArchive(nullptr, kW, kH, false), -1);
  EXPECT_EQ(loaded.loadAlfaArchive(bytes->data(), 1, kH, false), -1);
}

TEST(ArchiveRelease, NullAndUnbuiltObjects) {
  void* none = nullptr;
  vlq::Alfamap alfamap;
  EXPECT_EQ(alfamap.releaseAlfaArchive(none), 0);
  EXPECT_EQ(none, nullptr);
  int length = 5;
  // Any non-null pointer and non-zero length will do: they show that the failed call clears both.
  void* block = &length;
  EXPECT_EQ(alfamap.createAlfaArchive(block, length), -1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0);
}

}  // namespace
