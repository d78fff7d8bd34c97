/*
 * Adapts the pipeline's frames and subtitle events to the host's renderer interfaces. A video
 * frame is wrapped in a buffer object that the host owns and releases, and the frame stays
 * referenced for as long as that object lives. Both renderer wrappers take a mutex around their
 * calls to start, pause, render and stop the host renderer, and stop drops the renderer pointer
 * under it. Once stop has returned, later calls therefore find no renderer and do not reach the
 * host.
 */
#include "ostreo/r2/src/api/renderer_wrappers.h"

#include <cstdlib>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

#include "ostreo/d2/common/pixel_buffer_video_buffer.h"
#include "ostreo/r2/src/api/pixel_buffer_c.h"
#include "ostreo/r2/src/api/video_format_codes.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"

namespace r2 {

namespace {

std::atomic<int64_t> gLiveVideoBuffers{0};

// "atoll" reading: optional blanks and sign, then digits; anything else ends it.
int64_t parseDecimalPrefix(const std::string& text) {
    // For example "  -12ab" gives -12, while an empty text or "abc" gives 0.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // The sign is consumed either way, and only a minus sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Saturate instead of overflowing on absurd input.
        if (value > (UINT64_MAX - digit) / 10) {
            value = UINT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    // The digits are gathered unsigned and clamped here. 9223372036854775808 is one above the
    // limit: it becomes INT64_MAX without a sign and INT64_MIN with a minus, which is then the
    // exact value.
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (negative) return value > kMax ? INT64_MIN : -static_cast<int64_t>(value);
    return value > kMax ? INT64_MAX : static_cast<int64_t>(value);
}

}  // namespace

// Fills the host's view from the kind of frame: the two native kinds put an object pointer in
// plane 0, and decoded frames give their plane addresses. No pixels are copied, so _frame must be
// held throughout.
VeloraVideoBuffer::VeloraVideoBuffer(turbo::refcount_ptr<velora::MediaBuffer> frame) : _frame(std::move(frame)) {
    // Counted before the early returns below, because the destructor subtracts one whichever path
    // was taken.
    gLiveVideoBuffers.fetch_add(1);
    auto* video = dynamic_cast<velora::VideoBuffer*>(_frame.get());
    if (video == nullptr) return;
    _width = static_cast<int32_t>(video->getWidth());
    _height = static_cast<int32_t>(video->getHeight());
    if (auto* native = dynamic_cast<velora::NativeVideoBuffer*>(video)) {
        _formatCode = VELORA_VIDEO_FORMAT_NATIVE_BUFFER;
        // The new object's first reference belongs to this buffer and is dropped in its
        // destructor. It is null when the frame has no pixels.
        _pixelObject = PixelBufferCImpl::create(native->_pixelBuffer);
        // Plane 0 carries the address of the C object, not of pixel data.
        _planes[0] = reinterpret_cast<uint8_t*>(_pixelObject);
        _lineSizes[0] = native->_pixelBuffer ? native->_pixelBuffer->_lineSize : 0;
        return;
    }
    if (auto* drawn = dynamic_cast<d2::PixelBufferVideoBuffer*>(video)) {
        // The host's retain and release act on the pixel buffer's own count.
        d2::PixelBuffer* pixels = drawn->pixelBuffer();
        _formatCode = VELORA_VIDEO_FORMAT_NATIVE_BUFFER;
        if (pixels != nullptr) {
            _pixelObject = pixels->cView();
            // The destructor releases _pixelObject for both native kinds, so this path must take a
            // reference of its own; in the branch above, creation already supplied it.
            _pixelObject->vtable->retain(_pixelObject);
            _lineSizes[0] = static_cast<int32_t>(pixels->planeStride(0));
        }
        _planes[0] = reinterpret_cast<uint8_t*>(_pixelObject);
        return;
    }
    _formatCode = formatCodeForPixelFormat(video->getPixFmt());
    auto* decoded = dynamic_cast<velora::FFmpegVideoBuffer*>(video);
    if (decoded == nullptr) return;
    // Reads the planes of the decoder's frame when there is one, otherwise the buffer's own.
    uint8_t* const* planes = decoded->_frame != nullptr ? decoded->_frame->data : decoded->_planes;
    const int32_t* lines = decoded->lineSizes();
    for (int i = 0; i < 8; ++i) _lineSizes[i] = lines[i];
    // Line sizes are copied for all eight entries, but plane pointers only for as many as the
    // format code has; the others are left as they were.
    const int copied = planeCountForFormatCode(_formatCode);
    for (int i = 0; i < copied; ++i) _planes[i] = planes[i];
}

VeloraVideoBuffer::~VeloraVideoBuffer() {
    if (_pixelObject != nullptr) _pixelObject->vtable->release(_pixelObject);
    gLiveVideoBuffers.fetch_sub(1);
}

int64_t VeloraVideoBuffer::liveCount() { return gLiveVideoBuffers.load(); }

int VeloraVideoBuffer::getDataSize() const { return _frame ? static_cast<int>(_frame->getDataSize()) : 0; }

// Ends the host's ownership. The flag is set before the delete because the video wrapper keeps its
// own handle to it and reads it after this object is gone.
void VeloraVideoBuffer::release() {
    _released->store(true);
    delete this;
}

ExternalVideoRendererWrapper::ExternalVideoRendererWrapper(velora::IVideoRenderer* renderer) : _renderer(renderer) {
    // Without a renderer the preference stays 0 by 0 with pixel format -1. Otherwise the host is
    // asked once, here, and the stored answer can still be read after stop.
    _preferred = velora::_videoformat_t{0, 0, -1};
    if (_renderer != nullptr) {
        const ::_videoformat_t format = _renderer->getPreferredVideoFormat();
        _preferred = velora::_videoformat_t{format.width, format.height, pixelFormatForFormatCode(format.format)};
    }
}

ExternalVideoRendererWrapper::~ExternalVideoRendererWrapper() = default;

velora::_videoformat_t ExternalVideoRendererWrapper::getPreferredVideoFormat() const { return _preferred; }

bool ExternalVideoRendererWrapper::init(velora::_videoformat_t* format) {
    std::lock_guard lock(_mutex);
    if (_renderer == nullptr) return false;
    if (format == nullptr) return _renderer->init(nullptr) == 0;
    // The pipeline's pixel format is translated into the host's code; the constructor translates
    // the other way.
    const ::_videoformat_t code{format->width, format->height, formatCodeForPixelFormat(format->pixelFormat)};
    return _renderer->init(&code) == 0;
}

bool ExternalVideoRendererWrapper::start() {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr && _renderer->start() == 0;
}

bool ExternalVideoRendererWrapper::pause() {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr && _renderer->pause() == 0;
}

// Waits on the mutex for a host call in progress, then forgets the renderer. The host's own result
// is ignored, and a second stop returns false without calling it.
bool ExternalVideoRendererWrapper::stop() {
    std::lock_guard lock(_mutex);
    if (_renderer == nullptr) return false;
    _renderer->stop();
    _renderer = nullptr;
    return true;
}

// Gives the same buffer for the preRender and the render of one frame, so the host can recognise
// it by its pointer. The caller must hold the mutex.
VeloraVideoBuffer* ExternalVideoRendererWrapper::bufferForLocked(
    const turbo::refcount_ptr<velora::MediaBuffer>& frame) {
    // A buffer the host already released is never handed out again.
    if (_lastBuffer != nullptr && _lastFrame.get() == frame.get() && !_lastReleased->load()) return _lastBuffer;
    // Ownership passes to the host, so this pointer may dangle later; it is not used again once
    // the released flag is set.
    _lastBuffer = new VeloraVideoBuffer(frame);
    _lastReleased = _lastBuffer->releasedFlag();
    // Holding the frame keeps its address from being reused, so an equal address in the check
    // above does mean the same frame.
    _lastFrame = frame;
    return _lastBuffer;
}

bool ExternalVideoRendererWrapper::preRender(turbo::refcount_ptr<velora::MediaBuffer>& buffer) {
    std::lock_guard lock(_mutex);
    if (_renderer == nullptr || !buffer) return false;
    return _renderer->preRender(bufferForLocked(buffer)) == 0;
}

bool ExternalVideoRendererWrapper::render(turbo::refcount_ptr<velora::MediaBuffer>& buffer) {
    std::lock_guard lock(_mutex);
    if (_renderer == nullptr || !buffer) return false;
    return _renderer->render(bufferForLocked(buffer)) == 0;
}

VeloraSubtitleBuffer::VeloraSubtitleBuffer(const std::map<std::string, std::string>& event) {
    auto value = [&event](const char* key) -> std::string {
        auto it = event.find(key);
        return it != event.end() ? it->second : std::string();
    };
    // A missing key reads as an empty text and so gives time 0.
    _startUs = parseDecimalPrefix(value("start_time_us"));
    _endUs = parseDecimalPrefix(value("end_time_us"));
    // A clear event returns before its text is read, even if it carries one.
    if (value("type") == "clear") {
        _type = 1;
        return;
    }
    _text = value("text");
    // An event without text is given the same type as a clear.
    _type = _text.empty() ? 1 : 0;
}

// Having no renderer counts as success here and returns 0, whereas the video wrapper returns
// false.
int SubtitleRendererWrapper::init() {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr ? _renderer->init() : 0;
}

int SubtitleRendererWrapper::start() {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr ? _renderer->start() : 0;
}

int SubtitleRendererWrapper::pause() {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr ? _renderer->pause() : 0;
}

int SubtitleRendererWrapper::stop() {
    std::lock_guard lock(_mutex);
    if (_renderer == nullptr) return 0;
    // The host's result is kept before the pointer is dropped; a repeated stop returns 0.
    const int result = _renderer->stop();
    _renderer = nullptr;
    return result;
}

int SubtitleRendererWrapper::render(const velora::ISubtitleBuffer* buffer) {
    std::lock_guard lock(_mutex);
    return _renderer != nullptr ? _renderer->render(buffer) : 0;
}

}  // namespace r2
