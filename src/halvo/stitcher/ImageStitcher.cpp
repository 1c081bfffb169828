#include "stitcher/ImageStitcher.h"

#include <sys/mman.h>

#include <new>

#include "DngNegative.h"
#include "OutOfMemory.h"
#include "llog.h"
#include "model/HalvoGyroLeveling.h"
#include "model/ImageMetadata.h"
#include "stitcher/BlenderFactory.h"
#include "stitcher/PanoramaFile.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"
#include "utils/MediaTypeDetector.h"
#include "utils/JobFailure.h"
#include "jobcheck/OutputCheck.h"
#include "utils/RawPhotoFile.h"

namespace {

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
  const auto& group = copy.input.groups[0];
  if (!group || group->files.empty()) {
    LLOG(ERROR) << "no files in group";
    return false;
  }
  // A photo's kind is taken from its name; the job's checks have said so
  // already, a stitcher used alone says it here. Only the first group is
  // stitched.
  if (!MediaTypeDetector::namesAreOfKind(MediaTypeDetector::usedFiles(copy, 1), MediaTypeDetector::kImage)) {
    return false;
  }
  // An allocation failure (huge sizes, a crafted photo) ends the job with an
  // ERROR, not an abort.
  try {
    const bool checked = copy.input.type == InputParam::kRaw ? checkRawInputAndOutput(copy)
                                                             : checkInputsAndOutput(copy);
    return checked && initBlender(copy);
  } catch (const std::bad_alloc&) {
    job_failure::sayEnd("out of memory while preparing the stitch of " + copy.output.dst +
                        vlq::outOfMemoryDetail(std::current_exception()));
  } catch (const std::exception& e) {
    if (job_failure::outOfMemory(std::current_exception())) {
      job_failure::sayEnd("out of memory while preparing the stitch of " + copy.output.dst);
    } else {
      LLOG(ERROR) << "preparing the stitch of " << copy.output.dst << " failed: " << e.what();
    }
  }
  blender.reset();
  photos.clear();
  negative.reset();
  return false;
}

bool ImageStitcher::checkInputsAndOutput(StitchParam& param) {
  SourceFileGroup& group = *param.input.groups[0];
  const int lensCount = param.input.lensCount;
  bool ok = true;
  // A lens count below 1 is refused by the blender's init with its own line.
  if (lensCount >= 1) {
    // Files beyond the lens count are not read (the job's checks warned of them).
    const size_t used = std::min(group.files.size(), static_cast<size_t>(lensCount));
    const std::vector<std::string> files(group.files.begin(), group.files.begin() + used);
    ok = ImageFile::readSet(files, photos);
    if (ok) {
      // The decoded size (EXIF orientation applied) is what the blender gets.
      group.width = photos[0].cols;
      group.height = photos[0].rows;
    }
  }

  const std::string& dst = param.output.dst;
  const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
  std::string error;
  if (!OutputCheck::image(dst, param.output.width, param.output.height, eyes, error)) {
    LLOG(ERROR) << error << ": " << dst;
    ok = false;
  }
  if (!checkOutputIsNoInput(param)) ok = false;
  if (!ok) photos.clear();
  return ok;
}

bool ImageStitcher::checkOutputIsNoInput(const StitchParam& param) const {
  const std::string& dst = param.output.dst;
  for (const std::string& file : param.input.groups[0]->files) {
    if (OutputCheck::sameFile(dst, file)) {
      LLOG(ERROR) << "the output " << dst << " is the input photo " << file
                  << "; it would be overwritten";
      return false;
    }
  }
  return true;
}

bool ImageStitcher::checkRawInputAndOutput(StitchParam& param) {
  SourceFileGroup& group = *param.input.groups[0];
  const int lensCount = param.input.lensCount;
  bool ok = true;
  // A lens count below 1 is refused by the blender's init with its own line.
  if (lensCount >= 1) {
    if (group.files.size() < static_cast<size_t>(lensCount)) {
      // Every lens must have its photo: none is blended empty.
      LLOG(ERROR) << "the first file group holds " << group.files.size() << " raw photo(s) for "
                  << lensCount << " lenses";
      ok = false;
    } else {
      if (readRawPhotos({group.files.begin(), group.files.begin() + lensCount})) {
        group.width = photos[0].cols;
        group.height = photos[0].rows;
      } else {
        ok = false;
      }
    }
  }
  const std::string& dst = param.output.dst;
  const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
  std::string error;
  if (!OutputCheck::rawMosaic(dst, param.output.width, param.output.height, eyes, error)) {
    LLOG(ERROR) << error << ": " << dst;
    ok = false;
  }
  if (!checkOutputIsNoInput(param)) ok = false;
  if (!ok) {
    negative.reset();
    photos.clear();
  }
  return ok;
}

