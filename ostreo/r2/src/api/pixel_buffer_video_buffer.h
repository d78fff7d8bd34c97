#pragma once

// The video buffer that carries one drawn output picture to the host: it
// holds one reference of the GL consumer's output pixel buffer instead of
// plane data, reports the native-buffer pixel format and colour space 15.
// The pixel buffer may be drawn into again after this buffer was handed out
// (the context reuses it while the size stays); a host reads it while the
// frame is due. Any thread may hold or drop it.

#include <cstdint>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace r2 {

class PixelBufferVideoBuffer : public velora::VideoBuffer {
public:
    static constexpr int32_t kNativeColorSpace = 15;

    // Retains the buffer (null leaves an empty picture).
    PixelBufferVideoBuffer(d2::PixelBuffer* pixelBuffer, int64_t timeUs, int64_t durationUs);

    uint32_t getWidth() const override;
    uint32_t getHeight() const override;
    int32_t getPixFmt() const override;
    void* getOpaque() const override { return _pixelBuffer.get(); }
    d2::PixelBuffer* pixelBuffer() const { return _pixelBuffer.get(); }

private:
    d2::PixelBufferRef _pixelBuffer;
};

}  // namespace r2
