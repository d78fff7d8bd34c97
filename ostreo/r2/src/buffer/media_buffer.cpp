/*
 * Sets up and frees the memory behind marker, audio and picture buffers. Audio lives in one block
 * that the base destructor deletes when _ownsData is set, or in planes that stay with the caller.
 * Pictures keep their memory outside _data, in an AVFrame or in one av_malloc block, so
 * FFmpegVideoBuffer frees it itself. A failed picture allocation does not throw: it yields a
 * buffer flagged as an error, which consumers must tell from data by its flags.
 */
#include "ostreo/r2/src/buffer/media_buffer.h"

#include <atomic>
#include <cstring>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/turbo/log.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace velora {
namespace {

// One hook for all picture buffers; atomic because a buffer may be destroyed on another thread
// than the one that installs it.
std::atomic<FFmpegVideoBuffer::OpaqueReleaser> gVideoBufferOpaqueReleaser{nullptr};

}  // namespace

MediaBuffer::~MediaBuffer() {
    if (_data != nullptr && _ownsData) delete[] _data;
}

turbo::refcount_ptr<MediaBuffer> MediaBuffer::createAudioBuffer(const AudioFormat& format, uint32_t sampleCount,
                                                                int64_t timeUs, int64_t durationUs) {
    return turbo::refcount_ptr<MediaBuffer>(new AudioBuffer(format, sampleCount, timeUs, durationUs));
}

turbo::refcount_ptr<MediaBuffer> MediaBuffer::createAudioSilentBuffer(const AudioFormat& format, int64_t timeUs,
                                                                      int64_t durationUs) {
    // A negative duration counts as zero, since converting a negative double to uint32_t is
    // undefined. Fractions of a sample are cut off: 10000 us at 22050 Hz is 220.5, so 220 samples.
    int64_t duration = durationUs < 0 ? 0 : durationUs;
    auto samples = static_cast<uint32_t>((static_cast<double>(duration) / 1000000.0) * format._sampleRate);
    auto* buffer = new AudioBuffer(format, samples, timeUs, duration);
    if (buffer->_data != nullptr) std::memset(buffer->_data, 0, buffer->_size);
    return turbo::refcount_ptr<MediaBuffer>(buffer);
}

turbo::refcount_ptr<MediaBuffer> MediaBuffer::createFlagedMediaBuffer(uint32_t flags, int64_t timeUs) {
    auto* buffer = new MediaBuffer();
    buffer->_flags = flags;
    buffer->_timeUs = timeUs;
    return turbo::refcount_ptr<MediaBuffer>(buffer);
}

AudioBuffer::AudioBuffer(const AudioFormat& format, uint64_t sampleCount, int64_t timeUs, int64_t durationUs)
    : _format(format), _sampleCount(sampleCount) {
    // Copying an AudioFormat resets its explicit channel count, so it is carried over by hand
    // before channelCount sizes the memory.
    _format._channels = format._channels;
    uint64_t channels = _format.channelCount();
    uint64_t sampleSize = _format.sampleSize();
    uint64_t total = sampleSize * sampleCount * channels;
    _data = total > 0 ? new uint8_t[total] : nullptr;
    _capacity = _size = total;
    _ownsData = total != 0;
    _timeUs = timeUs;
    _durationUs = durationUs;
    if (total == 0) return;
    // 1024 stereo 16-bit samples take 4096 bytes: planar gives two planes of 2048 each, packed one
    // line of 4096.
    if (_format.isPlanar()) {
        _lineSize = sampleSize * sampleCount;
        for (uint64_t i = 0; i < channels && i < kMaxPlanes; ++i) _planes[i] = _data + i * _lineSize;
    } else {
        _lineSize = total;
        _planes[0] = _data;
    }
}

AudioBuffer::AudioBuffer(const AudioFormat& format, uint8_t* const* planes, uint64_t lineSize, uint64_t sampleCount,
                         int64_t timeUs, int64_t durationUs)
    : _format(format), _sampleCount(sampleCount), _lineSize(lineSize) {
    _format._channels = format._channels;
    uint64_t channels = _format.channelCount();
    uint64_t total = _format.sampleSize() * sampleCount * channels;
    _capacity = _size = total;
    // _data will point into this object, so the base destructor must not delete it. The caller's
    // planes have to outlive the buffer.
    _ownsData = false;
    // getData of a wrapping buffer answers its plane table, not sample bytes.
    _data = total != 0 ? reinterpret_cast<uint8_t*>(_planes) : nullptr;
    // One entry is read per channel, up to kMaxPlanes, for packed audio as well, so the caller's
    // table needs that many entries.
    for (uint64_t i = 0; i < channels && i < kMaxPlanes; ++i) _planes[i] = planes[i] != nullptr ? planes[i] : planes[0];
    _timeUs = timeUs;
    _durationUs = durationUs;
}

// The copy owns its memory even when the source only wraps planes. Its size comes from the line
// size, padding included: two planes of 2112 bytes give 4224, whatever the sample count says.
// Flags, error code and lost-pts mark are not taken over.
AudioBuffer::AudioBuffer(const AudioBuffer& other)
    : _format(other._format), _sampleCount(other._sampleCount), _lineSize(other._lineSize) {
    _format._channels = other._format._channels;
    uint64_t channels = _format.channelCount();
    bool planar = _format.isPlanar();
    uint64_t bytes = planar ? channels * _lineSize : _lineSize;
    _data = bytes > 0 ? new uint8_t[bytes] : nullptr;
    _capacity = _size = bytes;
    _ownsData = bytes != 0;
    if (bytes > 0) {
        if (planar) {
            for (uint64_t i = 0; i < channels && i < kMaxPlanes; ++i) {
                _planes[i] = _data + i * _lineSize;
                if (other._planes[i] != nullptr) std::memcpy(_planes[i], other._planes[i], _lineSize);
            }
        } else {
            _planes[0] = _data;
            if (other._planes[0] != nullptr) std::memcpy(_planes[0], other._planes[0], _lineSize);
        }
    }
    _timeUs = other._timeUs;
    _durationUs = other._durationUs;
}

