// Time-lapse and burst jobs through the real program: six fisheye photos per
// group rendered from a known scene go in, one numbered panorama per group
// comes out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <signal.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "SyntheticScene.h"
#include "robust/RobustJob.h"
#include "support/GroupJob.h"
#include "support/PanoramaGeometry.h"
#include "support/StoppedJob.h"
#include "support/TestSupport.h"

namespace {

using halvo_test::GroupJob;
using halvo_test::logTexts;
using halvo_test::listFolder;
using halvo_test::ScratchDir;

constexpr int kFisheyeSize = 512;

bool anyContains(const std::vector<std::string>& texts, const std::string& needle) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

class SequenceJob : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir("sequence");
    scene = new cv::Mat(halvo_test::makeSyntheticScene(1024, 512));
    offset = new std::string(halvo_test::ringOffset(6, kFisheyeSize, kFisheyeSize, 248.0f, 12));
    photos = new std::vector<std::string>;
    auto fisheyes = halvo_test::renderFisheyes(*scene, *offset);
    for (size_t i = 0; i < fisheyes.size(); ++i) {
      photos->push_back(dir->file("lens_" + std::to_string(i) + ".jpg"));
      EXPECT_TRUE(cv::imwrite(photos->back(), fisheyes[i]));
    }
  }
  static void TearDownTestSuite() {
    delete photos;
    delete offset;
    delete scene;
    delete dir;
  }

  // `groups` groups of the same six photos, written into a fresh folder.
  GroupJob baseJob(const std::string& name, int groups) const {
    GroupJob job;
    job.groups.assign(groups, *photos);
    job.offset = *offset;
    job.dst = dir->file(name);
    EXPECT_EQ(mkdir(job.dst.c_str(), 0755), 0);
    return job;
  }

  halvo_test::ProcessResult run(const GroupJob& job, const std::string& name,
                                const std::string& input = "") {
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const std::vector<std::string> args = {"-w", "stitch", "-x", xml, "-l", dir->file(name + ".log")};
    const std::string out = dir->file(name + ".out");
    if (!input.empty()) return halvo_test::runWithInput(halvo_test::stitcherBinary(), args, input, out);
    return halvo_test::runProcess(halvo_test::stitcherBinary(), args, out);
  }

  static ScratchDir* dir;
  static cv::Mat* scene;
  static std::string* offset;
  static std::vector<std::string>* photos;
};

ScratchDir* SequenceJob::dir = nullptr;
cv::Mat* SequenceJob::scene = nullptr;
std::string* SequenceJob::offset = nullptr;
std::vector<std::string>* SequenceJob::photos = nullptr;

