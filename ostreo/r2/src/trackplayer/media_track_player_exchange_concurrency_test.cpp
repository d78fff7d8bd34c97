// A consumer exchange writes both track players' consumers and both
// consumers' back-references while the other side's threads read them under
// their own locks: every write must hold the lock of the side it changes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ostreo/r2/src/trackplayer/default_audio_player.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

namespace velora {
namespace {

TEST(TrackPlayerExchangeConcurrencyTest, ExchangeRacesReadersOfTheOtherSide) {
    TrackPlayerContext context = TrackPlayerContext::defaults();
    turbo::refcount_ptr<AudioConsumer> firstOutput(new AudioConsumer());
    turbo::refcount_ptr<AudioConsumer> secondOutput(new AudioConsumer());
    turbo::refcount_ptr<DefaultAudioPlayer> first(
        new DefaultAudioPlayer(std::make_shared<trackkit::ScriptedTrack>(), firstOutput, context));
    turbo::refcount_ptr<DefaultAudioPlayer> second(
        new DefaultAudioPlayer(std::make_shared<trackkit::ScriptedTrack>(), secondOutput, context));
    firstOutput->setBufferSource(first.get());
    secondOutput->setBufferSource(second.get());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // The second player's own threads: its consumer, and that consumer's
    // source and player, each read under the lock that guards it.
    std::thread reader([&] {
        while (!done.load()) {
            if (auto output = second->getConsumer()) {
                (void)output->bufferSource();
                (void)output->mediaPlayer();
            }
            reads.fetch_add(1);
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    constexpr int kExchanges = 2000;
    for (int i = 0; i < kExchanges; ++i) first->exchangeConsumer(*second);
    done.store(true);
    reader.join();

    // An even number of exchanges puts everything back.
    EXPECT_EQ(first->getConsumer().get(), firstOutput.get());
    EXPECT_EQ(second->getConsumer().get(), secondOutput.get());
    EXPECT_EQ(firstOutput->bufferSource(), static_cast<MediaBufferSource*>(first.get()));
    EXPECT_EQ(secondOutput->bufferSource(), static_cast<MediaBufferSource*>(second.get()));
}

}  // namespace
}  // namespace velora
