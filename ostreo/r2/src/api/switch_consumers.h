#pragma once

// Placeholder outputs for a second core player that prepares for a smooth
// source switch: it decodes into them until the switch moves the real
// consumers over. The video placeholder shows nothing (a pre-rendered frame
// is dropped so its decoder moves on); the audio placeholder only carries
// the real consumer's target format, so the second player's audio decodes to
// what the real output wants. Never shared: one pair per second player.

#include <cstdint>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/consumer/media_consumer.h"

namespace r2 {

class SwitchVideoConsumer : public velora::VideoConsumer {
public:
    static constexpr int32_t kConsumerTypeSwitch = 2;

    ~SwitchVideoConsumer() override;
    void setMediaBuffer(turbo::refcount_ptr<velora::MediaBuffer>& buffer) override;
    int32_t getConsumerType() const override { return kConsumerTypeSwitch; }
};

class SwitchAudioConsumer : public velora::AudioConsumer {
public:
    explicit SwitchAudioConsumer(const velora::AudioFormat& targetFormat);
    ~SwitchAudioConsumer() override;
};

}  // namespace r2
