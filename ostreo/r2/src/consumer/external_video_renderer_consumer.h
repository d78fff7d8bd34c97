#pragma once

// The video consumer used when the application renders video itself: each
// frame drawn off-screen is wrapped as a native video buffer and handed to the
// application's renderer, pre-rendered ahead of its time and rendered when
// due. The renderer is called from the consumer's render thread, and from the
// player core's thread for init, start, pause and stop; implementations of
// IExternalVideoRenderer must accept that.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/consumer/external_renderer_link.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"
#include "ostreo/r2/src/consumer/pre_render_replay.h"

namespace velora {

class ExternalVideoRendererConsumer : public GLVideoConsumer {
public:
    static constexpr int32_t kErrorRendererRefusedFormat = velora::status::kErrorRendererRefusedFormat;

    // The preferred format is asked once here; a null renderer leaves it zero.
    explicit ExternalVideoRendererConsumer(std::shared_ptr<IExternalVideoRenderer> renderer,
                                           std::shared_ptr<const turbo::Clock> syncClock = nullptr);
    ~ExternalVideoRendererConsumer() override;

    // Initialises the renderer for the stream's format (metadata keys 16, 17,
    // 259) unless it already has it; kErrorRendererRefusedFormat when refused or without renderer.
    int32_t init() override;
    bool start() override;
    // Pauses the renderer, then breaks the waits; a final stop ends the
    // render work first and then stops the renderer.
    void stop(bool isFinal) override;
    void onCollectStat(VeloraStat* stat) override;
    // No frame grabs from this consumer.
    turbo::refcount_ptr<VideoBuffer> getCurrentVideoFrame(uint32_t width, uint32_t height) override;
    bool shouldRenderToOffScreenWindow() override { return !shouldRenderToScreen(); }
    bool isSurfaceSupportHDR() override { return true; }
    bool canFlushOrPresentRenderBuffer() override { return true; }
    bool shouldRenderToScreen() override { return false; }
    bool preRender(VideoBuffer& buffer) override;
    bool presentRenderBuffer(VideoBuffer& buffer) override;

private:
    // The application's renderer, its formats and its start and stop order.
    ExternalRendererLink _link;
    // The native buffer last handed to the renderer; render thread only.
    turbo::refcount_ptr<MediaBuffer> _outputBuffer;
    // Render thread only: the frame being drawn repeats the pre-render.
    PreRenderReplay _preRenderReplay;
    bool _replaying = false;
};

}  // namespace velora
