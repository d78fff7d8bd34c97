/*
 * Converts a decoded FFmpeg picture to BGRA at its own size with swscale. Each draw drops the
 * previous output, finds the planes, obtains a scaler and fills a new buffer, which becomes the
 * output only after a complete conversion. The scaler is carried from draw to draw and freed with
 * the context.
 */
#include "ostreo/r2/src/api/software_drawing_context.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/log.h"

namespace r2 {

// Freeing null does nothing, so a context that never drew needs no check.
SoftwareDrawingContext::~SoftwareDrawingContext() { sws_freeContext(_scaler); }

bool SoftwareDrawingContext::drawFrame(const velora::VideoBuffer& frame) {
    // Cleared first, so each early return below leaves no stale picture; a holder of the old
    // buffer keeps it alive.
    _output.reset();
    const auto* decoded = dynamic_cast<const velora::FFmpegVideoBuffer*>(&frame);
    const int width = static_cast<int>(frame.getWidth());
    const int height = static_cast<int>(frame.getHeight());
    if (decoded == nullptr || width <= 0 || height <= 0) return false;
    // A decoded picture keeps its planes in its frame; an allocated one in
    // the buffer itself.
    const uint8_t* const* planes = decoded->_frame != nullptr ? decoded->_frame->data : decoded->_planes;
    const int* lineSizes = decoded->_frame != nullptr ? decoded->_frame->linesize : decoded->lineSizes();
    if (planes[0] == nullptr) return false;
    const auto source = static_cast<AVPixelFormat>(decoded->getPixFmt());
    // The scaler keeps its set-up while the picture stays alike.
    _scaler = sws_getCachedContext(_scaler, width, height, source, width, height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
    if (_scaler == nullptr) {
        VLOGW("no conversion from pixel format %d at %dx%d", static_cast<int>(source), width, height);
        return false;
    }
    auto output = std::make_shared<velora::NativePixelBuffer>(
        static_cast<uint32_t>(width), static_cast<uint32_t>(height), AV_PIX_FMT_BGRA, 4 * width);
    // BGRA is packed into one plane, so the other three stay null.
    uint8_t* destination[4] = {output->_bytes.data(), nullptr, nullptr, nullptr};
    const int destinationLines[4] = {output->_lineSize, 0, 0, 0};
    const int rows = sws_scale(_scaler, planes, lineSizes, 0, height, destination, destinationLines);
    // Input and output heights are equal, so any other row count, including a negative error,
    // means an incomplete picture.
    if (rows != height) return false;
    _output = std::move(output);
    return true;
}

}  // namespace r2
