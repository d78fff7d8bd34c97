/*
 * Drives a CxxMediaPlayer through its public calls, with a scripted wrapper standing in for the
 * playback core, and checks return codes, states and what the listener is told. The fixture
 * creates both objects, reach() walks the player to a starting state, and deliver() feeds it a
 * core event. Notifications can be posted to the main thread, so a test drains that thread before
 * it reads what the listener recorded. The wrapper owns the player, so its deletion ends both. The
 * remaining tests check how option values and header names are shortened for logs.
 */
#include "ostreo/r2/src/api/cxx_media_player.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/d2/platform/platform_task_queue.h"
#include "ostreo/r2/src/api/testing/api_test_support.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/api/string_objects.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace r2 {
namespace {

using apitest::Notification;

// Runs `call` on the library's main thread and waits for it.
void onMain(const std::function<void()>& call) {
    // The lambda captures this frame by reference, so the wait below is what keeps `call` and
    // `done` alive until it has run.
    std::promise<void> done;
    d2::MainThreadLoop::instance().dispatch([&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

// Every delivery posted before this call has run when it returns.
void drainMain() {
    // The empty task runs behind those already queued, so its completion marks theirs.
    onMain([] {});
}

// A wrapper whose answers the test sets.
class ScriptedWrapper : public MediaPlayerInstance {
public:
    using MediaPlayerInstance::MediaPlayerInstance;

    // The arguments are stored before the answer is given, so a refused prepare is recorded too.
    bool prepare(const std::string& uri, const StringMap& headers, bool async) override {
        preparedUri = uri;
        preparedHeaders = headers;
        preparedAsync = async;
        return prepareOk;
    }
    bool start() override { return startOk; }
    bool play() override {
        ++playCalls;
        return playOk;
    }
    bool pause(bool fromUser) override {
        lastPauseFromUser = fromUser;
        ++pauseCalls;
        return pauseOk;
    }
    bool isPlaying() override { return playing; }
    // Recorded even when refused: the refused-seek test reads the converted microseconds from
    // here.
    bool seekTo(int64_t us) override {
        seeks.push_back(us);
        return seekOk;
    }
    int64_t getCurrentPositionUs() override { return positionUs; }
    int64_t getDurationUs() override { return durationUs; }
    // With durationUs left at 0 this is 0 too, the case in which the player's getter leaves the
    // caller's value alone.
    int64_t getPlayableDurationUs() override { return durationUs / 2; }
    int32_t getVideoWidth() override { return width; }
    int32_t getVideoHeight() override { return height; }
    void setInitPlaybackTimeUs(int64_t us) override { initUs = us; }
    std::shared_ptr<VeloraMetaData> getVeloraMetaData() override { return metaData; }
    bool smoothSwitchVideo(const std::string& uri, const StringMap& headers, const StringMap& options) override {
        switchUri = uri;
        switchHeaders = headers;
        switchOptions = options;
        return switchOk;
    }

    // Answers default to success, so a test sets only the one it wants refused.
    bool prepareOk = true;
    bool startOk = true;
    bool playOk = true;
    bool pauseOk = true;
    bool seekOk = true;
    bool playing = false;
    int64_t positionUs = 0;
    int64_t durationUs = 0;
    int32_t width = 0;
    int32_t height = 0;
    int playCalls = 0;
    int pauseCalls = 0;
    bool lastPauseFromUser = false;
    int64_t initUs = 0;
    std::vector<int64_t> seeks;
    std::string preparedUri;
    StringMap preparedHeaders;
    bool preparedAsync = false;
    // Tells TearDown() that the player was already released by the test.
    bool handedOff = false;
    // Null until a test sets it, which makes the player's getMetaData() return -1.
    std::shared_ptr<VeloraMetaData> metaData;
    bool switchOk = true;
    std::string switchUri;
    StringMap switchHeaders;
    StringMap switchOptions;

protected:
    // Only notes the hand-off instead of destroying anything, so the wrapper can still be
    // inspected after release() and the fixture decides when to delete it.
    void handOffForDestruction() override { handedOff = true; }
};

// Notifications may arrive on the main thread while the test thread collects them, hence the mutex
// around the record.
class RecordingListener : public velora::IMediaPlayerListener {
public:
    void onNotify(const velora::IMediaPlayer* player, int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                  const velora::IStringMap* map) override {
        // The lock is held while onEvent runs, so a hook must not call take(): it would lock the
        // same non-recursive mutex again.
        std::lock_guard lock(mutex);
        Notification n{what, ext1, ext2, ext3, text, map != nullptr, {}};
        // Entries are copied, so the record does not depend on the map after this call. The cast
        // requires the player to pass a StringMapImpl.
        if (map != nullptr) n.map = static_cast<const StringMapImpl*>(map)->entries();
        events.push_back(n);
        // Samples the state at the moment of delivery. An event without a player adds no entry, so
        // the two vectors line up only while each event carries one.
        if (player != nullptr) stateAtNotify.push_back(static_cast<const CxxMediaPlayer*>(player)->state());
        if (onEvent) onEvent(n);
    }
    void* getAudioPostProcessor(const velora::IMediaPlayer*) override { return nullptr; }
    void* getAudioRenderer(const velora::IMediaPlayer*) override { return nullptr; }
    velora::IVideoRenderer* getVideoRenderer(const velora::IMediaPlayer*) override { return videoRenderer; }
    velora::ISubtitleRenderer* getSubtitleRenderer(const velora::IMediaPlayer*) override { return subtitleRenderer; }
    // Non-null on purpose: a null from the player's getPlatformContext() after release() cannot
    // have come from here.
    void* getPlatformContext(const velora::IMediaPlayer*) override { return this; }

    std::vector<Notification> take() {
        std::lock_guard lock(mutex);
        // Cleared together with the events, so that both vectors start again at the same index.
        stateAtNotify.clear();
        return std::exchange(events, {});
    }

    std::mutex mutex;
    std::vector<Notification> events;
    std::vector<int> stateAtNotify;
    std::function<void(const Notification&)> onEvent;
    velora::IVideoRenderer* videoRenderer = nullptr;
    velora::ISubtitleRenderer* subtitleRenderer = nullptr;
};

class Source : public velora::IDataSource {
public:
    // Options come before headers in the arguments, and both are optional.
    explicit Source(std::string uri, StringMapImpl::Map options = {}, StringMapImpl::Map headers = {})
        : _uri(std::move(uri)), _options(std::move(options)), _headers(std::move(headers)) {}
    int getUri(velora::IString& out) const override {
        out.setString(_uri.c_str());
        return 0;
    }
    int getHeaders(velora::IStringMap& out) const override {
        for (const auto& [k, v] : _headers) out.setKeyValue(k.c_str(), v.c_str());
        return 0;
    }
    int getOptions(velora::IStringMap& out) const override {
        for (const auto& [k, v] : _options) out.setKeyValue(k.c_str(), v.c_str());
        return 0;
    }

private:
    std::string _uri;
    StringMapImpl::Map _options;
    StringMapImpl::Map _headers;
};

// Several tests call TearDown() and SetUp() by hand to get a fresh player. Each manual TearDown()
// needs a SetUp() after it, because the framework tears down once more at the end and would
// otherwise delete the same wrapper twice. The listener is a plain member and outlives these
// rounds, so events of an earlier player stay in it until take().
class PublicPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        velora::IMediaPlayer* created =
            CxxMediaPlayer::createMediaPlayer(&listener, [this](std::shared_ptr<CxxMediaPlayer> owner) {
                // The wrapper receives the owning pointer to the player; `player` below is a plain
                // pointer that is valid only as long as the wrapper exists.
                wrapper = new ScriptedWrapper(std::move(owner));
                return wrapper;
            });
        player = static_cast<CxxMediaPlayer*>(created);
    }
    void TearDown() override {
        // Release happens once, here or in the test. The drain comes before the delete so that
        // deliveries still queued run while both objects exist.
        if (!wrapper->handedOff) player->release();
        drainMain();
        delete wrapper;  // and with it the player
    }

    // Brings the player to a state through the calls and deliveries that
    // enter it.
    void reach(int state) {
        // Idle, Initialized, Stopped and Preparing return early and skip the drain and take() at
        // the end, so anything notified on the way to them stays recorded.
        if (state == CxxMediaPlayer::kIdle) return;
        ASSERT_EQ(player->setDataSource(Source("file:///clip.mp4")), 0);
        if (state == CxxMediaPlayer::kInitialized) return;
        // Stopped is entered straight from Initialized; no prepare is needed.
        if (state == CxxMediaPlayer::kStopped) {
            ASSERT_EQ(player->stop(), 0);
            return;
        }
        ASSERT_EQ(player->prepareAsync(), 0);
        if (state == CxxMediaPlayer::kPreparing) return;
        // Event 1 turns Preparing into Prepared. From there event 100 leads to Error and event 2
        // to Completed, without a start() in between.
        deliver(1);
        if (state == CxxMediaPlayer::kError) {
            deliver(100);
        } else if (state == CxxMediaPlayer::kStarted || state == CxxMediaPlayer::kPaused) {
            ASSERT_EQ(player->start(), 0);
            if (state == CxxMediaPlayer::kPaused) {
                ASSERT_EQ(player->pause(), 0);
            }
        } else if (state == CxxMediaPlayer::kCompleted) {
            deliver(2);
        }
        // Drains before the state check, then empties the listener, so the test sees only the
        // events it causes itself.
        drainMain();
        ASSERT_EQ(player->state(), state);
        listener.take();
    }
    void deliver(int what, int ext1 = 0, int64_t ext2 = 0, const char* text = "") {
        // Goes in the way a core event does, with no map and a zero ext3. The drain lets a test
        // check the effects on the next line.
        player->callbackEvent(what, ext1, ext2, 0, text, nullptr);
        drainMain();
    }
    std::vector<Notification> taken() {
        drainMain();
        return listener.take();
    }

    RecordingListener listener;
    ScriptedWrapper* wrapper = nullptr;
    CxxMediaPlayer* player = nullptr;
};

TEST_F(PublicPlayerTest, PrepareOnlyFromInitializedWithAUri) {
    EXPECT_EQ(player->prepare(), -1);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kIdle);
    // An empty URI is accepted here and refused only by prepare(), which leaves the player in
    // Initialized rather than in Error.
    ASSERT_EQ(player->setDataSource(Source("")), 0);
    EXPECT_EQ(player->prepare(), -1);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kInitialized);
}

