#pragma once

// The C object through which a host reads the native output buffer: a
// reference-counted IVeloraPixelBufferC over the pipeline's pixel buffer. The
// video buffer that carries it holds the first reference; a host that keeps
// the pixels longer retains it. Retain and release are atomic and may come
// from any thread; the pixels are not written after the frame was drawn.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ostreo/r2/src/api/velora_player.h"

namespace velora {
class NativePixelBuffer;
}

namespace r2 {

class PixelBufferCImpl {
public:
    static const IVeloraPixelBufferCVTable gVTable;

    // One reference, owned by the caller; null without pixels.
    static IVeloraPixelBufferC* create(std::shared_ptr<velora::NativePixelBuffer> pixels);
    static PixelBufferCImpl* from(IVeloraPixelBufferC* object);
    // Live objects of this kind, for leak checks in tests.
    static int64_t liveCount();

private:
    explicit PixelBufferCImpl(std::shared_ptr<velora::NativePixelBuffer> pixels);
    ~PixelBufferCImpl();

    static IVeloraPixelBufferC* retainC(IVeloraPixelBufferC* self);
    static void releaseC(IVeloraPixelBufferC* self);
    static int32_t getWidthC(IVeloraPixelBufferC* self);
    static int32_t getHeightC(IVeloraPixelBufferC* self);
    static int32_t getBytesPerRowC(IVeloraPixelBufferC* self);
    static void* getBaseAddressC(IVeloraPixelBufferC* self);
    static uint32_t getPixelFormatC(IVeloraPixelBufferC* self);

    IVeloraPixelBufferC _object;  // first: the C object is this block
    std::atomic<int32_t> _count{1};
    std::shared_ptr<velora::NativePixelBuffer> _pixels;
};

}  // namespace r2
