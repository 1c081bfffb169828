#pragma once
// What the video suites share: parameter files for video jobs, decoding the
// result, and comparing panoramas with the turning scene.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/PanoramaGeometry.h"
#include "support/TestSupport.h"

namespace video_test {

constexpr double kPi = 3.14159265358979323846;

// The fixture clips (tests/support/CMakeLists.txt): six 512 x 512 fisheye
// clips at 30 fps of the scene turning one degree a frame, 60, 12 or 6 frames;
// the scene is scene.png and the rig's offset offset.txt in the folder above.
inline std::string clipFolder(int frames) {
  return std::string(HALVO_FIXTURES_DIR) + "/video/clips" + std::to_string(frames);
}
inline std::string sceneFile() { return std::string(HALVO_FIXTURES_DIR) + "/video/scene.png"; }
inline std::string rigOffset() { return halvo_test::readFile(std::string(HALVO_FIXTURES_DIR) + "/video/offset.txt"); }

struct VideoJob {
  std::vector<std::string> files;
  std::string offset;
  std::string mode = "pano";
  std::string blender = "cpu";
  std::string flow = "true";
  std::string codec = "h264";
  std::string encode;  // extra preference children
  std::string gyro;    // a whole gyro element
  std::string bitrate = "4000000";
  std::string fps;     // the video element's fps, when not empty
  std::string dst;
  int width = 1024, height = 512;
  int lensCount = 6;
  int groups = 1;  // the same clips, joined this many times

  std::string xml() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>";
    out += "<input type=\"video\"";
    if (lensCount != 6) out += " lensCount=\"" + std::to_string(lensCount) + "\"";
    out += ">";
    for (int g = 0; g < groups; ++g) {
      out += "<videoGroup>";
      for (const auto& f : files) out += "<file src=\"" + f + "\"/>";
      out += "</videoGroup>";
    }
    out += "</input>";
    out += "<preference><blender type=\"" + blender + "\"/>" + encode + "</preference>";
    out += "<blend mode=\"" + mode + "\" samplingLevel=\"fast\" useOpticalFlow=\"" + flow + "\">";
    out += "<offset><pano>" + offset + "</pano>";
    // A stereo file gives each eye its offset; the rig's serves both here.
    if (mode != "pano") out += "<stereoLeft>" + offset + "</stereoLeft><stereoRight>" + offset + "</stereoRight>";
    out += "</offset></blend>";
    out += gyro;
    out += "<output width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" dst=\"" +
           dst + "\"><video bitrate=\"" + bitrate + "\" codec=\"" + codec + "\"" +
           (fps.empty() ? std::string() : " fps=\"" + fps + "\"") + "/></output>";
    return out + "</stitchParam>\n";
  }
};

inline VideoJob jobOn(const std::string& clips, const std::string& dst) {
  VideoJob job;
  for (int i = 0; i < 6; ++i) job.files.push_back(clips + "/lens_" + std::to_string(i) + ".mp4");
  job.offset = rigOffset();
  job.dst = dst;
  return job;
}

// Lenses 0, 2 and 4 of the clips' ring, 120 degrees apart: three 200-degree
// lenses still cover the sphere, at half the blend set-up and flow of six. For
// jobs whose facts do not depend on the rig.
constexpr int kThreeLenses[] = {0, 2, 4};

inline std::vector<std::string> threeLensFiles(const std::string& clips) {
  std::vector<std::string> files;
  for (int i : kThreeLenses) files.push_back(clips + "/lens_" + std::to_string(i) + ".mp4");
  return files;
}

inline VideoJob threeLensJobOn(const std::string& clips, const std::string& dst) {
  VideoJob job = jobOn(clips, dst);
  job.files = threeLensFiles(clips);
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t at; (at = job.offset.find('_', start)) != std::string::npos; start = at + 1) {
    tokens.push_back(job.offset.substr(start, at - start));
  }
  tokens.push_back(job.offset.substr(start));
  const size_t fields = (tokens.size() - 2) / 6;  // count, six lenses, trailing field
  job.offset = std::to_string(std::size(kThreeLenses));
  for (int lens : kThreeLenses) {
    for (size_t f = 0; f < fields; ++f) job.offset += "_" + tokens[1 + lens * fields + f];
  }
  job.offset += "_" + tokens.back();
  job.lensCount = static_cast<int>(std::size(kThreeLenses));
  return job;
}

inline halvo_test::ProcessResult runJob(const halvo_test::ScratchDir& dir, const VideoJob& job, const std::string& name) {
  const std::string xml = dir.file(name + ".xml");
  halvo_test::writeFile(xml, job.xml());
  return halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "stitch", "-x", xml, "-l", dir.file(name + ".log")},
                                dir.file(name + ".out"));
}

// Three lenses 120 degrees apart, circles filling clips of width x height:
// for clips of ffmpeg's test pattern, whose panorama is of no interest.
inline std::string threeLensOffset(int width, int height) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  out << 3;
  for (int lens = 0; lens < 3; ++lens) {
    out << "_" << std::min(width, height) * 0.48 << "_" << width / 2.0 << "_" << height / 2.0 << "_" << lens * 120.0
        << "_0.000_0.000_" << width << "_" << height << "_12";
  }
  out << "_1";
  return out.str();
}