TEST_F(PublicPlayerTest, SetDataSourcePassesOptionsAndHeaders) {
    ASSERT_EQ(player->setDataSource(
                  Source("http://h/a.m3u8", {{"rw.instance.play_time_ms", "1500x"}}, {{"Cookie", "secret"}})),
              0);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kInitialized);
    ASSERT_EQ(player->prepare(), 0);
    EXPECT_EQ(wrapper->preparedUri, "http://h/a.m3u8");
    EXPECT_EQ(wrapper->preparedHeaders.at("Cookie"), "secret");
    EXPECT_FALSE(wrapper->preparedAsync);
    // The option is in milliseconds and is read up to the first non-digit: "1500x" gives 1500,
    // times 1000 is 1,500,000 microseconds.
    EXPECT_EQ(wrapper->initUs, 1'500'000);
    // Even the synchronous call ends in Preparing; the prepared event is what moves the player on.
    EXPECT_EQ(player->state(), CxxMediaPlayer::kPreparing);
}

TEST_F(PublicPlayerTest, SetDataSourceInAnyStateInitializes) {
    for (int state : {CxxMediaPlayer::kStopped, CxxMediaPlayer::kError, CxxMediaPlayer::kStarted}) {
        // The framework has already run SetUp(), so each round first discards the existing player,
        // and the take() drops whatever that one reported.
        TearDown();
        listener.take();
        SetUp();
        reach(state);
        ASSERT_EQ(player->setDataSource(Source("file:///b.mp4")), 0);
        EXPECT_EQ(player->state(), CxxMediaPlayer::kInitialized) << state;
    }
}

