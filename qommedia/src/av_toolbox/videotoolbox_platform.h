#pragma once
// VideoToolbox and CoreVideo as the rest of av_toolbox sees them. On macOS the
// real frameworks are used; elsewhere this unit stands in for them: no pixel
// buffer can exist and VideoToolbox never initialises, so hardware decode
// requests fall back to software and pixel-buffer copies come back empty.

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#ifdef __APPLE__
#include <CoreVideo/CoreVideo.h>
#else

typedef struct __CVBuffer* CVPixelBufferRef;
typedef uint32_t OSType;
typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;

// Four-character codes, first character in the high byte.
enum : OSType {
  kCVPixelFormatType_422YpCbCr8 = 0x32767579,                    // '2vuy'
  kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,  // '420v'
  kCVPixelFormatType_32BGRA = 0x42475241,                        // 'BGRA'
  kCVPixelFormatType_420YpCbCr8Planar = 0x79343230,              // 'y420'
};
enum : CVReturn { kCVReturnSuccess = 0, kCVReturnError = -6660 };
enum : CVOptionFlags { kCVPixelBufferLock_ReadOnly = 0x00000001 };

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
bool CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

#endif

namespace vlq {

// av_videotoolbox_default_init / av_videotoolbox_default_free where FFmpeg has
// them; elsewhere init answers AVERROR(ENOSYS) and free does nothing.
int VideoToolboxDefaultInit(AVCodecContext* ctx);
void VideoToolboxDefaultFree(AVCodecContext* ctx);

}  // namespace vlq
