/*
 * Lays one or two image planes into a single zeroed allocation and shares it through an atomic
 * reference count. Creation checks size and format first, then the constructor fixes the strides
 * and offsets that the plane accessors later read without a lock. The attachment map can change
 * during the buffer's life, so its three methods take the mutex.
 */
#include "ostreo/d2/gl/pixel_buffer.h"

#include <cstring>
#include <utility>

namespace d2 {

namespace {

constexpr int kMaxSide = 16384;

// Rounds up to the next multiple of kRowAlignment: 17 BGRA pixels need 68 bytes and get a 128-byte
// row, while 7680 bytes stay 7680.
size_t alignRow(size_t bytes) {
    return (bytes + PixelBuffer::kRowAlignment - 1) / PixelBuffer::kRowAlignment * PixelBuffer::kRowAlignment;
}

size_t bytesPerSample(PixelFormat format, size_t plane) {
    switch (format) {
        case PixelFormat::kBGRA:
            return 4;
        case PixelFormat::kNV12:
            return plane == 0 ? 1 : 2;
        case PixelFormat::kP010:
            return plane == 0 ? 2 : 4;
    }
    return 0;
}

}  // namespace

PixelBuffer* PixelBuffer::create(int width, int height, PixelFormat format) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
    // An enum variable can hold a value that none of its names has. Such a format would get 0
    // bytes per sample and therefore empty planes, so it is turned away here.
    switch (format) {
        case PixelFormat::kBGRA:
        case PixelFormat::kNV12:
        case PixelFormat::kP010:
            break;
        default:
            return nullptr;
    }
    return new PixelBuffer(width, height, format);
}

PixelBuffer::PixelBuffer(int width, int height, PixelFormat format) : _width(width), _height(height), _format(format) {
    _planeCount = format == PixelFormat::kBGRA ? 1 : 2;
    size_t total = 0;
    for (size_t plane = 0; plane < _planeCount; ++plane) {
        _offsets[plane] = total;
        _strides[plane] = alignRow(static_cast<size_t>(planeWidth(plane)) * bytesPerSample(format, plane));
        total += _strides[plane] * static_cast<size_t>(planeHeight(plane));
    }
    _storage = std::make_unique<uint8_t[]>(total);  // value-initialised: zeroed
}

PixelBuffer* PixelBuffer::retain() {
    // Relaxed order is enough: the caller already holds a reference, so the count cannot reach 0
    // meanwhile.
    _count.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void PixelBuffer::release() {
    // acq_rel makes what other threads wrote before their own releases visible to the thread that
    // deletes.
    if (_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int PixelBuffer::planeWidth(size_t plane) const {
    if (plane >= _planeCount) return 0;
    // Rounding up keeps a chroma sample for an odd last column: 1921 gives 961.
    return plane == 0 ? _width : (_width + 1) / 2;
}

int PixelBuffer::planeHeight(size_t plane) const {
    if (plane >= _planeCount) return 0;
    return plane == 0 ? _height : (_height + 1) / 2;
}

size_t PixelBuffer::planeStride(size_t plane) const { return plane < _planeCount ? _strides[plane] : 0; }

uint8_t* PixelBuffer::planeData(size_t plane) {
    return plane < _planeCount ? _storage.get() + _offsets[plane] : nullptr;
}

const uint8_t* PixelBuffer::planeData(size_t plane) const {
    return plane < _planeCount ? _storage.get() + _offsets[plane] : nullptr;
}

void PixelBuffer::setAttachment(std::string_view key, std::string value) {
    std::lock_guard lock(_attachmentMutex);
    _attachments.insert_or_assign(std::string(key), std::move(value));
}

void PixelBuffer::removeAttachment(std::string_view key) {
    std::lock_guard lock(_attachmentMutex);
    if (auto it = _attachments.find(key); it != _attachments.end()) _attachments.erase(it);
}

// Hands out a copy, so the result stays valid when another thread later replaces or removes the
// entry.
std::optional<std::string> PixelBuffer::attachment(std::string_view key) const {
    std::lock_guard lock(_attachmentMutex);
    auto it = _attachments.find(key);
    if (it == _attachments.end()) return std::nullopt;
    return it->second;
}

}  // namespace d2
