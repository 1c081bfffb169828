#include "stitcher/ImageStitcher.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <future>
#include <opencv2/imgcodecs.hpp>

#include "llog.h"
#include "model/HalvoGyroLeveling.h"
#include "model/ImageMetadata.h"
#include "stitcher/BlenderFactory.h"

namespace {

// The panorama is written under a temporary name beside `dst` (same
// extension, so the encoder is chosen the same way) and renamed when complete.
std::string temporaryPathFor(const std::string& dst) {
  boost::filesystem::path target(dst);
  return (target.parent_path() /
          (target.stem().string() + ".partial-" + std::to_string(getpid()) + target.extension().string()))
      .string();
}

// Refuses an output that could never be written, before any work is done.
bool checkOutputPath(const std::string& dst) {
  boost::filesystem::path target(dst);
  boost::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  boost::system::error_code error;
  if (!boost::filesystem::is_directory(folder, error)) {
    LLOG(ERROR) << "output folder does not exist: " << dst;
    return false;
  }
  if (!cv::haveImageWriter(dst)) {
    LLOG(ERROR) << "unknown output image type (extension \"" << target.extension().string()
                << "\"): " << dst;
    return false;
  }
  return true;
}

// Zero-filled anonymous memory for the panorama, on huge pages where the
// kernel gives them: on a virtual machine the first write to each fresh 4 KiB
// page is slow, and the blender need not clear what is already zero.
class PanoramaBuffer {
 public:
  PanoramaBuffer(int rows, int cols, int type) {
    const size_t bytes = static_cast<size_t>(rows) * cols * CV_ELEM_SIZE(type);
    if (rows <= 0 || cols <= 0 || bytes < (size_t(4) << 20)) return;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: 4 KiB pages otherwise
    data_ = p;
    bytes_ = bytes;
    image_ = cv::Mat(rows, cols, type, p);
  }
  ~PanoramaBuffer() {
    image_.release();
    if (data_) munmap(data_, bytes_);
  }
  PanoramaBuffer(const PanoramaBuffer&) = delete;
  PanoramaBuffer& operator=(const PanoramaBuffer&) = delete;

  // Empty when the buffer could not be made (the blender then allocates).
  cv::Mat image() const { return image_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
  cv::Mat image_;
};

}  // namespace

ImageStitcher::ImageStitcher() = default;
ImageStitcher::~ImageStitcher() = default;

bool ImageStitcher::initWithParam(StitchParam const& param) {
  StitchParam copy = param;
  if (copy.input.groups.empty()) {
    LLOG(ERROR) << "no file groups";
    return false;
  }
  if (copy.input.type == InputParam::kRaw) {
    LLOG(ERROR) << "raw (DNG) still images are not supported in this build";
    return false;
  }
  blender.reset(BlenderFactory::create(copy, false));
  if (!blender->init()) {
    LLOG(ERROR) << "init blender failed ";
    return false;
  }
  const auto& group = copy.input.groups[0];
  if (!group || group->files.empty()) {
    LLOG(ERROR) << "no files in group";
    return false;
  }
  if (copy.gyro.enable) {
    std::shared_ptr<vlq::halvo::GyroData> reading = copy.gyro.gyroData;
    if (!reading) reading = ImageMetadata(group->files[0]).readGyro();
    if (reading) {
      HalvoGyroLeveling leveling(reading, static_cast<vlq::Stabilizer::FILTERTYPE>(copy.gyro.filter));
      cv::Mat rotation = leveling.getLevelingMatrix();
      blender->setRotation(rotation);
    }
  }
  return true;
}

int32_t ImageStitcher::stitch() {
  if (!blender) {
    LLOG(ERROR) << "stitch called before a successful initWithParam";
    return -1;
  }
  const StitchParam param = blender->param;
  const SourceFileGroup& group = *param.input.groups[0];
  const std::string& dst = param.output.dst;
  if (!checkOutputPath(dst)) return -1;

  // The photos are decoded side by side, then taken in file order, so the
  // first unreadable one is the one reported.
  std::vector<std::future<cv::Mat>> decodes;
  for (const std::string& file : group.files) {
    decodes.push_back(std::async(std::launch::async,
                                 [&file] { return cv::imread(file, cv::IMREAD_COLOR); }));
  }
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(param.input.lensCount);
  bool readAll = true;
  for (size_t i = 0; i < decodes.size(); ++i) {
    try {
      cv::Mat image = decodes[i].get();
      if (!readAll) continue;
      if (image.empty() && static_cast<int>(i) < param.input.lensCount) {
        LLOG(ERROR) << "cannot read input image: " << group.files[i];
        readAll = false;
        continue;
      }
      origin->addFrameAt(static_cast<int>(i), image);
    } catch (cv::Exception& e) {
      if (readAll) LLOG(ERROR) << e.what();
      readAll = false;
    }
  }
  if (!readAll) return -1;

  blender->setOrigin(origin);
  // The CPU blender's output: both eyes stacked for stereo.
  const int rows = param.blend.mode != vlq::halvo::kPano ? param.output.height / 2 * 2
                                                         : param.output.height;
  PanoramaBuffer buffer(rows, param.output.width, CV_8UC3);
  cv::Mat pano = buffer.image();
  blender->blend(pano);
  if (pano.empty()) {
    LLOG(ERROR) << "blend failed, output is empty";
    return -1;
  }

  const std::string temp = temporaryPathFor(dst);
  bool written = false;
  try {
    written = cv::imwrite(temp, pano);
  } catch (cv::Exception& e) {
    LLOG(ERROR) << e.what();
  }
  if (!written) {
    std::remove(temp.c_str());
    LLOG(ERROR) << "cannot write panorama: " << dst;
    return -1;
  }
  ImageMetadata(temp).writeSphericalMetadata();
  if (std::rename(temp.c_str(), dst.c_str()) != 0) {
    std::remove(temp.c_str());
    LLOG(ERROR) << "cannot write panorama: " << dst;
    return -1;
  }
  return 0;
}
