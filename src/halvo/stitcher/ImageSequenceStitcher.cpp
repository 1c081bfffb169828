#include "stitcher/ImageSequenceStitcher.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "CancelLatch.h"
#include "MessageReceiver.h"
#include "OutOfMemory.h"
#include "av_toolbox/memory_limits.h"
#include "jobcheck/OutputCheck.h"
#include "llog.h"
#include "model/HalvoGyroLeveling.h"
#include "model/ImageMetadata.h"
#include "model/SequenceOutputs.h"
#include "stitcher/BlenderFactory.h"
#include "stitcher/PanoramaFile.h"
#include "utils/ImageFile.h"
#include "utils/InputPath.h"
#include "utils/JobEnding.h"
#include "utils/MediaTypeDetector.h"

namespace {

void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Runs one step of a worker thread; an exception costs only the group in hand.
// Memory that ran out is the job's: it goes on and ends the job with its ERROR.
template <typename Step>
void guarded(int index, const char* what, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (vlq::outOfMemory()) throw;
    LLOG(ERROR) << "group " << index << " " << what << ": " << e.what();
  } catch (...) {
    // Some libraries throw types of their own, also for memory.
    if (vlq::MemoryNearlyFull()) throw std::bad_alloc();
    LLOG(ERROR) << "group " << index << " " << what << ": unknown exception";
  }
}

}  // namespace

ImageSequenceStitcher::ImageSequenceStitcher()
    : ImageSequenceStitcher([](StitchParam& param) { return BlenderFactory::create(param, false); }) {}

ImageSequenceStitcher::ImageSequenceStitcher(BlenderMaker makeBlender)
    : makeBlender(std::move(makeBlender)) {}

ImageSequenceStitcher::~ImageSequenceStitcher() = default;

bool ImageSequenceStitcher::initWithParam(StitchParam const& parameters) {
  StitchParam copy = parameters;
  if (copy.input.groups.empty() || !copy.input.groups[0]) {
    LLOG(ERROR) << "no file groups to stitch";
    return false;
  }
  // The job's checks have found these; a stitcher used alone finds them too.
  if (!MediaTypeDetector::namesAreOfKind(MediaTypeDetector::usedFiles(copy, copy.input.groups.size()),
                                         MediaTypeDetector::kImage) ||
      !OutputCheck::forJob(copy)) {
    return false;
  }
  blender.reset(makeBlender(copy));
  if (!blender->init()) {
    LLOG(ERROR) << "init blender failed ";
    // Nothing may blend with it: stitch refuses without a ready blender.
    blender.reset();
    return false;
  }
  param = copy;
  readDone = false;
  blendDone = false;
  canceled = false;
  aborted = false;
  written = 0;
  return true;
}

int32_t ImageSequenceStitcher::stitch() {
  if (!blender) {
    LLOG(ERROR) << "stitch called before a successful initWithParam";
    return -1;
  }
  // The destination was checked by initWithParam.
  const std::string& dst = param.output.dst;

  // Listening before the reading starts, so a "cancel" sent at once is heard
  // before much work is queued.
  // A cancel the job held before (while the first group was read) counts too.
  CancelLatch::Watch watch([this] { canceled = true; });
  auto receiver = std::make_shared<MessageReceiver>();
  receiver->setCallback([](MessageReceiver::MessageType type) {
    if (type == MessageReceiver::kMessageCancel) CancelLatch::request();
  });
  receiver->startReceiving();

  std::thread reader, blending, writer;
  std::exception_ptr noThread;
  try {
    reader = std::thread(&ImageSequenceStitcher::startReading, this);
    blending = std::thread(&ImageSequenceStitcher::startBlending, this);
    writer = std::thread(&ImageSequenceStitcher::startWriting, this);
  } catch (const std::system_error& e) {
    // The threads that did start see the flag and stop.
    aborted = true;
    if (vlq::outOfMemory()) {
      noThread = std::current_exception();
    } else {
      LLOG(ERROR) << "cannot start the image-sequence threads: " << e.what();
    }
  }
  // All three are joined: none may outlive the stitcher.
  for (std::thread* thread : {&reader, &blending, &writer}) {
    if (thread->joinable()) thread->join();
  }
  receiver.reset();
  // The job reports it, with what it was making.
  if (noThread) std::rethrow_exception(noThread);

  if (aborted) return -1;
  if (canceled) {
    LLOG(INFO) << "image sequence cancelled, " << written << " panorama(s) written to " << dst;
    return 0;
  }
  if (written == 0) {
    LLOG(ERROR) << "no panorama of the sequence was written to " << dst;
    return -1;
  }
  return 0;
}

void ImageSequenceStitcher::startReading() {
  std::lock_guard<std::mutex> run(readRunMutex);
  const int groups = static_cast<int>(param.input.groups.size());
  for (int g = 0; g < groups; ++g) {
    bool stop = false;
    while (originQueue.size() >= maxOriginQueueSize) {
      if (canceled || aborted) {
        stop = true;
        break;
      }
      pause(20);
    }
    if (stop || canceled || aborted) break;
    guarded(sequence_outputs::groupNumber(param, g), "dropped", [&] {
      OriginData data;
      if (readGroup(g, data)) originQueue.push(std::move(data));
    });
  }
  quirks.warn();
  readDone = true;
}

