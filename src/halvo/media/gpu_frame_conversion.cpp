/*
 * Turns decoded pictures into BGR images through OpenCL kernels and BGR panoramas back into
 * pictures. Planar 4:2:0 and NV12 have kernels of their own; most other formats take a detour
 * through a temporary NV12 frame, with a scaler making the last or first step. Failures are logged
 * and come back as false. The one thing kept between calls is the scaler pool of the writing
 * direction, which is shared by the process and locked.
 */
#include "media/gpu_frame_conversion.h"

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Opencl/OpenclColorTransform.h"
#include "av_toolbox/frame_util.h"
#include "av_toolbox/scaler.h"
#include "llog.h"
#include "media/scaler_pool.h"

namespace vlq::halvo {

namespace {

// The library gives null for a format number it does not know, and a null C string must not be
// streamed into the log.
const char* formatName(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "unknown";
}

// The NV12 kernels read the UV plane with the Y plane's pitch; a frame whose
// planes differ gets a UV copy at the Y pitch.
const unsigned char* uvAtYPitch(const AVFrame& frame, std::vector<unsigned char>& copy) {
  // The result points either into the frame or into `copy`, so both must stay alive and unchanged
  // while it is in use.
  if (frame.linesize[1] == frame.linesize[0]) return frame.data[1];
  // Both halves round up so that odd sizes keep their last chroma samples: 1919x1081 gives 541
  // rows of 960 UV pairs, 1920 bytes each.
  const int rows = (frame.height + 1) / 2;
  const size_t bytes = static_cast<size_t>((frame.width + 1) / 2) * 2;
  copy.assign(static_cast<size_t>(frame.linesize[0]) * rows, 0);
  for (int r = 0; r < rows; ++r) {
    // Source and destination step by different pitches: with a Y pitch of 1920 and a UV pitch of
    // 2048, row 2 is read at byte 4096 and written at byte 3840.
    std::memcpy(copy.data() + static_cast<size_t>(r) * frame.linesize[0],
                frame.data[1] + static_cast<ptrdiff_t>(r) * frame.linesize[1], bytes);
  }
  return copy.data();
}

// The buffer is declared here, outside the call's arguments, so that a re-pitched UV plane
// outlasts the kernel call. The kernel reports success as 0, which becomes true.
bool nv12ToBgr(const AVFrame& frame, cv::UMat& out) {
  std::vector<unsigned char> uv;
  return vlq::opencl_vlq::openclYUV420spToBGR(frame.data[0], uvAtYPitch(frame, uv), out,
                                              frame.width, frame.linesize[0], frame.height,
                                              vlq::PLATFORM_HOST) == 0;
}

}  // namespace

bool avFrame2GpuMat(const std::shared_ptr<AVFrame>& frame, cv::UMat& out) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "avFrame2GpuMat: no picture to convert";
    return false;
  }
  bool converted = false;
  switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
      converted = vlq::opencl_vlq::openclYUV420PToBGR(frame->data[0], frame->data[1],
                                                     frame->data[2], out, frame->width,
                                                     frame->linesize, frame->height,
                                                     vlq::PLATFORM_HOST) == 0;
      break;
    case AV_PIX_FMT_NV12:
      converted = nv12ToBgr(*frame, out);
      break;
    case AV_PIX_FMT_VIDEOTOOLBOX: {
      // FFmpeg carries the CVPixelBufferRef of a VideoToolbox frame in data[3]; the other plane
      // pointers hold no pixels to read. A null buffer gives a null copy, which counts as a failed
      // conversion below.
      auto* buffer = reinterpret_cast<CVPixelBufferRef>(frame->data[3]);
      std::shared_ptr<AVFrame> copy =
          buffer != nullptr ? vlq::CopyCVPixelBufferToFrame(buffer) : nullptr;
      converted = copy && nv12ToBgr(*copy, out);
      break;
    }
    case AV_PIX_FMT_CUDA:
      LLOG(ERROR) << "avFrame2GpuMat: CUDA frames cannot be read here";
      return false;
    default: {
      // The size stays the same and only the format changes. This scaler is built for the one
      // call, unlike the pooled ones in gpuMat2AVFrame, so each frame of such a format pays for a
      // new one.
      vlq::Scaler scaler(frame->width, frame->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR);
      std::shared_ptr<AVFrame> nv12;
      converted = scaler.Init(frame) && scaler.ScaleFrame(frame, nv12) >= 0 && nv12 &&
                  nv12ToBgr(*nv12, out);
      break;
    }
  }
  if (!converted) {
    LLOG(ERROR) << "avFrame2GpuMat: a " << formatName(frame->format) << " " << frame->width << "x"
                << frame->height << " frame could not be converted to BGR";
  }
  return converted;
}

