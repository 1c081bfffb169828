#pragma once
// Decoded frames <-> BGR images on the OpenCL device, shared by the OpenCL
// video converters and the OpenCL back-end's frame slots. Both refuse what
// they cannot convert (ERROR, false), so a frame never goes on half-written.

#include <memory>
#include <opencv2/core.hpp>

struct AVFrame;
namespace vlq {
struct MediaContext;
}

namespace vlq::halvo {

// BGR image of the frame's size: YUV 4:2:0 planar and NV12 are converted on
// the device; a VideoToolbox frame after a copy of its pixel buffer, other
// formats after swscale to NV12. CUDA frames are refused.
bool avFrame2GpuMat(const std::shared_ptr<AVFrame>& frame, cv::UMat& out);

// Writes a BGR panorama of the frame's size into the frame: in place for NV12
// and YUV 4:2:0 planar, else through NV12 and a pooled scaler into a new
// frame of the wanted format that replaces `frame` (with its properties).
// The context is not needed by these formats; CUDA frames are refused.
bool gpuMat2AVFrame(vlq::MediaContext* context, const cv::UMat& panorama,
                    std::shared_ptr<AVFrame>& frame);

}  // namespace vlq::halvo
