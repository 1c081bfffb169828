#pragma once
// The stage of the video pipe that makes one panorama per frame set: the gyro
// samples up to the frame's time become a rotation, and the blender turns the
// converted lens images into the panorama.

#include <pthread.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "av_toolbox/frame_util.h"
#include "editor/filter/media_filter.h"
#include "llog.h"
#include "math/Matrix3x3d.h"
#include "media/buffer_pools.h"
#include "model/HalvoStabilizer.h"
#include "model/StitchParam.h"
#include "media/frame_converters.h"

// T is the image type of the back-end (cv::Mat or cv::UMat), B its blender.
template <typename T, typename B>
class BlendFilter : public vlq::MediaFilter<std::shared_ptr<BlendFrame<T>>, std::shared_ptr<BlendedFrame<T>>> {
 public:
  explicit BlendFilter(StitchParam& param) : parameters(param) {
    stabilizer = std::make_shared<HalvoStabilizer>(static_cast<vlq::Stabilizer::GYROTYPE>(param.gyro.type),
                                                   static_cast<vlq::Stabilizer::FILTERTYPE>(param.gyro.filter));
    blender = std::make_shared<B>(param, true);
    // Read only when gyro use is on: a job that turned it off may name a
    // file that is not there. A file that does not load leaves fewer samples
    // and says so itself.
    if (param.gyro.enable) {
      for (const std::string& path : param.gyro.files) stabilizer->gyroManager->load(path, true, param.gyro.version);
    }
  }

  // Fixes what the encoder receives: the output size, and NV12 for the
  // hardware encoder or planar 4:2:0 for the software one.
  bool Init(vlq::MediaContext* ctx) override {
    context = ctx;
    AVCodecParameters* codecpar = ctx->output_stream.codecpar.get();
    if (!codecpar) {
      LLOG(ERROR) << "blend filter: the stream has no output parameters";
      return false;
    }
    codecpar->format = parameters.preference.encodeUseHardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    codecpar->width = parameters.output.width;
    codecpar->height = parameters.output.height;
    if (!this->next_filter_->Init(ctx)) return false;
    if (setUpEarly && !settingUp.valid()) {
      // The blender's set-up needs no frame: it runs while the other lenses
      // open and the first frames decode; the first frame waits for it.
      settingUp = std::async(std::launch::async, [this] {
        pthread_setname_np(pthread_self(), "blend");  // its workers inherit the name
        return blender->init();
      });
    }
    return true;
  }

  // The gyro clock starts at lens 0's first packet, in lens 0's own time base:
  // every frame set is timed by its lens-0 frame.
  void Notify(vlq::MediaContext* ctx, const vlq::MediaNotify& notify) override {
    if (notify.type == vlq::MediaNotify::kFirstVideoTimestamp) {
      const long long value = notify.data.as<long long>();
      if (ctx && ctx->src_index == 0) {
        firstVideoTimestamp = value;
        if (ctx->input_stream) lensZeroTimeBase = ctx->input_stream->time_base;
        LLOG(INFO) << "get first frame dts:" << value;
      }
    }
    this->next_filter_->Notify(ctx, notify);
  }

  bool Filter(vlq::MediaContext* ctx, const std::shared_ptr<BlendFrame<T>>& item) override {
    if (!item || !item->decoded || !item->converted) {
      LLOG(ERROR) << "blend filter: empty frame set";
      return false;
    }
    const std::shared_ptr<AVFrame> lensZero = item->decoded->getFrameAt(0);
    if (!lensZero) {
      LLOG(ERROR) << "blend filter: the frame set has no lens-0 frame";
      return false;
    }
    if (!initialised) {
      // A blender that cannot start would only give blank panoramas.
      const bool ready = settingUp.valid() ? settingUp.get() : blender->init();
      if (!ready) {
        LLOG(ERROR) << "blend filter: the blender did not initialise; no panorama can be made";
        return false;
      }
      const long long t0 = av_rescale_q(firstVideoTimestamp, timeBase(), AVRational{1, 1000});
      stabilizer->baseTime = t0 / 1000.0 + parameters.gyro.timeOffset;
      // The stabilisation starts at the first stitched frame, which comes
      // after a trim's start unless the start falls on a frame.
      const long long first =
          lensZero->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(lensZero->pts, timeBase(), AVRational{1, 1000});
      stabilizer->seek(stabilizer->baseTime + std::max(0LL, first) / 1000.0);
      initialised = true;
    }

    auto blended = std::make_shared<BlendedFrame<T>>();
    const int format = context->output_stream.codecpar->format;
    LLOG(INFO) << "format:" << format;
    std::shared_ptr<AVFrame> out = outputFrames.acquire(parameters.output.width, parameters.output.height,
                                                        static_cast<AVPixelFormat>(format));
    av_frame_copy_props(out.get(), lensZero.get());

    if (parameters.gyro.enable) {
      const long long t = av_rescale_q(out->pts, timeBase(), AVRational{1, 1000});
      stabilizer->feedToTimestamp(t / 1000.0 + stabilizer->baseTime);
      vlq::Matrix3x3d predicted;
      stabilizer->gyroStabilizer->getPredictedMatrix(&predicted, 0.0);
      cv::Mat rotation = HalvoStabilizer::predictedMatrx2RotationMat(predicted);
      blender->setRotation(rotation);
    }
    blender->setOrigin(item->converted);
    if constexpr (std::is_same_v<T, cv::Mat>) {
      // A recycled panorama is cleared: the blend may leave pixels unwritten,
      // which must read as they would in a new one.
      if (!panoramaShape.empty()) {
        blended->panorama = panoramas.acquire(panoramaShape.height, panoramaShape.width, panoramaType);
        blended->panorama = cv::Scalar::all(0);
      }
    }
    blender->blend(blended->panorama);
    if (blended->panorama.empty()) {
      LLOG(ERROR) << "blend filter: the blend left the panorama empty (pts " << out->pts << ")";
      return false;
    }
    if constexpr (std::is_same_v<T, cv::Mat>) {
      panoramaShape = blended->panorama.size();
      panoramaType = blended->panorama.type();
      panoramas.adopt(blended->panorama);
    }
    blended->frame = out;
    return this->next_filter_->Filter(ctx, blended);
  }

  void Close(vlq::MediaContext* ctx) override { this->next_filter_->Close(ctx); }

  std::shared_ptr<B> blender;
  bool initialised = false;
  // Set before Init: the blender may be set up on a thread of its own (not
  // for blenders bound to the thread that made their context).
  bool setUpEarly = false;
  StitchParam parameters;
  vlq::MediaContext* context = nullptr;
  std::shared_ptr<HalvoStabilizer> stabilizer;
  long long firstVideoTimestamp = 0;

 private:
  // Lens 0's time base once its notice came, else the stream of the context
  // the chain was initialised with.
  AVRational timeBase() const {
    if (lensZeroTimeBase.den > 0) return lensZeroTimeBase;
    if (context && context->input_stream) return context->input_stream->time_base;
    return AVRational{1, 1000};
  }

  AVRational lensZeroTimeBase{0, 0};
  // The early set-up's answer; a filter torn down before its first frame
  // waits for it when it goes.
  std::future<bool> settingUp;
  // Output frames and panoramas in flight: three queued behind this stage,
  // the one being converted back, the one being blended, and spares.
  FramePool outputFrames{8};
  MatPool panoramas{8};
  // What the blender made last; the next panorama is taken from the pool in
  // that shape.
  cv::Size panoramaShape;
  int panoramaType = 0;
};