// The frame passed in is also the template: its size and format decide what is written. Callers
// must go on with `frame` as it stands after the call, since it may then point to a new picture
// that other holders of the old pointer do not see.
bool gpuMat2AVFrame(vlq::MediaContext*, const cv::UMat& panorama, std::shared_ptr<AVFrame>& frame) {
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    LLOG(ERROR) << "gpuMat2AVFrame: no frame to write into";
    return false;
  }
  // Nothing is resized or converted here, so the image must match exactly: a 3840x1920 panorama is
  // refused for a 3840x1918 frame.
  if (panorama.type() != CV_8UC3 || panorama.cols != frame->width ||
      panorama.rows != frame->height) {
    LLOG(ERROR) << "gpuMat2AVFrame: a " << panorama.cols << "x" << panorama.rows
                << " image of type " << panorama.type() << " does not fit a " << frame->width
                << "x" << frame->height << " frame";
    return false;
  }
  const int format = frame->format;
  if (format == AV_PIX_FMT_CUDA) {
    LLOG(ERROR) << "gpuMat2AVFrame: CUDA frames cannot be written here";
    return false;
  }
  if (format == AV_PIX_FMT_YUV420P) {
    if (vlq::opencl_vlq::openclBGRToYUV420P(panorama, frame->data[0], frame->data[1],
                                            frame->data[2], frame->width, frame->linesize,
                                            frame->height, vlq::PLATFORM_HOST) == 0) {
      return true;
    }
  } else if (format == AV_PIX_FMT_NV12 && frame->linesize[1] == frame->linesize[0]) {
    // This kernel takes a single pitch for both planes. An NV12 frame whose pitches differ
    // therefore goes through the branch below, like a foreign format.
    if (vlq::opencl_vlq::openclBGRToYUV420sp(panorama, frame->data[0], frame->data[1],
                                             frame->width, frame->linesize[0], frame->height,
                                             vlq::PLATFORM_HOST) == 0) {
      return true;
    }
  } else {
    // One pool for the process; the video pipe converts on one thread, the
    // lock covers any other caller.
    static ScalerPool pool(5);
    static std::mutex poolMutex;
    std::shared_ptr<AVFrame> nv12 =
        vlq::NewAVFrame(frame->width, frame->height, AV_PIX_FMT_NV12, 32);
    std::shared_ptr<AVFrame> out;
    // The properties go onto the NV12 step before scaling because that frame is all the scaler
    // sees of the original.
    if (nv12 && av_frame_copy_props(nv12.get(), frame.get()) >= 0 &&
        vlq::opencl_vlq::openclBGRToYUV420sp(panorama, nv12->data[0], nv12->data[1],
                                             nv12->width, nv12->linesize[0], nv12->height,
                                             vlq::PLATFORM_HOST) == 0) {
      // The lock is taken after the kernel has run, and held through the scaling as well as the
      // lookup, because two callers could get the same scaler from the pool.
      std::lock_guard<std::mutex> lock(poolMutex);
      std::shared_ptr<vlq::Scaler> scaler = pool.getScaler(
          nv12, frame->width, frame->height, static_cast<AVPixelFormat>(format));
      if (scaler && scaler->Init(nv12) && scaler->ScaleFrame(nv12, out) >= 0 && out) {
        // The caller's pointer changes only once the whole chain has succeeded; until then it
        // still names the old frame.
        frame = out;
        return true;
      }
    }
  }
  LLOG(ERROR) << "gpuMat2AVFrame: the panorama could not be written into a "
              << formatName(format) << " frame";
  return false;
}

}  // namespace vlq::halvo
