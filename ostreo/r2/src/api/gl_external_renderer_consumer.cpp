/*
 * Has the GL consumer draw each frame off screen and passes the resulting pixel buffer to the
 * host's renderer. For each frame preRender chooses the buffer, wraps it and hands the wrapper
 * out; presentRenderBuffer then lets the base read the picture back, sees that the pixels are in
 * the wrapper and calls render. The two share _outputBuffer and _replaying, so they depend on
 * running in that order for the same frame. Calls to init, start and stop pass through _link,
 * which also holds the renderer.
 */
#include "ostreo/r2/src/api/gl_external_renderer_consumer.h"

#include <cstring>
#include <utility>

#include "ostreo/d2/common/pixel_buffer_video_buffer.h"
#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/d2/gl/gl_video_renderer.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace r2 {

// Keeps the pointer of the buffer the base just presented, so that the one
// read back for this frame is what the renderer gets (in copy mode a fresh
// copy per frame). Render loop only.
class GLExternalVideoRendererConsumer::PresentedBuffer : public d2::PresentedFrameSink {
public:
    void onFramePresented(d2::PixelBuffer* buffer, int64_t /*timeUs*/) override { last = buffer; }
    d2::PixelBuffer* last = nullptr;
};

d2::GLVideoConsumerOptions GLExternalVideoRendererConsumer::optionsFromSettings(
    std::shared_ptr<velora::VeloraSettings> settings) {
    d2::GLVideoConsumerOptions options;
    if (settings) {
        // Only the exact text "1" turns dropping off; without settings the defaults of the options
        // stand.
        options.dropDisabled = settings->get("rw.instance.disable_drop_render_frame") == "1";
        options.egl = d2::EglContextOptions::fromOptionValues(settings->get("vl_enable_protect_out_buf"),
                                                              settings->get("vl_enable_copy_out_buf"));
    }
    // Moved after the last read above, since settings is empty from here on.
    options.settings = std::move(settings);
    options.videoRendererMaker = d2::PlatformObjectFactory::createVideoRenderer;
    options.textRendererMaker = d2::PlatformObjectFactory::createTextRenderer;
    return options;
}

// Delegates so that one PresentedBuffer can be given both to the base, as its sink, and to
// _presented, which does not exist yet while the base is being constructed.
GLExternalVideoRendererConsumer::GLExternalVideoRendererConsumer(
    std::shared_ptr<velora::IExternalVideoRenderer> renderer, d2::GLVideoConsumerOptions options,
    std::shared_ptr<const turbo::Clock> syncClock)
    : GLExternalVideoRendererConsumer(std::move(renderer), std::make_shared<PresentedBuffer>(), options,
                                      std::move(syncClock)) {}

// The base is initialised before the members, so it copies presented before _presented takes it by
// move.
GLExternalVideoRendererConsumer::GLExternalVideoRendererConsumer(
    std::shared_ptr<velora::IExternalVideoRenderer> renderer, std::shared_ptr<PresentedBuffer> presented,
    const d2::GLVideoConsumerOptions& options, std::shared_ptr<const turbo::Clock> syncClock)
    : d2::GLVideoConsumer(presented, options, std::move(syncClock)),
      _link(std::move(renderer), this),
      _presented(std::move(presented)),
      _copyOutputBuffer(options.egl.copyOutputBuffer) {}

// Must happen here: the base destructor runs after _link and _outputBuffer are gone, and render
// work still queued by then would use them.
GLExternalVideoRendererConsumer::~GLExternalVideoRendererConsumer() { detachRenderQueue(); }

int32_t GLExternalVideoRendererConsumer::init() {
    if (!_link.initForStream(_metaData)) return kErrorRendererRefusedFormat;
    return d2::GLVideoConsumer::init();
}

bool GLExternalVideoRendererConsumer::start() {
    // The base's start is passed in as a callback, which leaves its place among the renderer's own
    // calls to _link; stop does the same.
    return _link.start([this] { return d2::GLVideoConsumer::start(); });
}

void GLExternalVideoRendererConsumer::stop(bool isFinal) {
    _link.stop(isFinal, [this](bool final) { d2::GLVideoConsumer::stop(final); });
}

