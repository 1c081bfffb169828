// render_rig <seed> <WIDTHxHEIGHT> <folder> [lensType radiusFraction] [sparse]
//            [scene=PHOTO] [turn=DEGREES] [blur=LENS:SIGMA]
//
// The calibration rig of a seed (version 7, lens type 12 and circles of
// 0.48 x the width unless given) at the given frame size: writes <folder>/lens_0.jpg ... lens_5.jpg rendered from the rig's
// scene (or the sparse-texture scene with `sparse`, or a photo stretched to
// 2:1 with `scene=`), <folder>/truth.txt (the offset string they were rendered with) and
// <folder>/nominal.txt (the start ring with default circles). `turn=` sets
// how far lenses 1 to 5 are turned from the ring (3 degrees by default),
// `blur=` blurs one lens's photo (Gaussian, sigma in px). For benchmarks
// and manual runs; the test suites call the fixture library directly.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "RigFixture.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string scenePath;
  float turn = 3.0f;
  int blurLens = -1;
  double blurSigma = 0;
  bool sparse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "sparse") {
      sparse = true;
    } else if (arg.rfind("scene=", 0) == 0) {
      scenePath = arg.substr(6);
    } else if (arg.rfind("turn=", 0) == 0) {
      turn = std::stof(arg.substr(5));
    } else if (arg.rfind("blur=", 0) == 0) {
      if (std::sscanf(arg.c_str() + 5, "%d:%lf", &blurLens, &blurSigma) != 2) blurLens = -1;
    } else {
      args.push_back(arg);
    }
  }
  int width = 0, height = 0;
  if ((args.size() != 3 && args.size() != 5) ||
      std::sscanf(args[1].c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16) {
    std::fprintf(stderr,
                 "usage: render_rig <seed> <WIDTHxHEIGHT> <folder> [lensType radiusFraction] "
                 "[sparse] [scene=PHOTO] [turn=DEGREES] [blur=LENS:SIGMA]\n");
    return 1;
  }
  const unsigned seed = static_cast<unsigned>(std::stoul(args[0]));
  const std::string folder = args[2];
  std::filesystem::create_directories(folder);
  const int lensType = args.size() == 5 ? std::stoi(args[3]) : 12;
  const float fraction = args.size() == 5 ? std::stof(args[4]) : 0.48f;
  const halvo_test::Rig rig =
      halvo_test::makeRig(seed, 7, cv::Size(width, height), lensType, fraction, turn);
  // About four scene pixels per fisheye pixel across a lens.
  const int sceneWidth = std::max(1024, width);
  const cv::Size sceneSize(sceneWidth, sceneWidth / 2);
  cv::Mat scene;
  if (!scenePath.empty()) {
    const cv::Mat photo = cv::imread(scenePath, cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "cannot read %s\n", scenePath.c_str());
      return 1;
    }
    cv::resize(photo, scene, sceneSize, 0, 0, cv::INTER_AREA);
  } else {
    scene = sparse ? halvo_test::sparseScene(sceneSize) : halvo_test::rigScene(sceneSize);
  }
  auto images = halvo_test::renderRig(rig, scene);
  for (size_t i = 0; i < images.size(); ++i) {
    if (static_cast<int>(i) == blurLens) {
      cv::GaussianBlur(images[i], images[i], cv::Size(), blurSigma);
    }
    const std::string path = folder + "/lens_" + std::to_string(i) + ".jpg";
    if (!cv::imwrite(path, images[i], {cv::IMWRITE_JPEG_QUALITY, 95})) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::ofstream(folder + "/truth.txt") << rig.truth;
  std::ofstream(folder + "/nominal.txt") << rig.nominal;
  return 0;
}
