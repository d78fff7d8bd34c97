/*
 * Presents a shared native pixel buffer to C callers as a reference-counted object with a function
 * table. Creation gives the caller the first reference; each table function casts the C pointer
 * back to the implementation, and the release that drops the last reference deletes it together
 * with its hold on the pixels. The getters read the pixels without a null check, which works
 * because creation refuses a null buffer. A process-wide counter follows construction and
 * destruction.
 */
#include "ostreo/r2/src/api/pixel_buffer_c.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <utility>

#include "ostreo/r2/src/api/vtable_layout.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"

namespace r2 {

namespace {
std::atomic<int64_t> gLivePixelBufferObjects{0};
}

// Filled by position, so the entries must keep the order of the slots in the C struct.
const IVeloraPixelBufferCVTable PixelBufferCImpl::gVTable = {
    vtableHeader<IVeloraPixelBufferCVTable>(),
    &PixelBufferCImpl::retainC,
    &PixelBufferCImpl::releaseC,
    &PixelBufferCImpl::getWidthC,
    &PixelBufferCImpl::getHeightC,
    &PixelBufferCImpl::getBytesPerRowC,
    &PixelBufferCImpl::getBaseAddressC,
    &PixelBufferCImpl::getPixelFormatC,
};

PixelBufferCImpl::PixelBufferCImpl(std::shared_ptr<velora::NativePixelBuffer> pixels)
    : _object{&gVTable}, _pixels(std::move(pixels)) {
    gLivePixelBufferObjects.fetch_add(1);
}

PixelBufferCImpl::~PixelBufferCImpl() { gLivePixelBufferObjects.fetch_sub(1); }

int64_t PixelBufferCImpl::liveCount() { return gLivePixelBufferObjects.load(); }

IVeloraPixelBufferC* PixelBufferCImpl::create(std::shared_ptr<velora::NativePixelBuffer> pixels) {
    if (!pixels) return nullptr;
    return &(new PixelBufferCImpl(std::move(pixels)))->_object;
}

PixelBufferCImpl* PixelBufferCImpl::from(IVeloraPixelBufferC* object) {
    // The cast below holds only while the C object sits at the very start of the class; moving the
    // member stops the build here.
    static_assert(offsetof(PixelBufferCImpl, _object) == 0);
    return reinterpret_cast<PixelBufferCImpl*>(object);
}

IVeloraPixelBufferC* PixelBufferCImpl::retainC(IVeloraPixelBufferC* self) {
    // Relaxed order is enough, since the caller already holds a reference and nothing is published
    // by the increase.
    from(self)->_count.fetch_add(1, std::memory_order_relaxed);
    return self;
}

void PixelBufferCImpl::releaseC(IVeloraPixelBufferC* self) {
    PixelBufferCImpl* impl = from(self);
    // fetch_sub returns the value before the decrease: with two references the first release sees
    // 2 and leaves, the second sees 1 and deletes. The acquire-release order makes the other
    // holders' earlier accesses complete before the delete.
    if (impl->_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl;
}

int32_t PixelBufferCImpl::getWidthC(IVeloraPixelBufferC* self) {
    return static_cast<int32_t>(from(self)->_pixels->_width);
}

int32_t PixelBufferCImpl::getHeightC(IVeloraPixelBufferC* self) {
    return static_cast<int32_t>(from(self)->_pixels->_height);
}

int32_t PixelBufferCImpl::getBytesPerRowC(IVeloraPixelBufferC* self) { return from(self)->_pixels->_lineSize; }

// Points into the shared pixels and does not retain them, so it is good only while the caller
// holds a reference.
void* PixelBufferCImpl::getBaseAddressC(IVeloraPixelBufferC* self) { return from(self)->_pixels->_bytes.data(); }

uint32_t PixelBufferCImpl::getPixelFormatC(IVeloraPixelBufferC* self) {
    switch (from(self)->_pixels->_pixelFormat) {
        case AV_PIX_FMT_BGRA:
            return VELORA_PIXEL_FORMAT_BGRA;
        case AV_PIX_FMT_NV12:
            return VELORA_PIXEL_FORMAT_NV12;
        case AV_PIX_FMT_P010LE:
            return VELORA_PIXEL_FORMAT_P010;
        default:
            return VELORA_PIXEL_FORMAT_UNKNOWN;
    }
}

}  // namespace r2
