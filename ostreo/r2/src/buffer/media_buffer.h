#pragma once

// The units that flow through the player: marker buffers, PCM audio, decoded
// pictures and decoded subtitles. A buffer is built by one producer, then
// shared read-only through refcount_ptr (atomic count); buffers carry no lock.
// Fields are public because the queue and players adjust a few of them
// (lost-pts mark, picture duration, pre-render flag) while they own the buffer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/buffer/media_geometry.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVFrame;
struct AVSubtitle;

namespace velora {

class ColorFormatConverter;
class RenderEventListener;

class MediaBuffer {
public:
    // Flag bits; a buffer with any bit set is not a data buffer.
    enum Flags : uint32_t {
        FLAG_END_OF_STREAM = 1,
        FLAG_ERROR = 2,
        FLAG_NO_BUFFER = 4,
        FLAG_SEEK = 8,
        FLAG_PRE_RENDER = 32,
        FLAG_DECODER_PACKET = 1024,
        FLAG_BUFFERING_STARTED = 16384,
    };

    MediaBuffer() = default;
    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;

    virtual ~MediaBuffer();
    virtual const uint8_t* getData() const { return _data; }
    virtual uint64_t getDataSize() const { return _size; }
    virtual bool isDataBuffer() const { return _flags == 0; }
    virtual bool isKeyPacket() const { return false; }
    virtual bool isInvalid() const { return false; }
    virtual bool isGraphicBuffer() { return false; }
    virtual void setLostPts(bool lost) { _lostPts = lost; }
    virtual bool isLostPts() { return _lostPts; }
    virtual void* getOpaque() const { return nullptr; }
    // Hook called by a queue on a buffer it discards without queueing.
    virtual void dropFrame() {}
    virtual uint8_t* allocateBuffer(uint64_t size) { return new uint8_t[size]; }
    virtual void releaseBuffer(uint8_t* buffer) { delete[] buffer; }

    int64_t getTimeUs() const { return _timeUs; }
    int64_t getDurationUs() const { return _durationUs; }
    void setDurationUs(int64_t durationUs) { _durationUs = durationUs; }
    uint32_t getFlags() const { return _flags; }
    int32_t getErrorCode() const { return _errorCode; }

    static turbo::refcount_ptr<MediaBuffer> createAudioBuffer(const AudioFormat& format, uint32_t sampleCount,
                                                              int64_t timeUs, int64_t durationUs);
    static turbo::refcount_ptr<MediaBuffer> createAudioSilentBuffer(const AudioFormat& format, int64_t timeUs,
                                                                    int64_t durationUs);
    static turbo::refcount_ptr<MediaBuffer> createFlagedMediaBuffer(uint32_t flags, int64_t timeUs);

    uint8_t* _data = nullptr;
    uint64_t _capacity = 0;
    uint64_t _size = 0;
    int64_t _timeUs = 0;
    bool _lostPts = false;
    int64_t _durationUs = 0;
    int32_t _errorCode = 0;
    bool _ownsData = false;
    // A pre-rendered frame loses its mark on the player's thread while a
    // consumer may still be reading it on its own.
    std::atomic<uint32_t> _flags{0};
};

// PCM samples in one plane (packed) or one plane per channel (planar).
class AudioBuffer : public MediaBuffer {
public:
    static constexpr int kMaxPlanes = 32;

    // Allocates sample memory for `sampleCount` samples per channel.
    AudioBuffer(const AudioFormat& format, uint64_t sampleCount, int64_t timeUs, int64_t durationUs);
    // Wraps planes owned by the caller; a null plane i falls back to plane 0.
    AudioBuffer(const AudioFormat& format, uint8_t* const* planes, uint64_t lineSize, uint64_t sampleCount,
                int64_t timeUs, int64_t durationUs);
    // Deep copy of the samples.
    AudioBuffer(const AudioBuffer& other);
    ~AudioBuffer() override;

    AudioFormat _format;
    uint64_t _sampleCount = 0;
    uint8_t* _planes[kMaxPlanes] = {};
    uint64_t _lineSize = 0;
};

// Picture properties shared by every picture buffer.
class VideoBuffer : public MediaBuffer {
public:
    virtual uint32_t getWidth() const = 0;
    virtual uint32_t getHeight() const = 0;
    virtual uint32_t getAlignedWidth() const { return getWidth(); }
    virtual uint32_t getAlignedHeight() const { return getHeight(); }
    virtual int32_t getPixFmt() const = 0;
    virtual int32_t getTransferCharacteristic() const { return _transferCharacteristic; }
    virtual int32_t getColorSpace() const { return _colorSpace; }
    // Numerator in the low 32 bits, denominator in the high 32 bits.
    virtual int64_t getSampleAspectRatio() const;