turbo::refcount_ptr<velora::VideoBuffer> GLExternalVideoRendererConsumer::getCurrentVideoFrame(uint32_t /*width*/,
                                                                                               uint32_t /*height*/) {
    return nullptr;
}

void GLExternalVideoRendererConsumer::wrapOutput(d2::PixelBuffer* pixels, const velora::VideoBuffer& frame) {
    auto* held = dynamic_cast<d2::PixelBufferVideoBuffer*>(_outputBuffer.get());
    // The pointer alone does not identify a frame, because a pixel buffer can be used again. If
    // the buffer wrapped for time 1000 comes back for time 2000, it gets a new wrapper, so the
    // host sees a separate object per frame.
    if (held != nullptr && held->pixelBuffer() == pixels && held->getTimeUs() == frame.getTimeUs()) return;
    _outputBuffer =
        d2::PlatformObjectFactory::createNativeVideoBuffer(pixels, frame.getTimeUs(), frame.getDurationUs());
}

bool GLExternalVideoRendererConsumer::preRender(velora::VideoBuffer& frame) {
    // Decided before drawing and kept for presentRenderBuffer. A replayed frame is still drawn by
    // the base, but the host is not called for it again.
    _replaying = _preRenderReplay.isReplay(frame, handedAsPreRender());
    bool ok = d2::GLVideoConsumer::preRender(frame) && _link.get() != nullptr;
    if (ok && !_replaying) {
        d2::VeloraEGLContext* context = getGLContext();
        // Declared outside the branch so that a newly created buffer is still alive when
        // wrapOutput receives the raw pointer.
        d2::PixelBufferRef fresh;
        d2::PixelBuffer* pixels = nullptr;
        if (context != nullptr && _copyOutputBuffer) {
            // A buffer of this frame's own, filled when the frame is read back.
            fresh.reset(d2::PixelBuffer::create(context->getWidth(), context->getHeight(), d2::PixelFormat::kBGRA));
            pixels = fresh.get();
        } else if (context != nullptr) {
            // The buffer the coming present reads this frame back into.
            pixels = context->getOutputBuffer();
        }
        ok = pixels != nullptr;
        if (ok) {
            wrapOutput(pixels, frame);
            ok = _link.get()->preRender(_outputBuffer);
        }
    }
    if (!ok) VLOGW("preRender failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

bool GLExternalVideoRendererConsumer::presentRenderBuffer(velora::VideoBuffer& frame) {
    // Cleared first, so that a pointer left by an earlier frame is not taken for this one when the
    // base presents nothing.
    _presented->last = nullptr;
    bool ok = d2::GLVideoConsumer::presentRenderBuffer(frame) && _link.get() != nullptr && _presented->last != nullptr;
    // The host has a replayed pre-render already.
    if (ok && _replaying) return true;
    if (ok) {
        // The renderer gets the object it had at preRender; in copy mode the
        // picture read back goes into that frame's own buffer.
        const d2::PixelBuffer* source = _presented->last;
        auto* held = dynamic_cast<d2::PixelBufferVideoBuffer*>(_outputBuffer.get());
        d2::PixelBuffer* target = held != nullptr ? held->pixelBuffer() : nullptr;
        if (target != source) {
            // A single memcpy of the plane needs equal size, format and stride: with a stride of
            // 32 bytes and 2 rows it copies 64 bytes. On a mismatch the presented buffer is
            // wrapped anew, and render then gets a different object from the one preRender had.
            if (target != nullptr && target->width() == source->width() && target->height() == source->height() &&
                target->format() == source->format() && target->planeStride(0) == source->planeStride(0)) {
                std::memcpy(target->planeData(0), source->planeData(0),
                            source->planeStride(0) * static_cast<size_t>(source->height()));
            } else {
                wrapOutput(_presented->last, frame);
            }
        }
        ok = _link.get()->render(_outputBuffer);
    }
    if (!ok) VLOGW("render failed, interrupted:%d", _interrupted.load() ? 1 : 0);
    return ok;
}

}  // namespace r2
