// Notifications racing the host's release: nothing reaches the listener once
// release returned, and a release made from inside onNotify is safe.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ostreo/r2/src/api/testing/api_test_support.h"
#include "ostreo/r2/src/api/cxx_media_player.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

// Counts the notifications it receives and, apart from them, those that begin after the test has
// set released. The counters and the flag are atomic because the test thread reads them while
// another thread notifies.
class RacingListener : public velora::IMediaPlayerListener {
public:
    void onNotify(const velora::IMediaPlayer*, int, int, int64_t, int64_t, const char*,
                  const velora::IStringMap*) override {
        // The test sets the flag only after release returned, so a call that sees it set is
        // certainly late.
        if (released.load()) lateCalls.fetch_add(1);
        calls.fetch_add(1);
        // Runs on the notifying thread after the count went up, so a hook that reads calls already
        // finds the current call in it.
        if (onCall) onCall();
    }
    void* getAudioPostProcessor(const velora::IMediaPlayer*) override { return nullptr; }
    void* getAudioRenderer(const velora::IMediaPlayer*) override { return nullptr; }
    velora::IVideoRenderer* getVideoRenderer(const velora::IMediaPlayer*) override { return nullptr; }
    velora::ISubtitleRenderer* getSubtitleRenderer(const velora::IMediaPlayer*) override { return nullptr; }
    void* getPlatformContext(const velora::IMediaPlayer*) override { return nullptr; }

    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
    // A plain std::function without a lock: it is set before the first event is posted and not
    // changed afterwards.
    std::function<void()> onCall;
};

// As the wrapper does with its core: the core stops calling before the
// wrapper goes to deferred destruction.
class CoreOwningInstance : public MediaPlayerInstance {
public:
    CoreOwningInstance(std::shared_ptr<IPlayerListener> owner, apitest::FakeCorePlayer* core)
        : MediaPlayerInstance(std::move(owner)), _core(core) {}

protected:
    // The order matters: the core is detached first, so it has no observer left to call by the
    // time the base class hands this object on for destruction.
    void handOffForDestruction() override {
        _core->setObserver(nullptr);
        MediaPlayerInstance::handOffForDestruction();
    }

private:
    // Borrowed from RacedPlayer, so the core must still exist when the hand-off runs.
    apitest::FakeCorePlayer* _core;
};

// Joins a fake core, the wrapper and the public player. It has no destructor of its own and
// deletes neither pointer; a test ends both through player->release().
struct RacedPlayer {
    explicit RacedPlayer(RacingListener* listener) {
        // The factory must run before createMediaPlayer returns, because instance is used right
        // below. The core member is already constructed by then, so its address can be given to
        // the wrapper.
        player = CxxMediaPlayer::createMediaPlayer(listener, [this](std::shared_ptr<CxxMediaPlayer> owner) {
            instance = new CoreOwningInstance(std::move(owner), &core);
            return instance;
        });
        // Attached last, so an event from the core cannot arrive before both pointers are set.
        core.setObserver(instance);
    }
    apitest::FakeCorePlayer core;
    MediaPlayerInstance* instance = nullptr;
    velora::IMediaPlayer* player = nullptr;
};

// Releases the player from the test thread while the core still has many events to deliver.
TEST(NotifyConcurrencyTest, NothingArrivesAfterReleaseReturned) {
    const int playersBefore = CxxMediaPlayer::playerCount();
    RacingListener listener;
    {
        RacedPlayer raced(&listener);
        for (int i = 0; i < 2000; ++i) {
            // The percentage stays within 0 to 99, for example 50 for i = 250. The large number of
            // events makes it likely that release falls in the middle of them.
            raced.core.post([i](velora::MediaPlayerObserver& o) { o.onBufferingUpdate(nullptr, i % 100); });
        }
        // Proves that notifications do flow before the release; without it, zero late calls could
        // simply mean that nothing was ever delivered.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return listener.calls.load() > 10; }));
        raced.player->stop();
        raced.player->release();
        listener.released.store(true);
        // Lets the events still queued run out while the core and the listener are alive, which
        // gives a late call its chance to show.
        raced.core.drain();
    }
    // Destruction is deferred, so the count is polled until it is back at its starting value
    // instead of being compared once.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return CxxMediaPlayer::playerCount() == playersBefore; }));
    EXPECT_EQ(listener.lateCalls.load(), 0);
}

