#pragma once

// The video consumer the player makes for a host that renders video itself:
// the GL video consumer draws each frame off screen (filters, overlay and the
// rest of its chain included) into its output pixel buffer, and this class
// hands that buffer to the host's renderer, wrapped as a native video buffer:
// to preRender once the frame is drawn, to render once it is due and read
// back; both get the same object for a frame. The renderer is called on the render loop for frames, and on the
// player core's thread for init, start, pause and stop.
//
//   auto consumer = turbo::make_refcount<GLExternalVideoRendererConsumer>(renderer, options);
//   consumer->setMediaPlayer(player);  // then init, start, frames

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/consumer/pre_render_replay.h"
#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"

namespace velora {
class VeloraSettings;
}

namespace r2 {

class GLExternalVideoRendererConsumer : public d2::GLVideoConsumer {
public:
    static constexpr int32_t kErrorRendererRefusedFormat =
        velora::ExternalVideoRendererConsumer::kErrorRendererRefusedFormat;

    // The consumer's options as the player's settings give them: frame
    // dropping, the output-buffer modes and the HDR options.
    static d2::GLVideoConsumerOptions optionsFromSettings(std::shared_ptr<velora::VeloraSettings> settings);

    // The preferred format is asked once here; a null renderer leaves it zero.
    explicit GLExternalVideoRendererConsumer(std::shared_ptr<velora::IExternalVideoRenderer> renderer,
                                             d2::GLVideoConsumerOptions options = {},
                                             std::shared_ptr<const turbo::Clock> syncClock = nullptr);
    ~GLExternalVideoRendererConsumer() override;

    // Initialises the renderer for the stream's format unless it already has
    // it; kErrorRendererRefusedFormat when refused or without a renderer.
    int32_t init() override;
    bool start() override;
    // Pauses the renderer, then breaks the waits; a final stop ends the
    // render work first and then stops the renderer.
    void stop(bool isFinal) override;
    // No frame grabs from this consumer.
    turbo::refcount_ptr<velora::VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height) override;

protected:
    bool shouldRenderToOffScreenWindow() override { return true; }
    bool isSurfaceSupportHDR() override { return true; }
    bool canFlushOrPresentRenderBuffer() override { return true; }
    bool shouldRenderToScreen() override { return false; }
    bool preRender(velora::VideoBuffer& frame) override;
    bool presentRenderBuffer(velora::VideoBuffer& frame) override;

private:
    class PresentedBuffer;

    GLExternalVideoRendererConsumer(std::shared_ptr<velora::IExternalVideoRenderer> renderer,
                                    std::shared_ptr<PresentedBuffer> presented,
                                    const d2::GLVideoConsumerOptions& options,
                                    std::shared_ptr<const turbo::Clock> syncClock);
    // Wraps the pixel buffer for the host unless the last wrap holds it.
    void wrapOutput(d2::PixelBuffer* pixels, const velora::VideoBuffer& frame);

    // The application's renderer, its formats and its start and stop order.
    velora::ExternalRendererLink _link;
    // The buffer the base presented last; render loop only.
    const std::shared_ptr<PresentedBuffer> _presented;
    // Each frame goes out in a buffer of its own ("vl_enable_copy_out_buf").
    const bool _copyOutputBuffer;
    // The native buffer last handed to the renderer; render loop only.
    turbo::refcount_ptr<velora::MediaBuffer> _outputBuffer;
    // Render thread only: the frame being drawn repeats the pre-render.
    velora::PreRenderReplay _preRenderReplay;
    bool _replaying = false;
};

}  // namespace r2
