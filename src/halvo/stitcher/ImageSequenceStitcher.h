#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

#include "HalvoStitcher.h"
#include "model/FisheyeOrigin.h"
#include "model/GyroData.h"
#include "model/StitchParam.h"
#include "stitcher/ThreadSafeQueue.h"
#include "utils/PhotoQuirks.h"

class MultifisheyeBlender;

// Stitches a time-lapse or burst: every file group becomes one numbered JPEG
// panorama in the output folder. A reader, a blender and a writer thread
// overlap decoding, blending and encoding, linked by two bounded queues; the
// word "cancel" on standard input stops the reading, and what was read is
// still written.
class ImageSequenceStitcher : public HalvoStitcher {
 public:
  // One frame set on its way to the blender.
  struct OriginData {
    std::shared_ptr<FisheyeOrigin<cv::Mat>> origin;
    int index = 0;  // the group's position in the parameter file
    std::shared_ptr<vlq::halvo::GyroData> gyroData;  // empty without a reading
  };
  // One panorama on its way to the writer.
  struct OutputData {
    cv::Mat pano;
    int index = 0;
  };

  // Makes the (not yet initialised) blender from the stitcher's parameters.
  using BlenderMaker = std::function<MultifisheyeBlender*(StitchParam&)>;

  ImageSequenceStitcher();
  explicit ImageSequenceStitcher(BlenderMaker makeBlender);
  ~ImageSequenceStitcher() override;

  bool initWithParam(StitchParam const& param) override;
  // 0 when cancelled or when at least one panorama was written, -1 otherwise.
  int32_t stitch() override;
  bool cancelled() const override { return canceled; }

  // Stops the reading; frame sets already read are still written.
  void cancel() { canceled = true; }

 private:
  void startReading();
  void startBlending();
  void startWriting();
  // One group read into a frame set; false (after an ERROR) when it is dropped.
  bool readGroup(int position, OriginData& data);
  void blendOne(const OriginData& data);
  // `last`: the sequence's last panorama, whose rename completes the job.
  // False when the panorama could not be written (its ERROR is logged).
  bool writeOne(const OutputData& data, bool last);

  BlenderMaker makeBlender;
  StitchParam param;
  std::atomic<bool> readDone{false};
  std::atomic<bool> blendDone{false};
  std::atomic<bool> canceled{false};
  // Set when a thread could not be started: every loop stops at once.
  std::atomic<bool> aborted{false};
  std::atomic<int> written{0};
  std::unique_ptr<MultifisheyeBlender> blender;
  // The reader's: the quirks of the groups read, named once the reading ends
  // (one WARNING per kind for the whole sequence).
  PhotoQuirks quirks;
  ThreadSafeQueue<OriginData> originQueue;
  ThreadSafeQueue<OutputData> outputQueue;
  size_t maxOriginQueueSize = 5;
  size_t maxOutputQueueSize = 5;
  std::mutex readRunMutex;
  std::mutex writeRunMutex;
  std::mutex blendRunMutex;
};