TEST_F(PublicPlayerTest, RefusedPrepareOnTheMainThreadReportsBeforeReturning) {
    ASSERT_EQ(player->setDataSource(Source("file:///clip.mp4")), 0);
    wrapper->prepareOk = false;
    int result = 0;
    size_t seenInside = 0;
    onMain([&] {
        result = player->prepareAsync();
        // Read inside the task: a notification that was posted instead of delivered directly would
        // still be queued here and the count would be 0.
        seenInside = listener.events.size();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(seenInside, 1u);
    const auto events = listener.take();
    ASSERT_EQ(events.size(), 1u);
    // The error kind travels in the ext2 field, with 100 as the event and ext1 left at 0.
    EXPECT_EQ(events[0], (Notification{100, 0, CxxMediaPlayer::kErrorPrepare, 0, "", false, {}}));
    EXPECT_EQ(player->state(), CxxMediaPlayer::kError);
}

TEST_F(PublicPlayerTest, StartFromCompletedSeeksToZeroOnlyNearTheEnd) {
    struct Case {
        int64_t positionUs;
        size_t seeks;
    };
    // Of 10 s, 9.7 s leaves 300 ms and causes the seek, while 9.4 s leaves 600 ms and resumes in
    // place. The limit therefore lies between these two distances from the end.
    for (const Case c : {Case{9'700'000, 1}, Case{9'400'000, 0}}) {
        TearDown();
        listener.take();
        SetUp();
        reach(CxxMediaPlayer::kCompleted);
        wrapper->durationUs = 10'000'000;
        wrapper->positionUs = c.positionUs;
        EXPECT_EQ(player->start(), 0);
        EXPECT_EQ(wrapper->seeks.size(), c.seeks) << c.positionUs;
        EXPECT_EQ(player->state(), CxxMediaPlayer::kStarted);
    }
}

TEST_F(PublicPlayerTest, StartWhileStartedOnlyPlays) {
    reach(CxxMediaPlayer::kStarted);
    // reach() has already run start(), so the count is compared with a baseline and not with a
    // fixed number.
    const int before = wrapper->playCalls;
    EXPECT_EQ(player->start(), 0);
    EXPECT_EQ(wrapper->playCalls, before + 1);
    EXPECT_TRUE(taken().empty());
}

TEST_F(PublicPlayerTest, StartIsRefusedInStatesWithoutAPlay) {
    // The states missing from this list accept start(). A refusal returns -1 and changes nothing;
    // in particular it does not push the player into Error.
    for (int state : {CxxMediaPlayer::kIdle, CxxMediaPlayer::kInitialized, CxxMediaPlayer::kPreparing,
                      CxxMediaPlayer::kStopped, CxxMediaPlayer::kError}) {
        TearDown();
        listener.take();
        SetUp();
        reach(state);
        EXPECT_EQ(player->start(), -1) << state;
        EXPECT_EQ(player->state(), state);
    }
}

TEST_F(PublicPlayerTest, StartOnTheMainThreadNotifiesInsideAfterTheStateChanged) {
    reach(CxxMediaPlayer::kPrepared);
    size_t seenInside = 0;
    onMain([&] {
        EXPECT_EQ(player->start(), 0);
        seenInside = listener.events.size();
    });
    EXPECT_EQ(seenInside, 1u);
    // Equal sizes mean each event had a player attached, so the two back() values below belong to
    // the same notification.
    ASSERT_EQ(listener.stateAtNotify.size(), listener.events.size());
    EXPECT_EQ(listener.events.back().what, 6);
    // Event 6 reports the start. The state has to change before the listener is told, or a host
    // asking from its callback would see the old one.
    EXPECT_EQ(listener.stateAtNotify.back(), CxxMediaPlayer::kStarted);
}

TEST_F(PublicPlayerTest, RefusedStartAndSeekReportErrors) {
    reach(CxxMediaPlayer::kPrepared);
    wrapper->seekOk = false;
    EXPECT_EQ(player->seekTo(1500), -1);
    // seekTo() takes milliseconds and the wrapper gets microseconds: 1500 becomes 1,500,000.
    EXPECT_EQ(wrapper->seeks, (std::vector<int64_t>{1'500'000}));
    auto events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Notification{100, 0, CxxMediaPlayer::kErrorSeek, 0, "", false, {}}));
    EXPECT_EQ(player->state(), CxxMediaPlayer::kError);
    // In Error the seek is turned down before it reaches the wrapper, so the list keeps its single
    // entry.
    EXPECT_EQ(player->seekTo(0), -1);
    EXPECT_EQ(wrapper->seeks.size(), 1u);

    // No take() is needed between these calls, because reach(kPrepared) empties the listener at
    // its end.
    TearDown();
    SetUp();
    reach(CxxMediaPlayer::kPrepared);
    wrapper->startOk = false;
    EXPECT_EQ(player->start(), -1);
    events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Notification{100, 0, CxxMediaPlayer::kErrorCannotStart, 0, "", false, {}}));
    EXPECT_EQ(player->state(), CxxMediaPlayer::kError);
}