// Here the release comes from the notifying thread itself, in the middle of a callback, so a
// release that waited for running callbacks to end would hang.
TEST(NotifyConcurrencyTest, ReleaseFromInsideOnNotify) {
    const int playersBefore = CxxMediaPlayer::playerCount();
    RacingListener listener;
    {
        RacedPlayer raced(&listener);
        velora::IMediaPlayer* player = raced.player;
        std::once_flag once;
        listener.onCall = [&] {
            // Calls one to four pass through; the fifth call is the first that can release.
            if (listener.calls.load() < 5) return;
            // Every call from the fifth on gets past the count check, so the once flag keeps stop
            // and release from running again on a player that is already released.
            std::call_once(once, [&] {
                player->stop();
                player->release();
                // The call that performs the release read the flag on entry, before this store, so
                // it does not count itself as late.
                listener.released.store(true);
            });
        };
        for (int i = 0; i < 500; ++i) {
            raced.core.post([](velora::MediaPlayerObserver& o) { o.onSeekCompleted(nullptr); });
        }
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return listener.released.load(); }));
        raced.core.drain();
    }
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return CxxMediaPlayer::playerCount() == playersBefore; }));
    EXPECT_EQ(listener.lateCalls.load(), 0);
}

// Counts frames and fails the test on any frame after stop returned.
class StopCheckingRenderer : public velora::IVideoRenderer {
public:
    ::_videoformat_t getPreferredVideoFormat() const override { return {0, 0, 0}; }
    int init(const ::_videoformat_t*) override { return 0; }
    int start() override { return 0; }
    int pause() override { return 0; }
    int stop() override { return 0; }
    int preRender(velora::IVideoBuffer* buffer) override { return take(buffer); }
    int render(velora::IVideoBuffer* buffer) override { return take(buffer); }
    // Shared by preRender and render, so a frame that goes through both counts twice. The renderer
    // owns the buffers it is given and keeps the newest until another replaces it.
    int take(velora::IVideoBuffer* buffer) {
        if (stopped.load()) late.fetch_add(1);
        frames.fetch_add(1);
        std::lock_guard lock(mutex);
        // The same buffer arrives first for preRender and again for render; releasing it on the
        // second visit would free the object that is about to be kept.
        if (last != nullptr && last != buffer) last->release();
        last = buffer;
        return 0;
    }
    ~StopCheckingRenderer() override {
        if (last != nullptr) last->release();
    }
    std::atomic<bool> stopped{false};
    std::atomic<int> frames{0};
    std::atomic<int> late{0};
    std::mutex mutex;
    velora::IVideoBuffer* last = nullptr;
};

// Stops the wrapper while another thread is pushing frames through it, then checks that the host's
// count stands still.
TEST(RendererStopConcurrencyTest, NoFrameReachesTheHostAfterStopReturned) {
    StopCheckingRenderer host;
    auto wrapper = std::make_shared<ExternalVideoRendererWrapper>(&host);
    std::atomic<bool> quit{false};
    std::thread renderThread([&] {
        for (int64_t t = 0; !quit.load(); t += 40000) {
            // A new frame each round, with times 0, 40000, 80000 and so on, so the wrapper makes
            // one host buffer per round and uses it for both calls below.
            turbo::refcount_ptr<velora::MediaBuffer> frame(new velora::FFmpegVideoBuffer(0, 2, 2, t, 40000));
            wrapper->preRender(frame);
            wrapper->render(frame);
        }
    });
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return host.frames.load() > 20; }));
    wrapper->stop();
    host.stopped.store(true);
    // Read after stop returned. The wrapper's mutex lets a call in progress finish before stop
    // goes on, so that call is already counted and the number must not grow any more.
    const int atStop = host.frames.load();
    // The render thread keeps pushing for a while; none of it may arrive.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    quit.store(true);
    renderThread.join();
    EXPECT_EQ(host.late.load(), 0);
    EXPECT_EQ(host.frames.load(), atStop);
}

}  // namespace
}  // namespace r2
