#pragma once

// Draws decoded frames into BGRA pixel buffers on the CPU, for the video
// consumer that hands frames to the application's renderer when no GPU
// renderer is in the build. Each drawn frame gets a buffer of its own, so a
// buffer the application still holds is never drawn over. Used from the
// consumer's render thread only; takes no lock.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/consumer/gl_video_consumer.h"

struct SwsContext;

namespace r2 {

class SoftwareDrawingContext : public velora::VeloraEGLContext {
public:
    SoftwareDrawingContext() = default;
    ~SoftwareDrawingContext() override;
    SoftwareDrawingContext(const SoftwareDrawingContext&) = delete;
    SoftwareDrawingContext& operator=(const SoftwareDrawingContext&) = delete;

    // False for a frame without planes (not a decoded FFmpeg picture), an
    // empty size or a pixel format the converter does not take.
    bool drawFrame(const velora::VideoBuffer& frame) override;
    // The buffer of the last drawn frame; none after a failed draw.
    std::shared_ptr<velora::NativePixelBuffer> getOutputBuffer() override { return _output; }

private:
    SwsContext* _scaler = nullptr;
    std::shared_ptr<velora::NativePixelBuffer> _output;
};

}  // namespace r2
