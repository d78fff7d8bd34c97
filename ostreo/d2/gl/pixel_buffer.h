#pragma once

// The picture handed between the renderer and the host: a reference-counted
// image with planes, strides and a small attachment map (colour matrix and
// range). Retain, release and retainCount are atomic and may be called from
// any thread; the pixels and attachments belong to whoever is drawing or
// reading and take no lock of their own beyond the attachment map's.
//
//   PixelBuffer* buffer = PixelBuffer::create(1920, 1080, PixelFormat::kBGRA);
//   uint8_t* row0 = buffer->planeData(0);
//   buffer->release();  // the creation reference

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostreo/d2/gl/pixel_buffer_c.h"

namespace d2 {

// Four-character codes, as hosts know them.
enum class PixelFormat : uint32_t {
    kBGRA = 0x42475241,  // "BGRA", 8 bits per channel, one plane
    kNV12 = 0x34323076,  // "420v", 8-bit luma plane and interleaved chroma plane
    kP010 = 0x78343230,  // "x420", as NV12 with 16-bit samples, 10 bits used
};

// Attachment keys and their values.
inline constexpr std::string_view kAttachmentYCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view kMatrixItuR601 = "ITU_R_601_4";
inline constexpr std::string_view kMatrixItuR709 = "ITU_R_709_2";
inline constexpr std::string_view kMatrixItuR2020 = "ITU_R_2020";
inline constexpr std::string_view kAttachmentColorRange = "ColorRange";
inline constexpr std::string_view kRangeVideo = "video";
inline constexpr std::string_view kRangeFull = "full";

class PixelBuffer {
public:
    static constexpr size_t kMaxPlanes = 2;
    // Rows start on this boundary so GL uploads and readbacks can use it.
    static constexpr size_t kRowAlignment = 64;

    // A buffer with one reference, pixels zeroed; null for a side below 1 or
    // above 16384.
    static PixelBuffer* create(int width, int height, PixelFormat format);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelBuffer* retain();
    // The release that takes the count to 0 deletes the buffer.
    void release();
    int32_t retainCount() const { return _count.load(std::memory_order_acquire); }

    int width() const { return _width; }
    int height() const { return _height; }
    PixelFormat format() const { return _format; }
    size_t planeCount() const { return _planeCount; }
    // Plane geometry in samples (a chroma sample of NV12 is one pair).
    int planeWidth(size_t plane) const;
    int planeHeight(size_t plane) const;
    size_t planeStride(size_t plane) const;
    uint8_t* planeData(size_t plane);
    const uint8_t* planeData(size_t plane) const;

    // The host's C view of this buffer: base address and bytes per row of
    // plane 0, size, format code, and retain and release that are this
    // buffer's own (so they count against the same references, guard
    // retains included). Lives as long as the buffer.
    IVeloraPixelBufferC* cView() { return &_cView.object; }
    // The buffer behind a view that cView gave.
    static PixelBuffer* fromCView(IVeloraPixelBufferC* view);

    void setAttachment(std::string_view key, std::string value);
    void removeAttachment(std::string_view key);
    std::optional<std::string> attachment(std::string_view key) const;

private:
    PixelBuffer(int width, int height, PixelFormat format);
    ~PixelBuffer() = default;

    struct CView {
        IVeloraPixelBufferC object;  // first: a view pointer is this block
        PixelBuffer* owner;
    };
    static const IVeloraPixelBufferCVTable kCViewTable;

    const int _width;
    const int _height;
    const PixelFormat _format;
    size_t _planeCount = 0;
    std::array<size_t, kMaxPlanes> _strides{};
    std::array<size_t, kMaxPlanes> _offsets{};
    std::unique_ptr<uint8_t[]> _storage;
    std::atomic<int32_t> _count{1};
    CView _cView{{&kCViewTable}, this};
    mutable std::mutex _attachmentMutex;
    std::map<std::string, std::string, std::less<>> _attachments;
};

// Keeps one reference of a buffer for a scope.
class PixelBufferRef {
public:
    PixelBufferRef() = default;
    // Takes over a reference the caller owns.
    explicit PixelBufferRef(PixelBuffer* adopted) : _buffer(adopted) {}
    PixelBufferRef(const PixelBufferRef&) = delete;
    PixelBufferRef& operator=(const PixelBufferRef&) = delete;
    PixelBufferRef(PixelBufferRef&& other) noexcept : _buffer(std::exchange(other._buffer, nullptr)) {}
    PixelBufferRef& operator=(PixelBufferRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other._buffer, nullptr));
        return *this;
    }
    ~PixelBufferRef() { reset(); }

    void reset(PixelBuffer* adopted = nullptr) {
        if (_buffer) _buffer->release();
        _buffer = adopted;
    }
    PixelBuffer* get() const { return _buffer; }
    PixelBuffer* operator->() const { return _buffer; }
    explicit operator bool() const { return _buffer != nullptr; }

private:
    PixelBuffer* _buffer = nullptr;
};

}  // namespace d2
