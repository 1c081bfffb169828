// dst is never a file the parameter file names, whether the job reads it or
// not: a photo or clip of a later group, of a group too short to be stitched,
// or beyond lensCount. Each such job would otherwise stitch and write its
// panorama over that file; it is refused before any work and the file stays.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "robust/RobustJob.h"
#include "support/TestSupport.h"
#include "video/VideoJobSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

// A parameter file of any job type: one <imageGroup> or <videoGroup> per
// entry of `groups`, and `blend` as the whole blend element.
struct NamedJob {
  // Goes into the input element as it stands and also picks the group element: "video" gives
  // videoGroup, every other type imageGroup.
  std::string type;
  // Written to the file independently of how many files the groups hold. The cases rely on that
  // freedom: a group may hold fewer files than this, or more.
  int lensCount = 6;
  std::vector<std::vector<std::string>> groups;
  std::string blend;
  std::string dst;
  int width = 128, height = 64;
  std::string outputExtra;  // children of <output>

  // Joins the pieces as plain text with no escaping, so paths, `blend` and `outputExtra` must
  // already be valid inside XML. An empty `outputExtra` leaves an output element without children.
  std::string xml() const {
    const std::string group = type == "video" ? "videoGroup" : "imageGroup";
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"" + type + "\" lensCount=\"" + std::to_string(lensCount) + "\">";
    for (const auto& files : groups) {
      out += "<" + group + ">";
      for (const auto& file : files) out += "<file src=\"" + file + "\"/>";
      out += "</" + group + ">";
    }
    out += "</input><preference><blender type=\"cpu\"/></preference>" + blend;
    out += "<output width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" dst=\"" +
           dst + "\">" + outputExtra + "</output>";
    return out + "</stitchParam>\n";
  }
};

// Wraps a known offset in a complete blend element. The calibrating case below spells out its own
// element instead, because it must carry no offset.
std::string offsetBlend(const std::string& offset) {
  return "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>" + offset +
         "</pano></offset></blend>";
}

// Replaces entry `at`, or appends when `at` is past the last entry. With six files, at = 2 swaps
// the third one and at = 6 adds a seventh. The list is taken by value, so the caller's inputs stay
// as they were for the next case.
std::vector<std::string> withFile(std::vector<std::string> files, size_t at, const std::string& file) {
  if (at < files.size()) {
    files[at] = file;
  } else {
    files.push_back(file);
  }
  return files;
}

