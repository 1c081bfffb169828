/*
 * On Apple builds the two setup calls go straight to FFmpeg; elsewhere they and the CoreVideo
 * functions, kept outside the namespace under the framework's names, give fixed answers, so
 * callers need no platform checks of their own.
 */
#include "av_toolbox/videotoolbox_platform.h"

#ifdef __APPLE__
extern "C" {
#include <libavcodec/videotoolbox.h>
}
#endif

namespace vlq {

#ifdef __APPLE__

int VideoToolboxDefaultInit(AVCodecContext* ctx) { return av_videotoolbox_default_init(ctx); }
void VideoToolboxDefaultFree(AVCodecContext* ctx) { av_videotoolbox_default_free(ctx); }

#else

// Negative like FFmpeg's other errors, so a caller testing for < 0 sees the failure.
int VideoToolboxDefaultInit(AVCodecContext* /*ctx*/) { return AVERROR(ENOSYS); }
void VideoToolboxDefaultFree(AVCodecContext* /*ctx*/) {}

#endif

}  // namespace vlq

#ifndef __APPLE__

// Nothing on this platform produces pixel buffers: every query describes an
// empty buffer of no known type and locking fails.
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef) { return 0; }
size_t CVPixelBufferGetWidth(CVPixelBufferRef) { return 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef) { return 0; }
// A caller that checks for kCVReturnSuccess stops here, before it reaches the null base addresses
// below.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef, CVOptionFlags) { return kCVReturnError; }
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef, CVOptionFlags) { return kCVReturnError; }
bool CVPixelBufferIsPlanar(CVPixelBufferRef) { return false; }
// A loop over the planes runs zero times.
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef) { return 0; }
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef, size_t) { return nullptr; }
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef, size_t) { return 0; }
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef) { return nullptr; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef) { return 0; }
void CVPixelBufferRelease(CVPixelBufferRef) {}

#endif