bool ImageStitcher::readRawPhotos(const std::vector<std::string>& files) {
  photos.clear();
  negative.reset();
  // The panorama is written with a photo's negative.
  if (files.empty()) {
    LLOG(ERROR) << "no raw photo to stitch";
    return false;
  }
  bool ok = true;
  std::string reason;
  for (const std::string& file : files) {
    auto next = std::make_unique<vlq::dng::Negative>();
    if (!RawPhotoFile::read(file, *next, reason)) {
      LLOG(ERROR) << "cannot read raw photo " << file << ": " << reason << input_path::whereMissing(file);
      ok = false;
      continue;
    }
    if (negative && (next->stage1.size() != photos[0].size() || next->cfaName() != negative->cfaName())) {
      LLOG(ERROR) << "raw photo " << file << " is " << next->stage1.cols << "x" << next->stage1.rows << " "
                  << next->cfaName() << ", lens 0's is " << photos[0].cols << "x" << photos[0].rows << " "
                  << negative->cfaName();
      ok = false;
      continue;
    }
    photos.push_back(next->stage1);
    // The panorama keeps the negative of the last photo.
    negative = std::move(next);
  }
  if (!ok) {
    photos.clear();
    negative.reset();
  }
  return ok;
}

bool ImageStitcher::initBlender(StitchParam& copy) {
  blender.reset(BlenderFactory::create(copy, false));
  if (!blender->init()) {
    LLOG(ERROR) << "init blender failed ";
    return false;
  }
  const auto& group = copy.input.groups[0];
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
  try {
    return blender->param.input.type == InputParam::kRaw ? blendAndWriteRaw() : blendAndWrite();
  } catch (const std::bad_alloc&) {
    job_failure::sayEnd("out of memory while stitching " + blender->param.output.dst +
                        vlq::outOfMemoryDetail(std::current_exception()));
  } catch (const std::exception& e) {
    if (job_failure::outOfMemory(std::current_exception())) {
      job_failure::sayEnd("out of memory while stitching " + blender->param.output.dst);
    } else {
      LLOG(ERROR) << e.what();
    }
  }
  return -1;
}

int32_t ImageStitcher::blendAndWrite() {
  const StitchParam& param = blender->param;
  const SourceFileGroup& group = *param.input.groups[0];
  const std::string& dst = param.output.dst;
  if (photos.empty()) {
    const size_t used = std::min(group.files.size(), static_cast<size_t>(std::max(0, param.input.lensCount)));
    if (!ImageFile::readSet({group.files.begin(), group.files.begin() + used}, photos)) return -1;
  }
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(param.input.lensCount);
  for (size_t i = 0; i < photos.size(); ++i) origin->addFrameAt(static_cast<int>(i), photos[i]);
  photos.clear();

  blender->setOrigin(origin);
  // The CPU blender's output: both eyes stacked for stereo.
  const int rows = param.blend.mode != vlq::halvo::kPano ? param.output.height / 2 * 2
                                                         : param.output.height;
  PanoramaBuffer buffer(rows, param.output.width, CV_8UC3);
  cv::Mat pano = buffer.image();
  blender->blend(pano);
  origin.reset();
  if (pano.empty()) {
    LLOG(ERROR) << "blend failed, output is empty";
    return -1;
  }

  // Written beside `dst` under a temporary name, tagged, then renamed.
  std::string reason;
  if (!PanoramaFile::write(dst, pano, true, reason)) {
    LLOG(ERROR) << "cannot write panorama: " << dst << ": " << reason;
    return -1;
  }
  return 0;
}

int32_t ImageStitcher::blendAndWriteRaw() {
  const StitchParam& param = blender->param;
  const SourceFileGroup& group = *param.input.groups[0];
  const std::string& dst = param.output.dst;
  const int lensCount = param.input.lensCount;
  if (photos.empty() && !readRawPhotos({group.files.begin(), group.files.begin() + lensCount})) return -1;
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(lensCount);
  for (size_t i = 0; i < photos.size(); ++i) origin->addFrameAt(static_cast<int>(i), photos[i]);
  photos.clear();

  blender->setOrigin(origin);
  cv::Mat pano;
  blender->blend(pano);
  origin.reset();
  if (pano.empty()) {
    LLOG(ERROR) << "blend failed, output is empty";
    return -1;
  }
  if (pano.type() != CV_16UC1) {
    LLOG(ERROR) << "the raw blend gave no 16-bit mosaic (type " << pano.type() << ")";
    return -1;
  }
  negative->setStage1Image(pano);
  std::string reason;
  if (!RawPhotoFile::write(dst, *negative, true, reason)) {
    LLOG(ERROR) << "cannot write panorama: " << dst << ": " << reason;
    return -1;
  }
  return 0;
}
