#pragma once

// The rendering consumer under the application-renderer consumer, and the
// platform objects it draws into: a rendering context that draws each frame
// into an output pixel buffer, and the video buffer that carries such a pixel
// buffer to the application. The frame flow runs on the consumer's render
// thread: pre-render (draw), wait for the frame's time, present, report.
// Drawing itself is the context's; contexts are used from the render thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "ostreo/r2/src/consumer/threaded_video_consumer.h"

namespace velora {

// A picture in CPU memory, shared between the context and the application.
// The bytes hold the rows and kScalerTailBytes after them, for the scaler.
class NativePixelBuffer {
public:
    NativePixelBuffer(uint32_t width, uint32_t height, int32_t pixelFormat, int32_t lineSize);

    const uint32_t _width;
    const uint32_t _height;
    const int32_t _pixelFormat;  // FFmpeg pixel format
    const int32_t _lineSize;
    std::vector<uint8_t> _bytes;
};

// Draws frames off-screen; the render thread alone uses it.
class VeloraEGLContext {
public:
    virtual ~VeloraEGLContext() = default;
    // Draws the frame into the current output buffer; false when it cannot.
    virtual bool drawFrame(const VideoBuffer& frame) = 0;
    // The buffer just drawn into; none when drawing failed.
    virtual std::shared_ptr<NativePixelBuffer> getOutputBuffer() = 0;
};

// A video buffer holding a platform pixel buffer (colour space 15).
class NativeVideoBuffer : public VideoBuffer {
public:
    static constexpr int32_t kNativeColorSpace = 15;

    NativeVideoBuffer(std::shared_ptr<NativePixelBuffer> pixelBuffer, int64_t timeUs, int64_t durationUs);
    // The buffer under a counted reference that starts at 1.
    static turbo::refcount_ptr<VideoBuffer> make(std::shared_ptr<NativePixelBuffer> pixelBuffer, int64_t timeUs,
                                                 int64_t durationUs);

    uint32_t getWidth() const override { return _pixelBuffer ? _pixelBuffer->_width : 0; }
    uint32_t getHeight() const override { return _pixelBuffer ? _pixelBuffer->_height : 0; }
    int32_t getPixFmt() const override { return _pixelBuffer ? _pixelBuffer->_pixelFormat : -1; }
    void* getOpaque() const override { return _pixelBuffer.get(); }

    std::shared_ptr<NativePixelBuffer> _pixelBuffer;
};

class GLVideoConsumer : public ThreadedVideoConsumer {
public:
    // The GL kind (1 is native rendering, 2 the switch placeholder).
    static constexpr int32_t kConsumerTypeGL = 0;

    explicit GLVideoConsumer(std::shared_ptr<const turbo::Clock> syncClock = nullptr);
    ~GLVideoConsumer() override;

    // Counts the render start, then pre-renders, waits for the frame's time
    // (not for a pre-render frame, flag 32), presents and reports the frame.
    void onMediaBufferReady(turbo::refcount_ptr<MediaBuffer>& buffer) override;
    int32_t getConsumerType() const override { return kConsumerTypeGL; }

    virtual bool shouldRenderToOffScreenWindow() { return !shouldRenderToScreen(); }
    virtual bool isHDREnabled() { return false; }
    virtual bool isSurfaceSupportHDR() { return false; }
    virtual bool canFlushOrPresentRenderBuffer() { return false; }
    virtual bool shouldRenderToScreen() { return true; }
    // Draws the frame through the context; false without one.
    virtual bool preRender(VideoBuffer& buffer);
    // The drawn frame is due; true when a context exists.
    virtual bool presentRenderBuffer(VideoBuffer& buffer);

    // Set before start; read on the render thread.
    void setGLContext(std::shared_ptr<VeloraEGLContext> context) { _glContext = std::move(context); }
    VeloraEGLContext* getGLContext() const { return _glContext.get(); }

private:
    std::shared_ptr<VeloraEGLContext> _glContext;
};

}  // namespace velora
