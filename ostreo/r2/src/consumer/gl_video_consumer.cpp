/*
 * Takes each frame handed to the consumer through drawing, waiting, presenting and reporting, and
 * wraps drawn pictures as video buffers. The steps run in a fixed order, and a step that fails
 * ends the work on that frame, so the later ones can rely on the earlier. Subclasses change how a
 * frame is drawn or presented by overriding the two virtual steps, while the flow itself stays
 * here. The pixel memory is shared, so a wrapped picture outlives the context's own reference to
 * it.
 */
#include "ostreo/r2/src/consumer/gl_video_consumer.h"

#include <algorithm>
#include <utility>

#include "ostreo/r2/src/buffer/media_buffer.h"

namespace velora {

// A negative line size counts as 0, leaving just the tail bytes. The cast makes the product
// size_t: 16 bytes by 2 rows gives 32 plus the tail.
NativePixelBuffer::NativePixelBuffer(uint32_t width, uint32_t height, int32_t pixelFormat, int32_t lineSize)
    : _width(width),
      _height(height),
      _pixelFormat(pixelFormat),
      _lineSize(lineSize),
      _bytes(static_cast<size_t>(lineSize > 0 ? lineSize : 0) * height + kScalerTailBytes) {}

NativeVideoBuffer::NativeVideoBuffer(std::shared_ptr<NativePixelBuffer> pixelBuffer, int64_t timeUs, int64_t durationUs)
    : _pixelBuffer(std::move(pixelBuffer)) {
    _timeUs = timeUs;
    _durationUs = durationUs;
    _colorSpace = kNativeColorSpace;
    if (_pixelBuffer) {
        _data = _pixelBuffer->_bytes.data();
        // The size leaves out the scaler tail, so readers going by it see picture rows only.
        _size = _capacity = static_cast<size_t>(std::max(_pixelBuffer->_lineSize, 0)) * _pixelBuffer->_height;
    }
}

turbo::refcount_ptr<VideoBuffer> NativeVideoBuffer::make(std::shared_ptr<NativePixelBuffer> pixelBuffer, int64_t timeUs,
                                                         int64_t durationUs) {
    return turbo::refcount_ptr<VideoBuffer>(new NativeVideoBuffer(std::move(pixelBuffer), timeUs, durationUs));
}

GLVideoConsumer::GLVideoConsumer(std::shared_ptr<const turbo::Clock> syncClock)
    : ThreadedVideoConsumer(std::move(syncClock)) {}

GLVideoConsumer::~GLVideoConsumer() { detachRenderQueue(); }

void GLVideoConsumer::onMediaBufferReady(turbo::refcount_ptr<MediaBuffer>& buffer) {
    auto* frame = dynamic_cast<VideoBuffer*>(buffer.get());
    // Null and non-video buffers leave here, before the start is counted.
    if (frame == nullptr) return;
    _renderStartCount.fetch_add(1);
    if (!preRender(*frame)) return;
    // A pre-render frame is shown at once by the sync itself.
    if (std::shared_ptr<AVSync> sync = avSync()) {
        // Any other result drops the drawn frame: it stays counted as started, but is neither
        // presented, counted as complete nor reported.
        if (sync->sync(buffer->getTimeUs(), buffer->getDurationUs(), buffer->getFlags()) != AVSync::kPresent) return;
    }
    if (!presentRenderBuffer(*frame)) return;
    // The player core's render frame rate counts these.
    _renderCompleteCount.fetch_add(1);
    onVideoFrameRendered(buffer);
}

bool GLVideoConsumer::preRender(VideoBuffer& buffer) { return _glContext && _glContext->drawFrame(buffer); }

bool GLVideoConsumer::presentRenderBuffer(VideoBuffer& /*buffer*/) { return _glContext != nullptr; }

}  // namespace velora
