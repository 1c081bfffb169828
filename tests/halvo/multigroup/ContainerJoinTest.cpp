// Two-group video jobs through the program into every container the
// parameter-file docs name: each group file is written in dst's container
// and the join copies their packets into dst, whose timestamps must rise in
// that container's own terms (Matroska stores presentation times only). The
// host hears progress through the join and the pause after it, and one
// "progress 1" when dst is complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

// The 6-frame clips as both groups, three lenses, a tiny panorama: what is
// looked at does not depend on the rig or the size.
std::string twoGroupJob(const std::string& dst, const std::string& codec) {
  const std::string clips = video_test::clipFolder(6);
  video_test::VideoJob job = video_test::threeLensJobOn(clips, dst);
  job.width = 128;
  job.height = 64;
  job.codec = codec;
  job.encode = "<encode threads=\"1\"/><decode threads=\"1\"/>";
  std::string xml = job.xml();
  std::string group = "<videoGroup>";
  for (const auto& file : video_test::threeLensFiles(clips)) group += "<file src=\"" + file + "\"/>";
  group += "</videoGroup>";
  const std::string end = "</videoGroup>";
  xml.insert(xml.find(end) + end.size(), group);
  return xml;
}

// ffprobe's "codec_name,frames" of the first video stream, every frame decoded.
std::string decodedVideo(const ScratchDir& dir, const std::string& path) {
  const std::string out = dir.file("probe.txt");
  halvo_test::spawnAndWait("ffprobe",
                           {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path},
                           out);
  std::string text = halvo_test::readFile(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
  return text.substr(0, text.find('\n'));
}

TEST(ContainerJoin, TwoGroupsJoinIntoEveryListedContainer) {
  ASSERT_TRUE(fs::exists(video_test::clipFolder(6) + "/lens_5.mp4")) << "the fixture clips are missing";
  struct Case {
    std::string ending;
    std::string codec;
    std::string probed;  // codec name in the joined file
  };
  const std::vector<Case> cases = {
      {".mp4", "h264", "h264"}, {".mov", "h264", "h264"}, {".mkv", "h264", "h264"},
      {".mkv", "h265", "hevc"}, {".ts", "h264", "h264"},  {".m4v", "h264", "h264"},
      {".avi", "h264", "h264"},
  };
  // Every job at once: each waits two seconds after its join.
  struct Running {
    std::unique_ptr<ScratchDir> dir;
    std::string dst;
    pid_t pid;
  };
  std::vector<Running> jobs;
  for (const Case& c : cases) {
    Running job;
    job.dir = std::make_unique<ScratchDir>("container-join");
    fs::create_directory(job.dir->file("out"));
    job.dst = job.dir->file("out/pano" + c.ending);
    halvo_test::writeFile(job.dir->file("job.xml"), twoGroupJob(job.dst, c.codec));
    job.pid = halvo_test::startProcess(
        halvo_test::stitcherBinary(), {"-w", "stitch", "-x", job.dir->file("job.xml"), "-l", job.dir->file("job.log")},
        halvo_test::Redirect{job.dir->file("job.out"), ""});
    jobs.push_back(std::move(job));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Running& job = jobs[i];
    SCOPED_TRACE(c.ending + " " + c.codec);
    ASSERT_GT(job.pid, 0);
    bool hung = false;
    const int status = halvo_test::waitWithDeadline(job.pid, 120, hung);
    const std::string output = halvo_test::readFile(job.dir->file("job.out"));
    EXPECT_FALSE(hung);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(halvo_test::listFolder(job.dir->file("out")), std::vector<std::string>{"pano" + c.ending}) << output;
    EXPECT_EQ(decodedVideo(*job.dir, job.dst), c.probed + ",12");

    // Progress: a line as the pause after the join starts (the join's pipe
    // has ended, its inputs are not yet removed), and one 1, the last line.
    int pipesEnded = 0;
    bool pausing = false;
    int linesInPause = 0;
    std::vector<std::string> progress;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("pipe run over...") != std::string::npos && ++pipesEnded == 3) pausing = true;
      if (line.rfind("remove files1", 0) == 0) pausing = false;
      const auto at = line.find("progress ");
      if (at == std::string::npos || line.rfind("[0x", 0) == 0) continue;
      progress.push_back(line.substr(at + 9));
      linesInPause += pausing;
    }
    EXPECT_GE(linesInPause, 1) << output;
    EXPECT_EQ(std::count(progress.begin(), progress.end(), "1"), 1) << output;
    if (!progress.empty()) EXPECT_EQ(progress.back(), "1") << output;
  }
}

}  // namespace
