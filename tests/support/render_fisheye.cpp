// render_fisheye <equirect image> <offset string> <output> [WIDTHxHEIGHT]
//
// Writes the fisheye image of every lens of the offset string, as the rig
// would record the given equirectangular panorama. <output> is either a
// printf pattern with one %d for the lens index (e.g. out/lens_%d.jpg) or a
// folder, which receives lens_0.png, lens_1.png, ... The optional size sets
// the image size of every lens (default: the size the offset gives).
// Exit status 0 on success, 1 on bad arguments or unreadable/unwritable
// files; on failure no output image is left behind.

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "FisheyeRenderer.h"
#include "llog.h"

namespace {

std::string outputPath(const std::string& output, int lens) {
  if (output.find("%d") != std::string::npos) {
    std::vector<char> buffer(output.size() + 32);
    std::snprintf(buffer.data(), buffer.size(), output.c_str(), lens);
    return buffer.data();
  }
  return (std::filesystem::path(output) / ("lens_" + std::to_string(lens) + ".png")).string();
}

// A pattern must hold exactly one conversion, and it must be %d.
bool validPattern(const std::string& output) {
  int conversions = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '%') continue;
    if (i + 1 < output.size() && output[i + 1] == '%') {
      ++i;
      continue;
    }
    if (i + 1 >= output.size() || output[i + 1] != 'd') return false;
    ++conversions;
  }
  return conversions <= 1;
}

}  // namespace

int main(int argc, char** argv) {
  vlq::log_to_stderr = true;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s <equirect image> <offset string> <output pattern with %%d | folder> "
                 "[WIDTHxHEIGHT]\n",
                 argv[0]);
    return 1;
  }
  const std::string input = argv[1];
  const std::string offset = argv[2];
  const std::string output = argv[3];

  cv::Size size;
  if (argc == 5) {
    char tail = 0;
    if (std::sscanf(argv[4], "%dx%d%c", &size.width, &size.height, &tail) != 2 ||
        size.width <= 0 || size.height <= 0) {
      LLOG(ERROR) << "bad image size \"" << argv[4] << "\": expected WIDTHxHEIGHT";
      return 1;
    }
  }
  if (!validPattern(output)) {
    LLOG(ERROR) << "bad output pattern \"" << output << "\": only one %d is allowed";
    return 1;
  }

  const cv::Mat equirect = cv::imread(input, cv::IMREAD_COLOR);
  if (equirect.empty()) {
    LLOG(ERROR) << input << ": cannot read the panorama image";
    return 1;
  }
  const std::vector<cv::Mat> images = halvo_test::renderFisheyes(equirect, offset, size);
  if (images.empty()) {
    LLOG(ERROR) << "offset string \"" << offset << "\" describes no lens";
    return 1;
  }
  for (const cv::Mat& image : images) {
    if (image.empty() || image.cols <= 0 || image.rows <= 0) {
      LLOG(ERROR) << "offset string \"" << offset << "\" gives a lens without an image size";
      return 1;
    }
  }
  if (output.find("%d") == std::string::npos) {
    std::error_code error;
    std::filesystem::create_directories(output, error);
  }

  std::vector<std::string> written;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string path = outputPath(output, static_cast<int>(i));
    bool ok = false;
    try {
      ok = cv::imwrite(path, images[i]);
    } catch (const cv::Exception& e) {
      LLOG(ERROR) << path << ": " << e.what();
    }
    if (!ok) {
      LLOG(ERROR) << path << ": cannot write the fisheye image";
      for (const std::string& done : written) std::remove(done.c_str());
      std::remove(path.c_str());
      return 1;
    }
    written.push_back(path);
  }
  LLOG(INFO) << "wrote " << written.size() << " fisheye images";
  return 0;
}