// A 128 x 64 video of three such clips.
inline VideoJob threeLensJob(const std::vector<std::string>& files, int width, int height, const std::string& dst) {
  VideoJob job;
  job.files = files;
  job.offset = threeLensOffset(width, height);
  job.lensCount = 3;
  job.width = 128;
  job.height = 64;
  job.dst = dst;
  return job;
}

// Every frame of a width x height video, as BGR images, decoded by the ffmpeg tool.
inline std::vector<cv::Mat> decodeFrames(const std::string& path, int width, int height) {
  // Decoded in a folder of its own: tests running at once decode the same
  // shared clips, and a file beside the clip would be written by all of them.
  const halvo_test::ScratchDir scratch("decoded");
  const std::string raw = scratch.file("frames.bgr");
  std::vector<cv::Mat> frames;
  if (halvo_test::spawnAndWait("ffmpeg", {"-v", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr24", raw},
                               "") != 0) {
    return frames;
  }
  const std::string bytes = halvo_test::readFile(raw);
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    frames.push_back(cv::Mat(height, width, CV_8UC3, const_cast<char*>(bytes.data() + at)).clone());
  }
  return frames;
}

// One value of ffprobe for the first stream of a kind ("v:0", "a:0").
inline std::string probe(const halvo_test::ScratchDir& dir, const std::string& path, const std::string& stream,
                         const std::string& entries) {
  const std::string out = dir.file("probe.txt");
  halvo_test::spawnAndWait("ffprobe",
                           {"-v", "error", "-select_streams", stream, "-count_packets", "-show_entries", entries,
                            "-of", "default=noprint_wrappers=1", path},
                           out);
  return halvo_test::readFile(out);
}

// The video packets in `path`, counted by ffprobe; -1 when it cannot tell.
inline int videoFrames(const halvo_test::ScratchDir& dir, const std::string& path) {
  const std::string count = probe(dir, path, "v:0", "stream=nb_read_packets");
  const size_t at = count.find("nb_read_packets=");
  return at == std::string::npos ? -1 : std::atoi(count.c_str() + at + 16);
}

// The scene turned by `degrees` of longitude, as the clips were rendered.
inline cv::Mat turnedScene(const cv::Mat& scene, double degrees) {
  const double shift = degrees * scene.cols / 360.0;
  cv::Mat mapX(scene.size(), CV_32FC1), mapY(scene.size(), CV_32FC1);
  for (int y = 0; y < scene.rows; ++y) {
    for (int x = 0; x < scene.cols; ++x) {
      double source = std::fmod(x - shift, scene.cols);
      if (source < 0) source += scene.cols;
      mapX.at<float>(y, x) = static_cast<float>(source);
      mapY.at<float>(y, x) = static_cast<float>(y);
    }
  }
  cv::Mat out;
  cv::remap(scene, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
  return out;
}

// PSNR within +-latitude degrees, and the direction of a panorama pixel.
using halvo_test::directionOf;
using halvo_test::psnrWithinLatitude;

// The horizontal turn, in degrees, that best carries `from` onto `to`
// (phase correlation on the band within +-60 degrees of latitude).
inline double measuredTurn(const cv::Mat& from, const cv::Mat& to) {
  const int margin = from.rows / 6;
  const cv::Rect band(0, margin, from.cols, from.rows - 2 * margin);
  cv::Mat a, b;
  cv::cvtColor(from(band), a, cv::COLOR_BGR2GRAY);
  cv::cvtColor(to(band), b, cv::COLOR_BGR2GRAY);
  a.convertTo(a, CV_64F);
  b.convertTo(b, CV_64F);
  const cv::Point2d shift = cv::phaseCorrelate(a, b);
  double degrees = shift.x * 360.0 / from.cols;
  if (degrees > 180) degrees -= 360;
  if (degrees < -180) degrees += 360;
  return degrees;
}

// The panorama seen through `rotation`: output direction d samples source R d.
inline cv::Mat rotatePanorama(const cv::Mat& source, const cv::Matx33d& rotation) {
  cv::Mat mapX(source.size(), CV_32F), mapY(source.size(), CV_32F);
  for (int i = 0; i < source.rows; ++i) {
    for (int j = 0; j < source.cols; ++j) {
      const cv::Vec3d d = rotation * directionOf(i + 0.5, j + 0.5, source.size());
      const double theta = std::acos(std::max(-1.0, std::min(1.0, d[2])));
      double phi = std::atan2(d[1], d[0]);
      if (phi < 0) phi += 2 * kPi;
      const double col = (2 * kPi - phi) * source.cols / (2 * kPi) - 0.5;
      mapX.at<float>(i, j) = static_cast<float>(std::fmod(col + source.cols, source.cols));
      mapY.at<float>(i, j) = static_cast<float>(theta * source.rows / kPi - 0.5);
    }
  }
  cv::Mat out;
  cv::remap(source, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
  return out;
}

}  // namespace video_test