// A photo whose damage shows only when it is decoded (it is cut short after
// its header, so the checks before work pass it) drops its group and leaves a
// gap.
TEST_F(SequenceJob, AnUndecodableGroupLeavesAGapAndBurstWritesTheSameFiles) {
  const std::string whole = halvo_test::readFile((*photos)[2]);
  halvo_test::writeFile(dir->file("damaged_lens_2.jpg"), whole.substr(0, whole.size() * 6 / 10));
  std::vector<std::string> outputs[2];
  const char* types[] = {"timelapse", "burst"};
  for (int t = 0; t < 2; ++t) {
    const std::string name = types[t];
    GroupJob job = baseJob(name, 3);
    job.type = types[t];
    job.groups[1][2] = dir->file("damaged_lens_2.jpg");
    auto result = run(job, name);
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    EXPECT_EQ(listFolder(job.dst), (std::vector<std::string>{"output_0.jpg", "output_2.jpg"}));
    for (int index : {0, 2}) {
      const std::string path = job.dst + "/output_" + std::to_string(index) + ".jpg";
      cv::Mat pano = cv::imread(path);
      ASSERT_EQ(pano.size(), cv::Size(1024, 512)) << path;
      EXPECT_GE(halvo_test::psnrWithinLatitude(pano, *scene), 28.0) << path;
      auto listing = halvo_test::runProcess("exiv2", {"-px", path}, dir->file(name + ".xmp"));
      EXPECT_EQ(halvo_test::gpanoProperties(listing.output), 10) << listing.output;
      outputs[t].push_back(halvo_test::readFile(path));
    }

    const auto info = logTexts(result.output, "INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "progress:0.333333"), info.end()) << result.output;
    EXPECT_NE(std::find(info.begin(), info.end(), "progress:1"), info.end()) << result.output;
    EXPECT_FALSE(anyContains(info, "progress:0.666667")) << result.output;
    EXPECT_TRUE(anyContains(logTexts(result.output, "ERROR"), "damaged_lens_2.jpg")) << result.output;
  }
  EXPECT_TRUE(outputs[0] == outputs[1]) << "burst and time-lapse files differ";
}

TEST_F(SequenceJob, EveryGroupIsLevelledFromItsOwnFirstPhoto) {
  // Group 1's first photo reads 10 degrees off level; groups 0 and 2 have no
  // reading: group 0 stays level, group 2 keeps group 1's rotation.
  const double tilt = 10.0 * halvo_test::kPi / 180.0;
  const std::string tagged = dir->file("tilted_lens_0.jpg");
  cv::imwrite(tagged, cv::imread((*photos)[0]));
  ASSERT_TRUE(halvo_test::runTool(
      "exiv2", {"-M",
                "set Exif.Photo.UserComment charset=Ascii 0 0 0 0 " + std::to_string(std::sin(tilt)) +
                    " " + std::to_string(std::cos(tilt)),
                tagged}));
  GroupJob job = baseJob("levelled", 3);
  job.groups[1][0] = tagged;
  job.gyro = "<gyro filter=\"ekf\"><timeOffset>0</timeOffset></gyro>";
  auto result = run(job, "levelled");
  ASSERT_EQ(result.exitStatus, 0) << result.output;

  cv::Mat panos[3];
  for (int g = 0; g < 3; ++g) {
    panos[g] = cv::imread(job.dst + "/output_" + std::to_string(g) + ".jpg");
    ASSERT_FALSE(panos[g].empty()) << g;
  }
  const halvo_test::TiltCandidates tilts(*scene);
  EXPECT_EQ(tilts.best(panos[0]).degrees, 0.0);
  const auto turned = tilts.best(panos[1]);
  EXPECT_EQ(turned.degrees, 10.0) << "best psnr " << turned.psnr;
  EXPECT_GT(turned.psnr, 25.0);
  EXPECT_GE(cv::PSNR(panos[2], panos[1]), 40.0);
}

TEST_F(SequenceJob, CancelOnStandardInputStopsTheReadingAndLeavesOnlyCompleteFiles) {
  GroupJob job = baseJob("cancelled", 30);
  auto result = run(job, "cancelled", "cancel\n");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const auto names = listFolder(job.dst);
  EXPECT_LE(names.size(), 12u) << result.output;
  EXPECT_TRUE(anyContains(logTexts(result.output, "INFO"), "image sequence cancelled")) << result.output;
  for (const auto& name : names) {
    ASSERT_EQ(name.rfind("output_", 0), 0u) << name << " left behind";
    cv::Mat pano = cv::imread(job.dst + "/" + name);
    EXPECT_EQ(pano.size(), cv::Size(1024, 512)) << name;
  }
}

TEST_F(SequenceJob, ASignalWhileWritingLeavesOnlyCompleteFiles) {
  bool hit = false;
  // The kill can come too late on a loaded machine; a few tries settle it.
  for (int attempt = 0; attempt < 3 && !hit; ++attempt) {
    const std::string name = "signalled_" + std::to_string(attempt);
    GroupJob job = baseJob(name, 4);
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, job.dst.c_str(), IN_CREATE), 0);
    const auto run = halvo_robust::runStitcher(xml, dir->file(name + ".out"), 60, [&](pid_t pid) {
      alignas(inotify_event) char buffer[4096];
      while (read(watch, buffer, sizeof(buffer)) > 0) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer);
        if (event->len && std::string(event->name).find(".partial-") != std::string::npos) {
          kill(pid, SIGTERM);
          return;
        }
      }
    });
    close(watch);
    EXPECT_FALSE(run.hung);
    if (run.status == 0) continue;
    hit = true;
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.output;
    for (const auto& file : listFolder(job.dst)) {
      EXPECT_EQ(file.find(".partial-"), std::string::npos) << file << " left behind";
      EXPECT_EQ(cv::imread(job.dst + "/" + file).size(), cv::Size(1024, 512)) << file;
    }
  }
  EXPECT_TRUE(hit) << "the job always finished before the signal";
}