TEST_F(PublicPlayerTest, PauseDuringBufferingSucceedsWhenTheWrapperRefuses) {
    reach(CxxMediaPlayer::kStarted);
    // Event 200 with 701 begins buffering and with 702 ends it. A pause the player makes by itself
    // in between must not be marked as the user's.
    deliver(200, 701, 1);
    EXPECT_FALSE(wrapper->lastPauseFromUser);
    // While buffering, the wrapper's refusal does not count: pause() returns 0 and the state
    // becomes Paused. The same refusal outside buffering returns -1 and the state stays Started.
    wrapper->pauseOk = false;
    EXPECT_EQ(player->pause(), 0);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kPaused);
    const auto events = taken();
    ASSERT_FALSE(events.empty());
    // Event 7 reports the pause. It is looked up at the back because the buffering event may stand
    // before it.
    EXPECT_EQ(events.back().what, 7);
    // Buffering ends while paused by the user: the player stays paused.
    const int plays = wrapper->playCalls;
    deliver(200, 702, 2);
    EXPECT_EQ(wrapper->playCalls, plays);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kPaused);
}

// The host's pause holds from the moment it returns, whatever the core still
// answers (a core that buffers counts itself as playing).
TEST_F(PublicPlayerTest, IsPlayingIsFalseOnceThePauseReturned) {
    for (const bool buffering : {false, true}) {
        SCOPED_TRACE(buffering ? "while buffering" : "while playing");
        reach(CxxMediaPlayer::kStarted);
        // Stays true for the whole round, so the false after pause() must come from the player's
        // own state and not from the wrapper.
        wrapper->playing = true;
        if (buffering) deliver(200, 701, 1);
        EXPECT_TRUE(player->isPlaying());
        ASSERT_EQ(player->pause(), 0);
        EXPECT_FALSE(player->isPlaying());
        ASSERT_EQ(player->start(), 0);
        EXPECT_TRUE(player->isPlaying());
        TearDown();
        SetUp();
    }
}

