#pragma once

// The native video buffer: carries one drawn output picture to the host. It
// holds one reference of the GL consumer's output pixel buffer instead of
// plane data, reports the native-buffer pixel format and colour space 15.
// The pixel buffer may be drawn into again after this buffer was handed out
// (the context reuses it while the size stays); a host reads it while the
// frame is due. Made by PlatformObjectFactory::createNativeVideoBuffer; any
// thread may hold or drop it.

#include <cstdint>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace d2 {

// The pipeline's native output buffer; outside FFmpeg's numbering.
inline constexpr int32_t kPixFmtNativeBuffer = 0x4E415456;  // "NATV"

class PixelBufferVideoBuffer : public velora::VideoBuffer {
public:
    static constexpr int32_t kNativeColorSpace = 15;

    // Retains the buffer (null leaves an empty picture).
    PixelBufferVideoBuffer(PixelBuffer* pixelBuffer, int64_t timeUs, int64_t durationUs);

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    int32_t getPixFmt() const override;
    void* getOpaque() const override { return _pixelBuffer.get(); }
    PixelBuffer* pixelBuffer() const { return _pixelBuffer.get(); }

private:
    PixelBufferRef _pixelBuffer;
};

}  // namespace d2
