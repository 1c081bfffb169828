// Every parameter file in the docs (docs/parameter-file.md and README.md, read
// from the source tree) run through the real program as it stands, from a
// folder laid out as the examples expect (photos/, clips/, hdr/, timelapse/,
// burst/ and raw/, filled from the test fixtures, and the output folders the
// page says to make), with only the output made smaller: each must end 0
// with the last line the docs describe and no ERROR or WARNING of its own.
// Fragments (a <blend> to paste, a mistake shown) must be well-formed XML of
// known names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gyro/GyroFiles.h"
#include "model/XmlNames.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

struct Block {
  std::string document;  // the markdown file it stands in
  int line;              // the line of its opening fence
  std::string xml;
};

std::vector<Block> xmlBlocks(const std::string& name) {
  std::ifstream in(std::string(HALVO_SOURCE_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Block> blocks;
  std::string line;
  int number = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (!open && line.rfind("```xml", 0) == 0) {
      blocks.push_back({name, number, ""});
      open = &blocks.back();
    } else if (open && line.rfind("```", 0) == 0) {
      open = nullptr;
    } else if (open) {
      open->xml += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << name << ": a block is not closed";
  return blocks;
}

// The <output> element's size made `width` wide, its ratio kept (even sides).
std::string smallerOutput(std::string xml, int width) {
  const size_t from = xml.find("<output");
  const size_t to = xml.find('>', from);
  if (from == std::string::npos || to == std::string::npos) return xml;
  std::string tag = xml.substr(from, to - from);
  std::smatch w, h;
  const std::regex widthAttribute("width=\"([0-9]+)\""), heightAttribute("height=\"([0-9]+)\"");
  if (!std::regex_search(tag, w, widthAttribute) || !std::regex_search(tag, h, heightAttribute)) return xml;
  const long height = std::stol(h[1]) * width / std::stol(w[1]) / 2 * 2;
  tag = std::regex_replace(tag, widthAttribute, "width=\"" + std::to_string(width) + "\"");
  tag = std::regex_replace(tag, heightAttribute, "height=\"" + std::to_string(height) + "\"");
  return xml.replace(from, to - from, tag);
}

std::string attribute(const TiXmlElement* element, const char* name) {
  const char* text = element ? element->Attribute(name) : nullptr;
  return text ? text : "";
}

void link(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

// The folder the examples run in: their inputs under the names they give.
class DocExamples : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("doc-examples");
    const std::string fixtures = HALVO_FIXTURES_DIR;
    const std::string at = dir_->path() + "/";
    link(fixtures + "/still", at + "photos");
    link(fixtures + "/raw", at + "raw");
    for (const char* shot : {"timelapse/shot_0000", "timelapse/shot_0001", "burst/shot_0", "burst/shot_1",
                             "burst/shot_2"}) {
      link(fixtures + "/still", at + shot);
    }
    for (int lens = 0; lens < 6; ++lens) {
      const std::string name = "lens_" + std::to_string(lens);
      link(fixtures + "/video/clips60/" + name + ".mp4", at + "clips/" + name + ".mp4");
      // Brackets: the photos darker and brighter, at half the size (the
      // offset scales them; the fusion costs a quarter).
      cv::Mat photo;
      cv::resize(cv::imread(fixtures + "/still/" + name + ".jpg"), photo, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
      for (const auto& [folder, gain] : {std::pair<const char*, double>{"ev-2", 0.5}, {"ev0", 1.0}, {"ev+2", 2.0}}) {
        fs::create_directories(at + "hdr/" + folder);
        cv::Mat bracket;
        photo.convertTo(bracket, CV_8UC3, gain);
        cv::imwrite(at + "hdr/" + folder + "/" + name + ".jpg", bracket);
      }
    }
    // The clips' gyro recording (version 2): the camera held still, 100
    // samples a second over the 2-second clips.
    gyro_test::GyroFileBuilder gyro;
    for (int i = 0; i <= 220; ++i) gyro.record2(i * 0.01, 0, 0, 0, 0, 0, 1);
    halvo_test::writeFile(at + "clips/gyro.bin", gyro.bytes());
    // Only the output folders the page tells its reader to make: a job makes
    // none, so an example writing elsewhere fails here as it would for them.
    for (const std::string& folder : foldersToMake()) fs::create_directories(at + folder);
    fs::create_directories(at + "jobs");
  }

  // The folders of the first `mkdir -p ...` command of docs/parameter-file.md.
  static std::vector<std::string> foldersToMake() {
    std::ifstream in(std::string(HALVO_SOURCE_DIR) + "/docs/parameter-file.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    std::smatch command;
    EXPECT_TRUE(std::regex_search(page, command, std::regex("`mkdir -p ([^`]+)`")))
        << "docs/parameter-file.md does not say which folders to make";
    std::vector<std::string> folders;
    std::istringstream words(command.size() > 1 ? command[1].str() : "");
    for (std::string word; words >> word;) folders.push_back(word);
    return folders;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static ScratchDir* dir_;
};

ScratchDir* DocExamples::dir_ = nullptr;

TEST_F(DocExamples, EveryParameterFileOfTheDocsRuns) {
  std::vector<Block> blocks;
  for (const char* name : {"docs/parameter-file.md", "README.md"}) {
    const auto found = xmlBlocks(name);
    blocks.insert(blocks.end(), found.begin(), found.end());
  }
  std::set<std::string> kinds;  // the job kinds the examples show
  for (const Block& block : blocks) {
    const std::string where = block.document + " line " + std::to_string(block.line);
    SCOPED_TRACE(where);
    TiXmlDocument document;
    document.Parse(block.xml.c_str());
    ASSERT_FALSE(document.Error()) << document.ErrorDesc() << "\n" << block.xml;
    const TiXmlElement* root = document.RootElement();
    ASSERT_NE(root, nullptr);

    if (std::string(root->Value()) != "stitchParam") {
      // A fragment: its names are known where it goes.
      TiXmlElement wrapper("stitchParam");
      wrapper.InsertEndChild(*root);
      testing::internal::CaptureStdout();
      XmlNames::warnUnknown(&wrapper);
      const std::string said = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(halvo_test::logTexts(said, "WARNING").empty()) << said;
      continue;
    }

    const TiXmlElement* input = root->FirstChildElement("input");
    const TiXmlElement* blend = root->FirstChildElement("blend");
    const std::string type = attribute(input, "type").empty() ? "image" : attribute(input, "type");
    const std::string dst = attribute(root->FirstChildElement("output"), "dst");
    const bool calibrates = blend && blend->FirstChildElement("calibration");
    const bool stereo = attribute(blend, "mode").rfind("stereo", 0) == 0;
    kinds.insert(type + (stereo ? " stereo" : "") + (calibrates ? " calibration" : ""));

    const std::string name = "jobs/" + std::to_string(&block - blocks.data());
    halvo_test::writeFile(dir_->file(name + ".xml"), smallerOutput(block.xml, 256));
    const auto result = halvo_test::runProcess(
        "env", {"-C", dir_->path(), halvo_test::stitcherBinary(), "-w", "stitch", "-x", name + ".xml", "-l", name + ".log"},
        dir_->file(name + ".out"));
    ASSERT_EQ(result.exitStatus, 0) << block.xml << "\n" << result.output;
    EXPECT_EQ(halvo_test::ownErrors(result.output), std::vector<std::string>{}) << result.output;
    EXPECT_EQ(halvo_test::logTexts(result.output, "WARNING"), std::vector<std::string>{}) << result.output;

    // The last INFO line the docs describe.
    const auto infos = halvo_test::logTexts(result.output, "INFO");
    ASSERT_FALSE(infos.empty());
    if (type == "timelapse" || type == "burst") {
      EXPECT_TRUE(std::regex_match(infos.back(), std::regex("job finished in [0-9.]+ s, output " + dst)))
          << infos.back();
      int groups = 0;
      for (const TiXmlElement* g = input->FirstChildElement("imageGroup"); g; g = g->NextSiblingElement("imageGroup")) {
        EXPECT_TRUE(fs::is_regular_file(dir_->file(dst + "/output_" + std::to_string(groups++) + ".jpg")));
      }
    } else {
      EXPECT_EQ(infos.back().rfind("wrote " + dst + " (", 0), 0u) << infos.back();
      EXPECT_TRUE(fs::is_regular_file(dir_->file(dst)));
    }
    if (calibrates) EXPECT_NE(result.output.find(stereo ? "got stereo right offset" : "got pano offset"), std::string::npos);
    if (type == "raw") {
      // The docs' way to look at a raw result.
      const std::string tiff = fs::path(dst).replace_extension(".tiff").string();
      const auto developed = halvo_test::runProcess(
          "env", {"-C", dir_->path(), "dcraw_emu", "-w", "-T", "-Z", tiff, dst}, dir_->file(name + ".dcraw.out"));
      EXPECT_EQ(developed.exitStatus, 0) << developed.output;
      EXPECT_FALSE(cv::imread(dir_->file(tiff)).empty()) << tiff;
    }
  }
  // Each job type has its example; none was dropped.
  EXPECT_EQ(kinds, (std::set<std::string>{"image", "image stereo", "image stereo calibration", "video",
                                          "video calibration", "hdr", "timelapse", "burst", "raw",
                                          "raw calibration"}));
}

}  // namespace