TEST_F(PublicPlayerTest, PauseOutsideStartedAndRefusedPause) {
    reach(CxxMediaPlayer::kPrepared);
    EXPECT_EQ(player->pause(), -1);
    TearDown();
    SetUp();
    reach(CxxMediaPlayer::kStarted);
    // The player is not buffering here, so the wrapper's refusal reaches the caller.
    wrapper->pauseOk = false;
    EXPECT_EQ(player->pause(), -1);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kStarted);
}

TEST_F(PublicPlayerTest, SecondStopIsRefused) {
    reach(CxxMediaPlayer::kStarted);
    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(player->state(), CxxMediaPlayer::kStopped);
    EXPECT_EQ(player->stop(), -1);
}

TEST_F(PublicPlayerTest, GettersByState) {
    // An arbitrary marker: finding 77 again proves that a getter wrote nothing.
    int value = 77;
    EXPECT_EQ(player->getCurrentPosition(&value), -1);
    ASSERT_EQ(player->setDataSource(Source("file:///a.mp4")), 0);
    // An unknown duration of 0 still counts as success, but the caller's value is left as it was.
    EXPECT_EQ(player->getDuration(&value), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(player->getPlayableDuration(&value), 0);
    EXPECT_EQ(value, 77);
    wrapper->positionUs = 2'999'999;
    EXPECT_EQ(player->getCurrentPosition(&value), 0);
    // Microseconds are cut down to milliseconds, not rounded: 2,999,999 gives 2999.
    EXPECT_EQ(value, 2999);

    // The two getters answer a null pointer differently, 0 for the width and -1 for the height. A
    // width of 0 returns -1 but is still written, replacing the 2999 from above.
    EXPECT_EQ(player->getVideoWidth(nullptr), 0);
    EXPECT_EQ(player->getVideoHeight(nullptr), -1);
    EXPECT_EQ(player->getVideoWidth(&value), -1);
    EXPECT_EQ(value, 0);
    wrapper->width = 640;
    wrapper->height = 360;
    EXPECT_EQ(player->getVideoWidth(&value), 0);
    EXPECT_EQ(value, 640);
    EXPECT_EQ(player->getVideoHeight(&value), 0);
    EXPECT_EQ(value, 360);

    EXPECT_EQ(player->reset(), -1);
    EXPECT_EQ(player->setStreamSource(nullptr), -1);
    EXPECT_FALSE(player->isLooping());
    EXPECT_EQ(player->setLooping(true), 0);
    EXPECT_TRUE(player->isLooping());
    StringImpl out;
    EXPECT_EQ(player->getMetaData(out), -1);
    // setLooping() and this option share one setting, so the call above can be read back as "1".
    EXPECT_EQ(player->getOption("rw.instance.set_looping", "", out), 0);
    EXPECT_EQ(out.text(), "1");
}

TEST_F(PublicPlayerTest, SmoothSwitchEndReplacesTheUriOnlyOnSuccess) {
    reach(CxxMediaPlayer::kStarted);
    // A non-zero ext1 means the switch failed and the current URI stays. Both outcomes are still
    // passed to the listener, so the successful one is events[1].
    deliver(200, 635, -4, "http://other/b.m3u8");
    EXPECT_EQ(player->uri(), "file:///clip.mp4");
    deliver(200, 635, 0, "http://other/b.m3u8");
    EXPECT_EQ(player->uri(), "http://other/b.m3u8");
    const auto events = taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "http://other/b.m3u8");
}

