// The reader must survive any file: truncated, mutated or random content only
// ever gives true or false, and true only for a well-formed file with the
// elements a job needs.

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <random>

#include "../support/TestSupport.h"
#include "ParamFiles.h"
#include "llog.h"
#include "model/StitchParam.h"

namespace {

std::string fullFeaturedFile() {
  halvo_test::ParamFile file = halvo_test::videoParamFile(2, "/out/pano.mp4");
  file.preference =
      "<preference><encode useHardware=\"1\" threads=\"3\"/><decode useHardware=\"0\" "
      "threads=\"2\" count=\"4\"/><blender type=\"cpu\"/></preference>";
  file.blend =
      "<blend samplingLevel=\"fast\" mode=\"stereo_top_left\" useOpticalFlow=\"true\">"
      "<offset><pano>p</pano><stereoLeft>l</stereoLeft><stereoRight>r</stereoRight></offset>"
      "</blend>";
  file.gyro =
      "<gyro version=\"1\" type=\"3\" filter=\"ekf\" enable=\"1\"><gyroData gx=\"1\" gy=\"2\" "
      "gz=\"3\" ax=\"0\" ay=\"0\" az=\"1\"/><timeOffset>0.1</timeOffset><files><file>/g.bin</file>"
      "</files></gyro>";
  return file.text();
}

// Reads `content` as a parameter file with logging and printing silenced.
class QuietReader {
 public:
  explicit QuietReader(const std::string& path) : path(path) {
    saved = vlq::Configuration::GetInstance().threshold;
    vlq::Configuration::GetInstance().threshold = vlq::LLOG_LEVEL_ERROR + 1;
  }
  ~QuietReader() { vlq::Configuration::GetInstance().threshold = saved; }
  // Standard output is captured only while the reader runs, so that the
  // test's own failure messages still show.
  bool read(const std::string& content) {
    halvo_test::writeFile(path, content);
    StitchParam param;
    testing::internal::CaptureStdout();
    const bool accepted = param.parseXml(path);
    testing::internal::GetCapturedStdout();
    return accepted;
  }
  // Why the file just read cannot be a job, judged by TinyXML on its own;
  // empty when it could be one.
  std::string whyNotAJob() const {
    TiXmlDocument doc(path);
    if (!doc.LoadFile(TIXML_DEFAULT_ENCODING)) return std::string("not well-formed: ") + doc.ErrorDesc();
    const TiXmlElement* root = doc.FirstChildElement("stitchParam");
    if (!root) return "no <stitchParam>";
    for (const char* needed : {"input", "blend", "output"}) {
      if (!root->FirstChildElement(needed)) return std::string("no <") + needed + ">";
    }
    return "";
  }

 private:
  std::string path;
  int32_t saved;
};

}  // namespace

// A cut anywhere before the root element's end tag is complete is refused.
TEST(ParamReaderRobustness, EveryTruncationOfAFullFileIsRefused) {
  halvo_test::ScratchDir dir("truncated");
  std::string full = fullFeaturedFile();
  full.erase(full.find_last_not_of(" \n") + 1);
  ASSERT_EQ(full.substr(full.size() - 14), "</stitchParam>");
  {
    StitchParam param;
    halvo_test::writeFile(dir.file("full.xml"), full);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(param.parseXml(dir.file("full.xml")));
    testing::internal::GetCapturedStdout();
  }
  QuietReader reader(dir.file("cut.xml"));
  for (size_t length = 0; length < full.size(); ++length) {
    EXPECT_FALSE(reader.read(full.substr(0, length))) << full.substr(0, length);
  }
}

TEST(ParamReaderRobustness, MutatedAndRandomFiles) {
  halvo_test::ScratchDir dir("mutated");
  const std::string full = fullFeaturedFile();
  const std::string alphabet = "<>/=\"' \n&;#x0123456789.-+eE!?[]abcdeftrusn\xff\xc3";
  std::mt19937 random(20240611);
  QuietReader reader(dir.file("mutated.xml"));
  int accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = full;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:  // replace one byte
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:  // delete a span
          text.erase(at, 1 + random() % 16);
          break;
        case 2:  // duplicate a span elsewhere
          text.insert(random() % text.size(), text.substr(at, 1 + random() % 40));
          break;
        default:  // insert a random byte
          text.insert(text.begin() + at, static_cast<char>(random() % 256));
          break;
      }
      if (text.empty()) text = "<";
    }
    if (reader.read(text)) {
      ++accepted;
      EXPECT_EQ(reader.whyNotAJob(), "") << "accepted:\n" << text;
    }
  }
  // Both answers come up, so the check above has cases to judge.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 1500);
  for (int round = 0; round < 200; ++round) {
    std::string text(random() % 300, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    EXPECT_FALSE(reader.read(text)) << text;
  }
}