bool ImageSequenceStitcher::readGroup(int position, OriginData& data) {
  const auto& group = param.input.groups[position];
  const int index = sequence_outputs::groupNumber(param, position);
  const int lensCount = param.input.lensCount;
  auto origin = std::make_shared<FisheyeOrigin<cv::Mat>>(lensCount);
  // Files beyond the lens count are not used, so they are not read either.
  const size_t used = group ? std::min(group->files.size(), static_cast<size_t>(lensCount)) : 0;
  std::vector<ImageInfo> infos(used);
  for (size_t i = 0; i < used; ++i) {
    cv::Mat image;
    std::string error;
    if (!ImageFile::read(group->files[i], image, error, &infos[i])) {
      LLOG(ERROR) << "group " << index << " dropped: " << error << ": " << group->files[i]
                  << input_path::whereMissing(group->files[i]);
      return false;
    }
    // The blender was set up for the size the check found before the work;
    // a photo decoded to another is named here, not by the blender.
    const SourceFileGroup& first = *param.input.groups[0];
    if (first.width > 0 && first.height > 0 && (image.cols != first.width || image.rows != first.height)) {
      LLOG(ERROR) << "group " << index << " dropped: input photo " << group->files[i] << " (group " << index
                  << ", lens " << i << ") decodes to " << image.cols << "x" << image.rows
                  << ", the check before the work found the job's photos " << first.width << "x"
                  << first.height;
      return false;
    }
    origin->addFrameAt(static_cast<int>(i), image);
  }
  int missing = -1;
  {
    std::lock_guard<std::mutex> lock(origin->mutex);
    for (int i = 0; i < lensCount && missing < 0; ++i) {
      if (!origin->filled[i]) missing = i;
    }
  }
  if (missing >= 0) {
    LLOG(ERROR) << "group " << index << " dropped: no photo for lens " << missing;
    return false;
  }
  // A dropped group's photos are not stitched: their quirks are not named.
  for (size_t i = 0; i < used; ++i) quirks.add(group->files[i], infos[i].quirks);
  data.origin = std::move(origin);
  data.index = index;
  // Every group is levelled from its own first photo.
  if (param.gyro.enable) data.gyroData = ImageMetadata(group->files[0]).readGyro();
  return true;
}

void ImageSequenceStitcher::startBlending() {
  std::lock_guard<std::mutex> run(blendRunMutex);
  while (!aborted) {
    // The flag before the size: a set pushed just before the flag was raised
    // is still found.
    const bool producerDone = readDone;
    if (originQueue.size() == 0) {
      if (producerDone) break;
      pause(10);
      continue;
    }
    if (outputQueue.size() >= maxOutputQueueSize) {
      pause(10);
      continue;
    }
    OriginData data = originQueue.front();
    originQueue.pop();
    guarded(data.index, "not stitched", [&] { blendOne(data); });
  }
  blendDone = true;
}

void ImageSequenceStitcher::blendOne(const OriginData& data) {
  // Without a reading the rotation of the last group that had one stays.
  if (data.gyroData) {
    HalvoGyroLeveling leveling(data.gyroData, static_cast<vlq::Stabilizer::FILTERTYPE>(param.gyro.filter));
    cv::Mat rotation = leveling.getLevelingMatrix();
    blender->setRotation(rotation);
  }
  blender->setOrigin(data.origin);
  cv::Mat pano;
  blender->blend(pano);
  if (pano.empty()) {
    LLOG(ERROR) << "blend failed, output is empty: group " << data.index << ", "
                << sequence_outputs::path(param.output.dst, data.index) << " not written";
    return;
  }
  outputQueue.push(OutputData{pano, data.index});
}

void ImageSequenceStitcher::startWriting() {
  std::lock_guard<std::mutex> run(writeRunMutex);
  const int lastGroup = sequence_outputs::groupNumber(param, param.input.groups.size() - 1);
  while (!aborted) {
    const bool producerDone = blendDone;
    if (outputQueue.size() == 0) {
      if (producerDone) break;
      pause(10);
      continue;
    }
    OutputData data = outputQueue.front();
    outputQueue.pop();
    // The last panorama of the sequence completes the job: the last group's,
    // or one after which the blender has nothing more.
    const bool last = data.index == lastGroup || (blendDone && outputQueue.size() == 0);
    bool done = false;
    guarded(data.index, "not written", [&] { done = writeOne(data, last); });
    // A panorama that cannot be written ends the job as failed (its ERROR is
    // the job's one); those written before it stay.
    if (!done) {
      aborted = true;
      break;
    }
  }
  // Every group is dealt with: what was written is the job's whole result.
  if (!aborted && written > 0) job_ending::destinationCompleting();
}

bool ImageSequenceStitcher::writeOne(const OutputData& data, bool last) {
  const std::string path = sequence_outputs::path(param.output.dst, data.index);
  std::string error;
  if (!PanoramaFile::write(path, data.pano, last, error)) {
    LLOG(ERROR) << "group " << data.index << " not written: cannot write panorama: " << path << ": " << error;
    return false;
  }
  ++written;
  // Gaps count in the denominator: 1 only when the last group was written.
  const float progress = static_cast<float>(data.index + 1) /
                         static_cast<float>(sequence_outputs::groupNumber(param, param.input.groups.size() - 1) + 1);
  LLOG(INFO) << "progress:" << progress;
  return true;
}
