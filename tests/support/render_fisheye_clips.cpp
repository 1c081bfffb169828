// render_fisheye_clips <equirect image> <offset string> <out folder> <frames> <fps> <yaw step>
//                      [WIDTHxHEIGHT] [--no-audio]
//
// Writes <out folder>/lens_<i>.mp4 for every lens of the offset string: what
// the rig would record of the panorama while the scene turns by <yaw step>
// degrees of longitude per frame (frame k shows the panorama shifted by k
// steps). H.264 through the ffmpeg tool at crf 16, a key frame every 15 frames,
// no B-frames; lens 0 also carries a 440 Hz sine in AAC (unless --no-audio).
// Exit status 0 on success, 1 on bad arguments or a failed render or encode;
// on failure no clip is left behind.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "TestProcess.h"
#include "llog.h"

namespace {

namespace fs = std::filesystem;

// Runs the ffmpeg tool with an argument vector (no shell), its output to `logFile`.
bool runFFmpeg(const std::vector<std::string>& args, const std::string& logFile) {
  return halvo_test::spawnAndWait("ffmpeg", args, halvo_test::Redirect{logFile, ""}) == 0;
}

// The panorama turned by `degrees` of longitude: a horizontal shift that wraps.
cv::Mat turned(const cv::Mat& equirect, double degrees) {
  const double shift = degrees * equirect.cols / 360.0;
  cv::Mat mapX(equirect.size(), CV_32FC1), mapY(equirect.size(), CV_32FC1);
  for (int y = 0; y < equirect.rows; ++y) {
    for (int x = 0; x < equirect.cols; ++x) {
      double source = std::fmod(x - shift, equirect.cols);
      if (source < 0) source += equirect.cols;
      mapX.at<float>(y, x) = static_cast<float>(source);
      mapY.at<float>(y, x) = static_cast<float>(y);
    }
  }
  cv::Mat out;
  cv::remap(equirect, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vlq::log_to_stderr = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool audio = true;
  if (!args.empty() && args.back() == "--no-audio") {
    audio = false;
    args.pop_back();
  }
  if (args.size() != 6 && args.size() != 7) {
    std::fprintf(stderr,
                 "usage: %s <equirect image> <offset string> <out folder> <frames> <fps> "
                 "<yaw step degrees> [WIDTHxHEIGHT] [--no-audio]\n",
                 argv[0]);
    return 1;
  }
  const std::string input = args[0], offset = args[1], outDir = args[2];
  int frames = 0, fps = 0;
  double yawStep = 0;
  char tail = 0;
  if (std::sscanf(args[3].c_str(), "%d%c", &frames, &tail) != 1 || frames < 1 ||
      std::sscanf(args[4].c_str(), "%d%c", &fps, &tail) != 1 || fps < 1 ||
      std::sscanf(args[5].c_str(), "%lf%c", &yawStep, &tail) != 1) {
    LLOG(ERROR) << "bad frame count, frame rate or yaw step";
    return 1;
  }
  cv::Size size;
  if (args.size() == 7 &&
      (std::sscanf(args[6].c_str(), "%dx%d%c", &size.width, &size.height, &tail) != 2 ||
       size.width <= 0 || size.height <= 0)) {
    LLOG(ERROR) << "bad image size \"" << args[6] << "\": expected WIDTHxHEIGHT";
    return 1;
  }
  const cv::Mat equirect = cv::imread(input, cv::IMREAD_COLOR);
  if (equirect.empty()) {
    LLOG(ERROR) << input << ": cannot read the panorama image";
    return 1;
  }

  std::error_code error;
  fs::create_directories(outDir, error);
  const fs::path work = fs::path(outDir) / ".frames";
  fs::create_directories(work, error);
  if (error) {
    LLOG(ERROR) << work.string() << ": cannot create the frame folder: " << error.message();
    return 1;
  }

  // Frames are independent: render them on every core.
  const int lensCount = static_cast<int>(halvo_test::renderFisheyes(equirect, offset, size).size());
  if (lensCount == 0) {
    LLOG(ERROR) << "offset string \"" << offset << "\" describes no lens";
    fs::remove_all(work, error);
    return 1;
  }
  std::atomic<bool> rendered{true};
  cv::parallel_for_(cv::Range(0, frames), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end && rendered; ++k) {
      const std::vector<cv::Mat> images = halvo_test::renderFisheyes(turned(equirect, k * yawStep), offset, size);
      for (int lens = 0; lens < lensCount; ++lens) {
        char name[64];
        std::snprintf(name, sizeof(name), "lens%d_%05d.png", lens, k);
        if (!cv::imwrite((work / name).string(), images[lens])) {
          LLOG(ERROR) << (work / name).string() << ": cannot write a frame";
          rendered = false;
        }
      }
    }
  });
  if (!rendered) {
    fs::remove_all(work, error);
    return 1;
  }

  bool ok = true;
  std::vector<std::string> written;
  for (int lens = 0; lens < lensCount && ok; ++lens) {
    const std::string clip = (fs::path(outDir) / ("lens_" + std::to_string(lens) + ".mp4")).string();
    std::vector<std::string> cmd{"-nostdin", "-y", "-loglevel", "error", "-framerate",
                                 std::to_string(fps), "-i",
                                 (work / ("lens" + std::to_string(lens) + "_%05d.png")).string()};
    const bool withAudio = audio && lens == 0;
    if (withAudio) {
      cmd.insert(cmd.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(static_cast<double>(frames) / fps)});
    }
    cmd.insert(cmd.end(), {"-map", "0:v"});
    if (withAudio) cmd.insert(cmd.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "96k"});
    // One encoder thread: x264's choices depend on its thread count, and the
    // clips must be the same bytes on every machine (tests pin their results).
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-crf", "16", "-g", "15",
                           "-bf", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip});
    ok = runFFmpeg(cmd, (work / "ffmpeg.log").string());
    if (!ok) {
      LLOG(ERROR) << clip << ": the ffmpeg tool failed, see " << (work / "ffmpeg.log").string();
      fs::remove(clip, error);
    } else {
      written.push_back(clip);
    }
  }
  if (!ok) {
    for (const auto& clip : written) fs::remove(clip, error);
    return 1;
  }
  fs::remove_all(work, error);
  LLOG(INFO) << "wrote " << written.size() << " fisheye clips of " << frames << " frames";
  return 0;
}