TEST_F(PublicPlayerTest, NothingIsDeliveredAfterRelease) {
    reach(CxxMediaPlayer::kStarted);
    // Hold the main thread so the notifications stay queued.
    std::promise<void> hold;
    // `held` confirms that the main thread is parked, and `hold` lets it go again.
    std::promise<void> held;
    d2::MainThreadLoop::instance().dispatch([&] {
        held.set_value();
        hold.get_future().wait();
    });
    held.get_future().wait();
    player->callbackEvent(200, 3, 0, 0, "", nullptr);
    player->callbackEvent(2, 0, 0, 0, "", nullptr);
    // release() must return while the main thread is blocked, since `hold` is set only afterwards;
    // waiting for that thread here would hang the test.
    EXPECT_EQ(player->release(), 0);
    hold.set_value();
    // The two queued events find the player released and are dropped, and release() itself
    // announces nothing.
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(wrapper->handedOff);
    EXPECT_EQ(player->getPlatformContext(), nullptr);
}

// A host renderer that records what reaches it.
class PlayerHostRenderer : public velora::IVideoRenderer {
public:
    ::_videoformat_t getPreferredVideoFormat() const override { return {0, 0, 1}; }
    int init(const ::_videoformat_t*) override { return 0; }
    int start() override { return 0; }
    int pause() override { return 0; }
    int stop() override {
        ++stops;
        return 0;
    }
    int preRender(velora::IVideoBuffer* buffer) override {
        ++frames;
        // The host gives the buffer back itself.
        buffer->release();
        return 0;
    }
    int render(velora::IVideoBuffer*) override { return 0; }
    int stops = 0;
    int frames = 0;
};

TEST_F(PublicPlayerTest, ReleaseWithoutStopDetachesTheRenderers) {
    // Destroyed at the end of the test body, before the fixture's TearDown(), so the player has to
    // let go of it within the test.
    PlayerHostRenderer host;
    listener.videoRenderer = &host;
    reach(CxxMediaPlayer::kStarted);
    // Holding this pointer keeps the renderer object usable after release(), which the late frame
    // needs.
    std::shared_ptr<velora::IExternalVideoRenderer> renderer = player->getVideoRenderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(player->getVideoRenderer(), renderer);
    turbo::refcount_ptr<velora::MediaBuffer> frame(new velora::FFmpegVideoBuffer(0, 4, 2, 0, 40000));
    EXPECT_TRUE(renderer->preRender(frame));
    EXPECT_EQ(player->release(), 0);
    // release() stops the host renderer once although stop() was not called.
    EXPECT_EQ(host.stops, 1);
    // A frame already on its way finds no host renderer.
    turbo::refcount_ptr<velora::MediaBuffer> late(new velora::FFmpegVideoBuffer(0, 4, 2, 40000, 40000));
    EXPECT_FALSE(renderer->preRender(late));
    EXPECT_EQ(host.frames, 1);
}

TEST_F(PublicPlayerTest, ListenerMayCallThePlayerFromOnNotify) {
    reach(CxxMediaPlayer::kPrepared);
    // Begins at a value other than the expected 0, so a hook that did not run fails the test.
    int positionResult = 1;
    listener.onEvent = [&](const Notification& n) {
        // Calls back into the player from inside its own notification. If the player held a
        // non-recursive lock that this getter needs, the call would not return.
        if (n.what == 6) positionResult = player->getCurrentPosition(nullptr);
    };
    EXPECT_EQ(player->start(), 0);
    drainMain();
    EXPECT_EQ(positionResult, 0);
}

