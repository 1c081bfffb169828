#pragma once
// What the suites of the checks before any work share: a parameter file of
// any job type, a job of each kind on copies of the fixtures, and the looks
// at a job's folder and log they make after every run.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "robust/RobustJob.h"
#include "support/TestSupport.h"

namespace checked_job {

// A parameter file of any job type.
struct Job {
  std::string type = "image";  // image, raw, hdr, timelapse, burst, video, or a word the reader does not know
  std::string mode = "pano";
  bool calibrate = false;
  bool videoGroups = false;  // <videoGroup>s and a <video> element, whatever `type` says
  std::vector<std::vector<std::string>> groups;
  int lensCount = 6;
  std::string pano, left, right;
  std::string trim;  // a <trim .../> for every video group
  std::string gyro;  // a whole <gyro> element
  std::string video = "<video bitrate=\"2000000\"/>";
  std::string dst;
  int width = 128, height = 64;
  std::string widthText, heightText;  // written instead of width or height when set

  std::string xml() const {
    const bool inVideo = videoGroups || type == "video";
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"" + type + "\" lensCount=\"" + std::to_string(lensCount) + "\">";
    for (const auto& group : groups) {
      out += inVideo ? "<videoGroup>" + trim : "<imageGroup>";
      for (const auto& file : group) out += "<file src=\"" + file + "\"/>";
      out += inVideo ? "</videoGroup>" : "</imageGroup>";
    }
    out += "</input><preference><blender type=\"cpu\"/></preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"fast\" useOpticalFlow=\"true\">";
    if (calibrate) {
      out += "<calibration lensVersion=\"7\" lensType=\"12\"/>";
    } else {
      out += "<offset><pano>" + pano + "</pano>";
      if (mode != "pano") out += "<stereoLeft>" + left + "</stereoLeft><stereoRight>" + right + "</stereoRight>";
      out += "</offset>";
    }
    out += "</blend>" + gyro;
    out += "<output width=\"" + (widthText.empty() ? std::to_string(width) : widthText) + "\" height=\"" +
           (heightText.empty() ? std::to_string(height) : heightText) + "\" dst=\"" + dst +
           "\">" + (inVideo ? video : "") + "</output>";
    return out + "</stitchParam>\n";
  }
};

// The job types a case runs for.
inline const std::vector<std::string> kAllTypes = {"image",     "stereo", "raw",   "hdr",
                                                   "timelapse", "burst",  "video", "calibrating"};

inline std::string fixture(const std::string& name) { return std::string(HALVO_FIXTURES_DIR) + "/" + name; }

// A job of `kind` ("image", "stereo", ..., "video", "calibrating") that would
// run, on copies of `photos` (or of the raw and video fixtures) in `folder`:
// `groups` groups (HDR: exposures) of six files. Image and raw jobs read
// their first group only; a second one is named all the same.
inline Job jobOf(const std::string& kind, const std::string& folder, const std::vector<std::string>& photos,
                 int groups = 2) {
  namespace fs = std::filesystem;
  Job job;
  job.type = kind == "stereo" || kind == "calibrating" ? "image" : kind;
  std::vector<std::string> sources = photos;
  std::string ending = ".jpg";
  job.pano = halvo_robust::tinyOffset();
  if (kind == "raw") {
    sources.clear();
    for (int lens = 0; lens < 6; ++lens) sources.push_back(fixture("raw/lens_" + std::to_string(lens) + ".dng"));
    ending = ".dng";
    job.pano = halvo_test::readFile(fixture("raw/offset.txt"));
  } else if (kind == "video") {
    sources.clear();
    for (int lens = 0; lens < 6; ++lens) sources.push_back(fixture("video/clips6/lens_" + std::to_string(lens) + ".mp4"));
    ending = ".mp4";
    job.pano = halvo_test::readFile(fixture("video/offset.txt"));
  }
  if (kind == "stereo") {
    job.mode = "stereo_top_left";
    job.left = job.right = job.pano;
    job.height = 128;
  }
  job.calibrate = kind == "calibrating";
  for (int g = 0; g < groups; ++g) {
    std::vector<std::string> files;
    for (int lens = 0; lens < 6; ++lens) {
      const std::string copy = folder + "/g" + std::to_string(g) + "_lens_" + std::to_string(lens) + ending;
      fs::copy_file(sources[lens], copy);
      files.push_back(copy);
    }
    job.groups.push_back(files);
  }
  const bool sequence = kind == "timelapse" || kind == "burst";
  if (sequence) fs::create_directory(folder + "/out");
  job.dst = folder + (sequence ? "/out" : kind == "raw" ? "/pano.dng" : kind == "video" ? "/pano.mp4" : "/pano.jpg");
  return job;
}

// Every regular file below `folder` with its bytes.
inline std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().string()] = halvo_test::readFile(entry.path().string());
  }
  return files;
}

// Whether one of `lines` holds every piece.
inline bool anyHas(const std::vector<std::string>& lines, const std::vector<std::string>& pieces) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const std::string& piece) { return line.find(piece) != std::string::npos; });
  });
}

}  // namespace checked_job