// Whatever ends a time-lapse or burst, every panorama it finished stays,
// whole, and nothing else of the job's does; the status says whether the
// sequence is complete. The job stops itself right after a "progress:" line
// (the panorama of that group is in place) and is acted on there: a signal
// ends it with 128 + n, memory that runs out from then on with its one ERROR
// (255); a signal once the last panorama is in place ends it as a success.
TEST_F(SequenceJob, EveryFinishedPanoramaStaysWhateverEndsTheJob) {
  struct Case {
    std::string name;
    std::string type;
    std::string stopAt;  // the progress line
    bool memory;         // the address-space limit lowered there, else SIGTERM
    int status;
    std::vector<std::string> kept;  // empty: output_0.jpg and maybe more, not all
  };
  const std::vector<std::string> all = {"output_0.jpg", "output_1.jpg", "output_2.jpg"};
  const std::vector<Case> cases = {
      {"a signal after the first panorama", "timelapse", "progress:0.333333", false, 128 + SIGTERM, {"output_0.jpg"}},
      {"memory that runs out after the first panorama", "burst", "progress:0.333333", true, 255, {}},
      {"a signal once the last panorama is in place", "timelapse", "progress:1", false, 0, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ending-" + c.type + "-" + c.stopAt.substr(9) + (c.memory ? "-memory" : "");
    GroupJob job = baseJob(name, 3);
    job.type = c.type;
    const std::string xml = dir->file(name + ".xml");
    halvo_test::writeFile(xml, job.xml());
    const auto run = halvo_test::runStoppedAt(xml, dir->file(name + ".out"), 1, c.stopAt, [&](pid_t pid) {
      if (!c.memory) {
        kill(pid, SIGTERM);
        return;
      }
      // No more address space than the job holds now.
      rlimit tight = {1 << 20, 1 << 20};
      EXPECT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
    });
    ASSERT_TRUE(run.stopped) << run.output;
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, c.status) << run.output;
    const auto files = listFolder(job.dst);
    if (!c.kept.empty()) {
      EXPECT_EQ(files, c.kept) << run.output;
    } else {
      EXPECT_NE(std::find(files.begin(), files.end(), "output_0.jpg"), files.end()) << run.output;
      EXPECT_LT(files.size(), all.size()) << run.output;
    }
    for (const auto& file : files) {
      EXPECT_EQ(file.rfind("output_", 0), 0u) << file << " left behind";
      EXPECT_EQ(cv::imread(job.dst + "/" + file).size(), cv::Size(1024, 512)) << file;
    }
    if (c.memory) {
      // "Failed creating the context..." is the OpenCL probe's, on every job.
      auto errors = logTexts(run.output, "ERROR");
      errors.erase(std::remove(errors.begin(), errors.end(), "Failed creating the context..."), errors.end());
      ASSERT_EQ(errors.size(), 1u) << run.output;
      EXPECT_EQ(errors[0], "out of memory while making " + job.dst) << run.output;
    }
  }
}

TEST_F(SequenceJob, JobsThatCannotRunAreRefused) {
  struct Case {
    std::string name;
    std::function<void(GroupJob&)> change;
    int status;
    std::string message;
  } cases[] = {
      {"text_file_in_first_group",
       [&](GroupJob& job) {
         job.groups[0][0] = dir->file("lens0.txt");
         halvo_test::writeFile(job.groups[0][0], "0 0 0");
       },
       254, "lens0.txt"},
      {"missing_folder", [&](GroupJob& job) { job.dst = dir->file("no/such/folder"); }, 254,
       "no/such/folder"},
  };
  for (const auto& c : cases) {
    GroupJob job = baseJob(c.name, 2);
    c.change(job);
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, c.status) << c.name << "\n" << result.output;
    EXPECT_TRUE(anyContains(logTexts(result.output, "ERROR"), c.message)) << c.name << "\n" << result.output;
    EXPECT_TRUE(listFolder(dir->file(c.name)).empty()) << c.name;
  }
}

// A numbered output that is a photo of the job (by its own name or through a
// hard link) would be overwritten before a later group reads it: the job is
// refused before any work and the photo stays as it was.
TEST_F(SequenceJob, OutputsThatAreInputsAreRefused) {
  const struct {
    std::string name;
    bool hardLink;
  } cases[] = {{"output_is_an_input", false}, {"output_is_a_link_to_an_input", true}};
  for (const auto& c : cases) {
    GroupJob job = baseJob(c.name, 3);
    // Group 0's panorama would land on group 2's lens 4.
    const std::string output = job.dst + "/output_0.jpg";
    const std::string photo = dir->file(c.name + "_lens_4.jpg");
    halvo_test::writeFile(photo, halvo_test::readFile((*photos)[4]));
    if (c.hardLink) {
      ASSERT_EQ(link(photo.c_str(), output.c_str()), 0);
      job.groups[2][4] = photo;
    } else {
      ASSERT_EQ(rename(photo.c_str(), output.c_str()), 0);
      job.groups[2][4] = output;
    }
    const std::string before = halvo_test::readFile(output);
    auto result = run(job, c.name);
    EXPECT_EQ(result.exitStatus, 254) << c.name << "\n" << result.output;
    EXPECT_TRUE(anyContains(logTexts(result.output, "ERROR"), output + " of group 0 is the input photo " +
                                                                  job.groups[2][4]))
        << c.name << "\n" << result.output;
    EXPECT_EQ(listFolder(job.dst), std::vector<std::string>{"output_0.jpg"}) << c.name;
    EXPECT_TRUE(halvo_test::readFile(output) == before) << c.name << ": the photo was changed";
  }
}

}  // namespace