    int32_t _sampleAspectRatio[2] = {0, 1};
    int32_t _sourcePixelFormat = -1;
    int32_t _colorSpace = 1;
    int32_t _transferCharacteristic = 0;
    bool _isDolbyVision = false;
    RenderEventListener* _renderEventListener = nullptr;
    uint32_t _rotationDegrees = 0;
    // How many times the decoding side had left pictures out (dropped them
    // to catch up) when this one came out: two pictures of one count follow
    // each other, however far apart their stamps are.
    uint32_t _skipCount = 0;
};

// Room a picture needs after its last row when the scaler writes it: its
// SIMD paths store whole blocks of up to 16 pixels, so a row whose width is
// not a multiple of the block runs past its end (60 bytes for RGBA).
inline constexpr size_t kScalerTailBytes = 256;

// A decoded FFmpeg frame (owned), or an image allocation of its own (rows
// tightly packed, at least kScalerTailBytes after each plane's last row).
// getData answers the plane-pointer array, followed by the line sizes, as in
// the first two members of an AVFrame.
class FFmpegVideoBuffer : public VideoBuffer {
public:
    // On allocation failure the buffer becomes an error buffer (flag 2, kErrorNoMemory).
    FFmpegVideoBuffer(int32_t pixelFormat, uint32_t width, uint32_t height, int64_t timeUs, int64_t durationUs);
    // Takes ownership of the frame.
    FFmpegVideoBuffer(AVFrame* frame, int64_t timeUs, int64_t durationUs);
    ~FFmpegVideoBuffer() override;

    const uint8_t* getData() const override;
    uint64_t getDataSize() const override;
    void* getOpaque() const override;
    uint32_t getWidth() const override { return _width; }
    uint32_t getHeight() const override { return _height; }
    uint32_t getAlignedWidth() const override { return _alignedWidth; }
    uint32_t getAlignedHeight() const override { return _alignedHeight; }
    int32_t getPixFmt() const override;
    virtual int32_t getLineSize() const;

    // Releases the platform picture reference a hardware decoder leaves in a
    // frame's `opaque` field; set once by the platform output, none by default.
    using OpaqueReleaser = void (*)(void* opaque);
    static void setOpaqueReleaser(OpaqueReleaser releaser);

    const int32_t* lineSizes() const;

    int32_t _pixFmt = 0;
    AVFrame* _frame = nullptr;
    uint8_t* _planes[8] = {};
    int32_t _lineSizes[8] = {};
    uint32_t _width = 0;
    uint32_t _height = 0;
    uint32_t _alignedWidth = 0;
    uint32_t _alignedHeight = 0;
};

// One rectangle of a decoded subtitle: a text, or a bitmap frame (palette as
// decoded, RGBA after convertBitmap).
class SubtitleBufferItem {
public:
    enum Type : uint32_t { TYPE_TEXT = 1, TYPE_BITMAP = 2 };

    SubtitleBufferItem(uint32_t type, const turbo::Rect& rect, std::string text, AVFrame* frame);
    ~SubtitleBufferItem();
    SubtitleBufferItem(const SubtitleBufferItem&) = delete;
    SubtitleBufferItem& operator=(const SubtitleBufferItem&) = delete;

    void appendText(const std::string& text);
    void convertBitmap(ColorFormatConverter& converter, const turbo::Size& size);
    // Text capacity for a text item, picture bytes for an item with a frame.
    uint64_t byteSize() const;

    uint32_t _type = 0;
    turbo::Rect _rect;
    std::string _text;
    AVFrame* _frame = nullptr;
    turbo::Size _targetSize;
};

class SubtitleBuffer : public MediaBuffer {
public:
    // The caller keeps and frees the AVSubtitle.
    SubtitleBuffer(const AVSubtitle* subtitle, int64_t timeUs);
    ~SubtitleBuffer() override;

    bool isGraphicSubtitle() const { return _isGraphic; }
    // Appends the items' texts to the first item; the buffer holds at least one.
    void appendSubItems(const std::vector<std::shared_ptr<SubtitleBufferItem>>& items);
    void convertBitmap(ColorFormatConverter& converter, const turbo::Size& size);

    int64_t _startTimeUs = 0;
    int64_t _endTimeUs = 0;
    bool _isGraphic = false;
    std::vector<std::shared_ptr<SubtitleBufferItem>> _items;
};

}  // namespace velora