AudioBuffer::~AudioBuffer() = default;

// Going through uint32_t keeps a negative numerator from spreading its sign into the denominator's
// half. 4:3 packs as (3 << 32) | 4.
int64_t VideoBuffer::getSampleAspectRatio() const {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(_sampleAspectRatio[1])) << 32) |
                                static_cast<uint32_t>(_sampleAspectRatio[0]));
}

FFmpegVideoBuffer::FFmpegVideoBuffer(int32_t pixelFormat, uint32_t width, uint32_t height, int64_t timeUs,
                                     int64_t durationUs)
    : _pixFmt(pixelFormat), _width(width), _height(height), _alignedWidth(width), _alignedHeight(height) {
    _timeUs = timeUs;
    _durationUs = durationUs;
    const auto format = static_cast<AVPixelFormat>(pixelFormat);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // Rows tightly packed; each plane followed by its own tail, so that the
    // scaler's blocks past one plane's last row never reach the next plane.
    ptrdiff_t lines[4] = {};
    size_t sizes[4] = {};
    size_t total = 0;
    bool fits =
        av_image_check_size(width, height, 0, nullptr) >= 0 && av_image_fill_linesizes(_lineSizes, format, w) >= 0;
    if (fits) {
        for (int i = 0; i < 4; ++i) lines[i] = _lineSizes[i];
        fits = av_image_fill_plane_sizes(sizes, format, h, lines) >= 0;
    }
    // Each plane starts aligned (a palette is read as 32-bit words).
    auto span = [](size_t bytes) { return (bytes + kScalerTailBytes + 63) & ~static_cast<size_t>(63); };
    // A size of 0 marks the end of the format's planes, so both loops stop there.
    for (int i = 0; fits && i < 4 && sizes[i] > 0; ++i) total += span(sizes[i]);
    auto* data = fits && total > 0 ? static_cast<uint8_t*>(av_malloc(total)) : nullptr;
    if (data == nullptr) {
        VLOGE("picture allocation failed: %ux%u format %d", width, height, pixelFormat);
        // Zero line sizes make getDataSize answer 0, and the planes stay null, so the destructor
        // has nothing to free.
        for (auto& line : _lineSizes) line = 0;
        _flags = FLAG_ERROR;
        _errorCode = velora::status::kErrorNoMemory;
        return;
    }
    uint8_t* at = data;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        // Planes are offsets into one block; only plane 0 may be passed to av_freep.
        _planes[i] = at;
        at += span(sizes[i]);
    }
}

FFmpegVideoBuffer::FFmpegVideoBuffer(AVFrame* frame, int64_t timeUs, int64_t durationUs) : _frame(frame) {
    _timeUs = timeUs;
    _durationUs = durationUs;
    if (frame != nullptr) {
        _width = _alignedWidth = static_cast<uint32_t>(frame->width);
        _height = _alignedHeight = static_cast<uint32_t>(frame->height);
    }
}

FFmpegVideoBuffer::~FFmpegVideoBuffer() {
    if (_frame != nullptr) {
        OpaqueReleaser releaser = gVideoBufferOpaqueReleaser.load(std::memory_order_acquire);
        // The reference has to be released before av_frame_unref, which resets the frame's fields,
        // opaque included.
        if (_frame->opaque != nullptr && releaser != nullptr) releaser(_frame->opaque);
        _frame->opaque = nullptr;
        av_frame_unref(_frame);
        av_frame_free(&_frame);
    } else if (_planes[0] != nullptr) {
        av_freep(&_planes[0]);
    }
}

void FFmpegVideoBuffer::setOpaqueReleaser(OpaqueReleaser releaser) {
    gVideoBufferOpaqueReleaser.store(releaser, std::memory_order_release);
}

// Both tables have eight pointers, so the line sizes follow at the same offset in either case;
// _planes and _lineSizes must stay adjacent and in this order.
const uint8_t* FFmpegVideoBuffer::getData() const {
    return _frame != nullptr ? reinterpret_cast<const uint8_t*>(_frame->data)
                             : reinterpret_cast<const uint8_t*>(_planes);
}

const int32_t* FFmpegVideoBuffer::lineSizes() const { return _frame != nullptr ? _frame->linesize : _lineSizes; }

// Charges each row with the lines of all four planes, so subsampled chroma counts at full height:
// a tightly packed 1920x1080 YUV 4:2:0 picture gives (1920 + 960 + 960) * 1080 = 4147200.
uint64_t FFmpegVideoBuffer::getDataSize() const {
    const int32_t* lines = lineSizes();
    int64_t perRow = static_cast<int64_t>(lines[0]) + lines[1] + lines[2] + lines[3];
    return static_cast<uint64_t>(perRow) * _height;
}

void* FFmpegVideoBuffer::getOpaque() const { return _frame != nullptr ? _frame->opaque : nullptr; }

int32_t FFmpegVideoBuffer::getPixFmt() const { return _frame != nullptr ? _frame->format : _pixFmt; }

int32_t FFmpegVideoBuffer::getLineSize() const { return lineSizes()[0]; }

}  // namespace velora
