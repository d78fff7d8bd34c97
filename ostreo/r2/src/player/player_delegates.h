#pragma once

// What the owner of a player core hands it besides the observer: the platform
// delegate that makes output consumers (and a hardware video decoder where the
// platform has one), and the statistics provider that receives the finished
// record of a play. Both are owned by the player's owner and outlive the
// player. The core calls the delegate from its preparation thread and the
// provider from whichever thread ends the play; implementations must be
// thread-safe.

#include <memory>

#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVCodec;
struct AVCodecContext;

namespace r2 {
class MediaPlayer;
}

namespace velora {

class FFmpegMediaTrack;
class MediaDecoder;
class MediaDecoderAssistant;
class VeloraStat;

class PlatformDelegate {
public:
    virtual ~PlatformDelegate() = default;

    // Empty when no consumer can be made.
    virtual turbo::refcount_ptr<VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player,
                                                                         bool preferNativeRender) = 0;
    virtual turbo::refcount_ptr<AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer* player) = 0;
    virtual void recreateAndSetAudioConsumerAsync(bool flag) { (void)flag; }
    virtual bool isMultiChannelAudioOutputSupported() { return false; }
    virtual void* getPlatformContext() { return nullptr; }
    // The hardware decoder of the track whose assistant is given; empty:
    // decode in software.
    virtual std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* ctx, const AVCodec* codec) {
        (void)assistant;
        (void)ctx;
        (void)codec;
        return nullptr;
    }
};

class StatisticsProvider {
public:
    virtual ~StatisticsProvider() = default;
    // Synchronous: the record is delivered before this returns.
    virtual void upload(const std::shared_ptr<VeloraStat>& stat) = 0;
};

}  // namespace velora
