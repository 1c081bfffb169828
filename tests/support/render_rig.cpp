// render_rig <seed> <WIDTHxHEIGHT> <folder> [lensType radiusFraction] [sparse]
//
// The calibration rig of a seed (version 7, lens type 12 and circles of
// 0.48 x the width unless given) at the given frame size: writes <folder>/lens_0.jpg ... lens_5.jpg rendered from the rig's
// scene (or the sparse-texture scene with `sparse`), <folder>/truth.txt (the offset string they were rendered with) and
// <folder>/nominal.txt (the start ring with default circles). For benchmarks
// and manual runs; the test suites call the fixture library directly.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "RigFixture.h"

int main(int argc, char** argv) {
  const bool sparse = argc > 1 && std::string(argv[argc - 1]) == "sparse";
  if (sparse) --argc;
  int width = 0, height = 0;
  if ((argc != 4 && argc != 6) || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 16 ||
      height < 16) {
    std::fprintf(stderr, "usage: render_rig <seed> <WIDTHxHEIGHT> <folder> [lensType radiusFraction] [sparse]\n");
    return 1;
  }
  const unsigned seed = static_cast<unsigned>(std::stoul(argv[1]));
  const std::string folder = argv[3];
  std::filesystem::create_directories(folder);
  const int lensType = argc == 6 ? std::stoi(argv[4]) : 12;
  const float fraction = argc == 6 ? std::stof(argv[5]) : 0.48f;
  const halvo_test::Rig rig =
      halvo_test::makeRig(seed, 7, cv::Size(width, height), lensType, fraction);
  // About four scene pixels per fisheye pixel across a lens.
  const int sceneWidth = std::max(1024, width);
  const cv::Size sceneSize(sceneWidth, sceneWidth / 2);
  const cv::Mat scene =
      sparse ? halvo_test::sparseScene(sceneSize) : halvo_test::rigScene(sceneSize);
  const auto images = halvo_test::renderRig(rig, scene);
  for (size_t i = 0; i < images.size(); ++i) {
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
