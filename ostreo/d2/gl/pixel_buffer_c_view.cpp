/*
 * Implements the C function table of a pixel buffer by mapping the view pointer back to its owner
 * and forwarding each call. Retain and release act on the owner's own count, so C and C++ holders
 * share one lifetime. Of the planes, only plane 0 is exposed.
 */
#include <cstddef>
#include <cstdint>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/turbo/c_object.h"

namespace d2 {

namespace {

PixelBuffer* owner(IVeloraPixelBufferC* self) { return PixelBuffer::fromCView(self); }

IVeloraPixelBufferC* cViewRetain(IVeloraPixelBufferC* self) {
    owner(self)->retain();
    return self;
}

void cViewRelease(IVeloraPixelBufferC* self) { owner(self)->release(); }

int32_t cViewWidth(IVeloraPixelBufferC* self) { return owner(self)->width(); }

int32_t cViewHeight(IVeloraPixelBufferC* self) { return owner(self)->height(); }

// The cast cannot overflow: the widest row is 16384 BGRA pixels, 65536 bytes.
int32_t cViewBytesPerRow(IVeloraPixelBufferC* self) { return static_cast<int32_t>(owner(self)->planeStride(0)); }

void* cViewBaseAddress(IVeloraPixelBufferC* self) { return owner(self)->planeData(0); }

uint32_t cViewPixelFormat(IVeloraPixelBufferC* self) {
    switch (owner(self)->format()) {
        case PixelFormat::kBGRA:
            return VELORA_PIXEL_FORMAT_BGRA;
        case PixelFormat::kNV12:
            return VELORA_PIXEL_FORMAT_NV12;
        case PixelFormat::kP010:
            return VELORA_PIXEL_FORMAT_P010;
    }
    return VELORA_PIXEL_FORMAT_UNKNOWN;
}

// The C codes are the buffer's own four-character codes.
static_assert(static_cast<uint32_t>(PixelFormat::kBGRA) == VELORA_PIXEL_FORMAT_BGRA);
static_assert(static_cast<uint32_t>(PixelFormat::kNV12) == VELORA_PIXEL_FORMAT_NV12);
static_assert(static_cast<uint32_t>(PixelFormat::kP010) == VELORA_PIXEL_FORMAT_P010);

}  // namespace

// The entries are positional and must follow the slot order of IVeloraPixelBufferCVTable; width
// and height have the same signature, so the compiler would accept them swapped.
const IVeloraPixelBufferCVTable PixelBuffer::kCViewTable = {
    turbo::vtableHeader<IVeloraPixelBufferCVTable>(),
    &cViewRetain,
    &cViewRelease,
    &cViewWidth,
    &cViewHeight,
    &cViewBytesPerRow,
    &cViewBaseAddress,
    &cViewPixelFormat,
};

PixelBuffer* PixelBuffer::fromCView(IVeloraPixelBufferC* view) {
    // The cast below holds only while object is the first member of CView.
    static_assert(offsetof(CView, object) == 0);
    return view != nullptr ? reinterpret_cast<CView*>(view)->owner : nullptr;
}

}  // namespace d2