TEST(NamedOutput, ADestinationNamedAnywhereInTheGroupsIsRefusedAndStays) {
  ScratchDir dir("named-output");
  fs::create_directory(dir.file("photos"));
  const std::vector<std::string> photos = halvo_robust::writePhotos(dir.file("photos"), "lens");
  const std::string raw = std::string(HALVO_FIXTURES_DIR) + "/raw/";
  std::vector<std::string> dngs;
  for (int i = 0; i < 6; ++i) dngs.push_back(raw + "lens_" + std::to_string(i) + ".dng");
  std::vector<std::string> rig;
  for (int i = 0; i < 6; ++i) {
    rig.push_back(std::string(HALVO_FIXTURES_DIR) + "/video/first-frames/lens_" + std::to_string(i) + ".png");
  }
  // Only the files and the offset of this job are used below; each case sets its own dst, which is
  // why it is left empty here.
  const video_test::VideoJob three = video_test::threeLensJobOn(video_test::clipFolder(6), "");

  // One job whose dst collides with a file it names. The members are filled by position in the
  // table, so a row that sets `outputExtra` must also give `lensCount` before it, as the video
  // rows do with 3.
  struct Case {
    std::string name;
    std::string type;
    // The file dst is and where the job names it: `place` builds the groups
    // from the file's path.
    std::string source;  // a file copied to dst before the run
    std::string dstName;  // in the case's folder; a folder job's output inside dst
    // A plain function pointer, which the lambdas below convert to only because they capture
    // nothing. One that captured a local would not compile here.
    std::vector<std::vector<std::string>> (*place)(const std::vector<std::string>& inputs, const std::string& file);
    std::vector<std::string> inputs;
    std::string blend;
    int lensCount = 6;
    std::string outputExtra;
  };
  const std::string tiny = offsetBlend(halvo_robust::tinyOffset());
  // A complete first group, then a complete second one with the file as its third entry. The first
  // group alone does not name dst, so looking only at that group would miss the collision.
  const auto laterGroup = [](const std::vector<std::string>& in, const std::string& file) {
    return std::vector<std::vector<std::string>>{in, withFile(in, 2, file)};
  };
  // The second group holds the single file, fewer than any lensCount used here, so it could not be
  // stitched although the parameter file still names it.
  const auto shortGroup = [](const std::vector<std::string>& in, const std::string& file) {
    return std::vector<std::vector<std::string>>{in, {file}};
  };
  // Passing in.size() makes `withFile` append: six photos become seven under lensCount 6, and
  // three clips become four under lensCount 3.
  const auto beyondLensCount = [](const std::vector<std::string>& in, const std::string& file) {
    return std::vector<std::vector<std::string>>{withFile(in, in.size(), file)};
  };
  // Two complete shots, then a group naming the file twice. Two files are still short of six
  // lenses, and the repeated name must not give a second refusal.
  const auto twoShotsAndShort = [](const std::vector<std::string>& in, const std::string& file) {
    return std::vector<std::vector<std::string>>{in, in, {file, file}};
  };
  // Has no offset, so this job would have to calibrate. The search for "start calibration" after
  // the run matters for the case that uses it.
  const std::string calibration =
      "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\">"
      "<calibration lensVersion=\"7\" lensType=\"12\" useDefaultOffset=\"true\"/></blend>";
  const std::string video = "<video bitrate=\"4000000\" codec=\"h264\"/>";
  const std::vector<Case> cases = {
      {"image: a photo of the second group", "image", photos[0], "pano.jpg", laterGroup, photos, tiny},
      {"image: a photo of a group too short to stitch", "image", photos[0], "pano.jpg", shortGroup, photos, tiny},
      {"image: a seventh photo of a six-lens group", "image", photos[0], "pano.jpg", beyondLensCount, photos, tiny},
      {"calibrating image: a photo of the second group", "image", rig[0], "pano.png", laterGroup, rig, calibration},
      {"raw: a photo of the second group", "raw", dngs[0], "pano.dng", laterGroup, dngs,
       offsetBlend(halvo_test::readFile(raw + "offset.txt"))},
      {"raw: a seventh photo of a six-lens group", "raw", dngs[0], "pano.dng", beyondLensCount, dngs,
       offsetBlend(halvo_test::readFile(raw + "offset.txt"))},
      {"hdr: a photo of a group too short to fuse", "hdr", photos[0], "pano.jpg", shortGroup, photos, tiny},
      {"time-lapse: a panorama's name in a group too short to stitch", "timelapse", photos[0],
       "out/output_0.jpg", twoShotsAndShort, photos, tiny},
      {"video: a fourth clip of a three-lens group", "video", three.files[0], "pano.mp4", beyondLensCount,
       three.files, offsetBlend(three.offset), 3, video},
      {"video: a clip of a group too short to stitch", "video", three.files[0], "pano.mp4", shortGroup,
       three.files, offsetBlend(three.offset), 3, video},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is raised here, so the parameter file below gets the next number: the first case
    // uses folder case0 and case1.xml. The two never clash, since one is a folder and the other
    // ends in .xml.
    const std::string folder = dir.file("case" + std::to_string(index++));
    fs::create_directories(folder + "/out");
    const std::string file = folder + "/" + c.dstName;
    // dst is a copy in the case's own folder, so a job that did write over it would leave the
    // shared photos and clips of the other cases alone. It has to exist before the run for the
    // comparison of its bytes to mean anything.
    fs::copy_file(c.source, file);
    const bool sequence = c.type == "timelapse";
    NamedJob job;
    job.type = c.type;
    job.lensCount = c.lensCount;
    job.groups = c.place(c.inputs, file);
    job.blend = c.blend;
    // A time-lapse job is given the folder, and the program itself derives the name output_0.jpg
    // inside it. The collision is then with a derived name, not with dst as written.
    job.dst = sequence ? folder + "/out" : file;
    job.outputExtra = c.outputExtra;
    if (c.type == "raw") {
      job.width = 256;
      job.height = 128;
    }
    const std::string xmlFile = dir.file("case" + std::to_string(index) + ".xml");
    halvo_test::writeFile(xmlFile, job.xml());
    // Bytes and listing are taken before the run and compared after it. For the time-lapse case
    // the listing already holds output_0.jpg; for the others it is empty.
    const std::string before = halvo_test::readFile(file);
    const auto folderBefore = halvo_test::listFolder(folder + "/out");

    // The parameter file, log and captured output lie beside the case's folder, not in it, so they
    // do not show up in the listings checked below.
    const auto result =
        halvo_test::runProcess(halvo_test::stitcherBinary(),
                               {"-w", "stitch", "-x", xmlFile, "-l", xmlFile + ".log"}, xmlFile + ".out");
    EXPECT_EQ(result.exitStatus, 254) << result.output;
    const std::string what = c.type == "video" ? "input clip" : "input photo";
    // For a folder job the message also says which group the colliding output belongs to, here
    // group 0, the first shot.
    const std::string output = sequence ? file + " of group 0" : file;
    const std::string refusal = "the output " + output + " is the " + what + " " + file + "; it would be overwritten";
    const auto errors = halvo_test::logTexts(result.output, "ERROR");
    // Counts matching lines instead of looking for one, so a refusal repeated per group or per
    // mention fails. Other ERROR lines are not judged here.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& e) { return e.find(refusal) != std::string::npos; }),
              1)
        << result.output;
    // Refused before any work: no photo was decoded, no calibration ran.
    EXPECT_EQ(result.output.find("start calibration"), std::string::npos) << result.output;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the bytes of two
    // images or clips.
    EXPECT_TRUE(halvo_test::readFile(file) == before) << file << " was changed";
    EXPECT_EQ(halvo_test::listFolder(folder + "/out"), folderBefore);
    // The out folder is made for every case, so it is always expected. The colliding file stands
    // beside it except in the time-lapse case, where it lies inside. Anything more is something
    // the refused job left behind.
    std::vector<std::string> expected = {"out"};
    if (!sequence) expected.push_back(c.dstName);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(halvo_test::listFolder(folder), expected);
  }
}

}  // namespace