// The host's subtitle renderer, recording what reaches it and on which thread.
class PlayerSubtitleHost : public velora::ISubtitleRenderer {
public:
    int init() override { return record("init"); }
    int start() override { return record("start"); }
    int pause() override { return record("pause"); }
    int stop() override { return record("stop"); }
    int render(const velora::ISubtitleBuffer* buffer) override {
        return record("render " + std::to_string(buffer->getSubtitleType()) + " " + buffer->getText() + " " +
                      std::to_string(buffer->getStartTimeMs()));
    }
    int record(const std::string& call) {
        calls.push_back(call);
        // Only render calls are tied to the main thread; the others may come from elsewhere. One
        // render on another thread makes the flag false for good.
        onMainThread = onMainThread && (call.rfind("render", 0) != 0 || d2::MainThreadLoop::instance().isCurrent());
        return 0;
    }
    std::vector<std::string> calls;
    bool onMainThread = true;
};

TEST_F(PublicPlayerTest, SubtitlesReachTheHostOnTheMainThreadWhilePlaying) {
    PlayerSubtitleHost host;
    listener.subtitleRenderer = &host;
    reach(CxxMediaPlayer::kStarted);
    // Actions are registered per player, under this instance id as the group.
    const std::string group = wrapper->getVeloraSetting("rw.instance.velora_instance_id", "");
    std::shared_ptr<IVeloraAction> action = VeloraActionManager::getInstance().getAction(group, "NOTIFY_SUBTITLE");
    ASSERT_NE(action, nullptr);
    std::map<std::string, std::string> shown{{"start_time_us", "1500000"}, {"end_time_us", "2000000"}, {"text", "Hi"}};
    // An empty text clears the subtitle: it arrives as type 1 instead of 0, and the empty text
    // leaves two spaces in the recorded line. Times go from microseconds to milliseconds, 2000000
    // to 2000.
    std::map<std::string, std::string> cleared{{"start_time_us", "2000000"}, {"text", ""}};
    // A null input is answered with 0 and does not reach the host.
    EXPECT_EQ(action->execute(nullptr, nullptr), 0);
    action->execute(&shown, nullptr);
    action->execute(&cleared, nullptr);
    drainMain();
    EXPECT_EQ(host.calls, (std::vector<std::string>{"init", "render 0 Hi 1500", "render 1  2000"}));
    EXPECT_TRUE(host.onMainThread);
    EXPECT_EQ(player->pause(), 0);
    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(host.calls.back(), "stop");
    EXPECT_EQ(VeloraActionManager::getInstance().getAction(group, "NOTIFY_SUBTITLE"), nullptr);
    // stop() removed the registration, but the test still holds the action. Running it now must
    // not render anything.
    action->execute(&shown, nullptr);
    drainMain();
    EXPECT_EQ(host.calls.back(), "stop");
}

TEST_F(PublicPlayerTest, SecretsStayOutOfLogLines) {
    // Created before the first player call, so that the lines logged by setDataSource() are
    // caught.
    turbo::testkit::LogCapture capture;
    // Each confidential value sits in a different place: URL query, header option, free-form
    // option, referrer query and request header.
    ASSERT_EQ(player->setDataSource(Source("https://h/v.m3u8?token=abc123",
                                           {{"rw.instance.http_headers", "Cookie: sid=s3cr3t"},
                                            {"rw.instance.velora_str", "auth_key=k9k9"},
                                            {"rw.instance.ref_url", "https://h/x?sig=zz77"},
                                            {"rw.instance.set_looping", "1"}},
                                           {{"Authorization", "Bearer t0k3n"}})),
              0);
    player->prepare();
    EXPECT_EQ(capture.count("s3cr3t"), 0u);
    EXPECT_EQ(capture.count("k9k9"), 0u);
    EXPECT_EQ(capture.count("zz77"), 0u);
    EXPECT_EQ(capture.count("t0k3n"), 0u);
    EXPECT_EQ(capture.count("abc123"), 0u);
    // What is not secret is still there to read.
    EXPECT_GE(capture.count("set_looping, value:1"), 1u);
    // The referrer without its query, which shows that a URL is cut rather than dropped whole.
    EXPECT_GE(capture.count("https://h/x"), 1u);
}

