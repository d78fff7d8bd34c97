/*
 * Presents a native pixel buffer as a video buffer: the constructor retains it, and the getters
 * read through it, answering 0 for the sizes and -1 for the format when it was built from null.
 */
#include "ostreo/d2/common/pixel_buffer_video_buffer.h"

namespace d2 {

PixelBufferVideoBuffer::PixelBufferVideoBuffer(PixelBuffer* pixelBuffer, int64_t timeUs, int64_t durationUs)
    : _pixelBuffer(pixelBuffer != nullptr ? pixelBuffer->retain() : nullptr) {
    _timeUs = timeUs;
    _durationUs = durationUs;
    _colorSpace = kNativeColorSpace;
}

uint32_t PixelBufferVideoBuffer::getWidth() const {
    return _pixelBuffer ? static_cast<uint32_t>(_pixelBuffer->width()) : 0;
}

uint32_t PixelBufferVideoBuffer::getHeight() const {
    return _pixelBuffer ? static_cast<uint32_t>(_pixelBuffer->height()) : 0;
}

int32_t PixelBufferVideoBuffer::getPixFmt() const { return _pixelBuffer ? kPixFmtNativeBuffer : -1; }

}  // namespace d2
