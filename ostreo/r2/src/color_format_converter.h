#pragma once

// Converter of pictures between pixel formats, as the subtitle path and the
// software renderer see it: pick the colour format to produce, then convert a
// picture buffer into a new one. Implementations are used from one thread.

#include <cstdint>

#include "ostreo/r2/src/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class ColorFormatConverter {
public:
    virtual ~ColorFormatConverter() = default;
    virtual int32_t init() = 0;
    // Colour format to produce for an input of the given colour format; 0 for none.
    virtual uint32_t getMatchedSystemColorFormat(uint32_t sourceColorFormat) = 0;
    // The converted picture, the source itself when it already has the target
    // format, or an empty handle. An output width or height of 0 means the input's.
    virtual turbo::refcount_ptr<MediaBuffer> convert(const turbo::refcount_ptr<MediaBuffer>& source, uint32_t width,
                                                     uint32_t height, int32_t unused, uint32_t outputWidth,
                                                     uint32_t outputHeight) = 0;
};

}  // namespace velora