TEST(LogRedactionTest, OptionValues) {
    // Some keys hide their value whatever it is, and "a=b&c=d" is hidden although its key is not
    // one of them. A URL keeps scheme, host, port and path.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"rw.instance.set_looping", "1"}, "1"},
        {{"rw.instance.http_header", "X: y"}, "<redacted>"},
        {{"rw.instance.cookie", "a"}, "<redacted>"},
        {{"rw.instance.access_token", "a"}, "<redacted>"},
        {{"rw.instance.url", "http://u:p@h:1/a/b?q=1#f"}, "http://h:1/a/b"},
        {{"rw.instance.ext_info", "a=b&c=d"}, "<redacted>"},
    };
    for (const auto& [input, want] : cases) {
        EXPECT_EQ(redactedOptionValue(input.first, input.second), want) << input.first;
    }
    // Long values are cut: 300 characters come out as 255.
    EXPECT_EQ(redactedOptionValue("rw.instance.x", std::string(300, 'v')).size(), 255u);
    // Header names alone are listed; their values do not appear.
    EXPECT_EQ(redactedHeaderNames({{"Cookie", "a"}, {"Range", "b"}}), "Cookie,Range");
}

class CountingAction : public velora::IMediaPlayerAction {
public:
    int execute(void* in, void*) override {
        ++calls;
        // The two results differ so that the caller can tell whether its input pointer came
        // through.
        return in != nullptr ? 5 : 6;
    }
    int calls = 0;
};

TEST_F(PublicPlayerTest, MetaDataActionsAndSwitchGoThroughTheWrapper) {
    auto record = std::make_shared<VeloraMetaData>();
    record->format = "hls";
    record->duration = 9050;
    wrapper->metaData = record;
    StringImpl json;
    ASSERT_EQ(player->getMetaData(json), 0);
    EXPECT_NE(json.text().find("\"duration\":9050"), std::string::npos) << json.text();

    CountingAction action;
    const std::string group = wrapper->getVeloraSetting("rw.instance.velora_instance_id", "");
    ASSERT_EQ(player->setAction(VELORA_ACTION_DNS_RESOLVE, &action), 0);
    std::shared_ptr<IVeloraAction> registered = VeloraActionManager::getInstance().getAction(group, "DNS_RESOLVE");
    ASSERT_NE(registered, nullptr);
    int in = 0;
    EXPECT_EQ(registered->execute(&in, nullptr), 5);
    EXPECT_EQ(action.calls, 1);
    // A null action removes the registration, here before the local `action` it points to goes
    // away.
    ASSERT_EQ(player->setAction(VELORA_ACTION_DNS_RESOLVE, nullptr), 0);
    EXPECT_EQ(VeloraActionManager::getInstance().getAction(group, "DNS_RESOLVE"), nullptr);

    EXPECT_EQ(player->smoothSwitchVideo(Source("http://h/720.m3u8", {{"k", "v"}}, {{"Referer", "r"}})), 0);
    EXPECT_EQ(wrapper->switchUri, "http://h/720.m3u8");
    EXPECT_EQ(wrapper->switchOptions.at("k"), "v");
    EXPECT_EQ(wrapper->switchHeaders.at("Referer"), "r");
    wrapper->switchOk = false;
    EXPECT_EQ(player->smoothSwitchVideo(Source("http://h/1080.m3u8")), -1);
}

TEST(LogRedactionTest, FuzzedValuesNeverShowAQueryOrGrowPastTheLimit) {
    const std::vector<std::string> seeds = {
        "https://u:p@h/a?token=1#x", "a=b&c=d", "plain value", "http://h/p?q", "rtmp://h/app/stream?sig=ff",
        std::string(300, 'x')};
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& value) {
        const std::string shown = redactedOptionValue("rw.instance.url", value);
        ASSERT_LE(shown.size(), 255u);
        // Complete redaction satisfies the rules below.
        if (shown == "<redacted>") return;
        // A URL keeps no query, fragment or user information.
        if (value.find("://") != std::string::npos) {
            ASSERT_EQ(shown.find('?'), std::string::npos) << value;
            ASSERT_EQ(shown.find('#'), std::string::npos) << value;
        } else {
            // Without "://" the value is not treated as a URL, and whatever is shown must hold no
            // key=value pair.
            ASSERT_EQ(shown.find('='), std::string::npos) << value;
        }
    });
}

}  // namespace
}  // namespace r2
