/*
 * Gives the placeholder consumers their little behaviour: dropping pre-render frames and storing
 * an audio format.
 */
#include "ostreo/r2/src/api/switch_consumers.h"

#include "ostreo/r2/src/buffer/media_buffer.h"

namespace r2 {

SwitchVideoConsumer::~SwitchVideoConsumer() = default;

void SwitchVideoConsumer::setMediaBuffer(turbo::refcount_ptr<velora::MediaBuffer>& buffer) {
    // A null buffer or a frame without the flag is left as it is.
    if (buffer && (buffer->getFlags() & velora::MediaBuffer::FLAG_PRE_RENDER) != 0) buffer->dropFrame();
}

SwitchAudioConsumer::SwitchAudioConsumer(const velora::AudioFormat& targetFormat) { _targetFormat = targetFormat; }

SwitchAudioConsumer::~SwitchAudioConsumer() = default;

}  // namespace r2
