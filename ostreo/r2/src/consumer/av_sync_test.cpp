#include "ostreo/r2/src/consumer/av_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostreo/r2/src/consumer/media_player.h"

namespace velora {
namespace {

// A clock whose waits pass at once: each wait is recorded and time jumps to
// its due time, unless the hook cuts it short (the hook runs where a signal
// would arrive, with the sync's lock held).
class JumpClock : public turbo::Clock {
public:
    int64_t nowUs() const override { return now; }
    void waitUntil(std::condition_variable& /*condition*/, std::unique_lock<std::mutex>& /*lock*/,
                   int64_t dueUs) const override {
        waits.push_back(dueUs - now);
        if (onWait && onWait()) return;
        now = dueUs;
    }

    mutable int64_t now = 0;
    mutable std::vector<int64_t> waits;
    // True: the wait ends here (the hook moved time or state itself).
    std::function<bool()> onWait;
};

// Master clock: the jump clock minus an offset, or a fixed value.
class SyncPlayer : public MediaPlayer {
public:
    explicit SyncPlayer(const JumpClock& clock) : _clock(clock) {}
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override { return fixed ? *fixed : _clock.now - offsetUs; }
    void videoLatency(int32_t latencyMs) override { latencies.push_back(latencyMs); }

    int64_t offsetUs = 0;
    std::optional<int64_t> fixed;
    std::vector<int32_t> latencies;

private:
    const JumpClock& _clock;
};

class Breaker : public AVSyncBreakCondition {
public:
    bool shouldBreakAvSync() override { return breakNow; }
    bool breakNow = false;
};

class AVSyncTableTest : public ::testing::Test {
protected:
    void make(int64_t defaultDurationUs = 40000) {
        _sync = std::make_unique<AVSync>(&_breaker, defaultDurationUs, &_player, _clock);
    }
    // A first frame on time, so the next ones are judged as a running stream.
    void start() { ASSERT_EQ(sync(masterNow()), AVSync::kPresent); }
    int64_t masterNow() { return _player.getMasterTimeUs(); }
    uint32_t sync(int64_t frameUs, uint32_t flags = 0, int64_t durationUs = 40000) {
        _clock->waits.clear();
        return _sync->sync(frameUs, durationUs, flags);
    }
    const std::vector<int64_t>& waits() const { return _clock->waits; }

    std::shared_ptr<JumpClock> _clock = std::make_shared<JumpClock>();
    SyncPlayer _player{*_clock};
    Breaker _breaker;
    std::unique_ptr<AVSync> _sync;
};

// How early (or late) frames wait against a master clock that moves with
// time; duration 40 ms.
TEST_F(AVSyncTableTest, EarlyFramesWaitUntilDue) {
    struct Case {
        const char* name;
        int64_t aheadUs;  // frame time minus master time
        uint32_t flags;
        std::vector<int64_t> waits;
    };
    const Case cases[] = {
        {"late", -100000, 0, {}},
        {"on time", 0, 0, {}},
        {"within one duration", 30000, 0, {30000}},
        {"exactly one duration", 40000, 0, {40000}},
        {"between one and two durations", 60000, 0, {40000}},
        {"two and a half durations, in steps", 100000, 0, {40000, 40000, 20000}},
        {"interpolated frames never step", 100000, AVSync::kFlagInterpolated, {40000}},
        {"pre-render frame at once", 1000000, AVSync::kFlagPreRender, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        start();
        EXPECT_EQ(sync(masterNow() + c.aheadUs, c.flags), AVSync::kPresent);
        EXPECT_EQ(waits(), c.waits);
    }
}

TEST_F(AVSyncTableTest, FirstFrameAndPreRenderFramesShowAtOnce) {
    make();
    EXPECT_EQ(sync(10000000), AVSync::kPresent);
    EXPECT_TRUE(waits().empty());
    EXPECT_EQ(_sync->_earlyFrameCount, AVSync::kFarEarlyTolerance);
    // A frame within the far-early limit waits and clears the count; a
    // pre-render frame re-arms it.
    EXPECT_EQ(sync(masterNow() + 30000), AVSync::kPresent);
    EXPECT_EQ(_sync->_earlyFrameCount, 0);
    EXPECT_EQ(sync(masterNow() + 5000000, AVSync::kFlagPreRender), AVSync::kPresent);
    EXPECT_TRUE(waits().empty());
    EXPECT_EQ(_sync->_earlyFrameCount, AVSync::kFarEarlyTolerance);
}

// Frames 3 s ahead of a master clock that stands still: after a normal
// frame three are shown at once and the fourth waits; right after a start
// (or a pre-render frame) the first one waits already.
TEST_F(AVSyncTableTest, FarEarlyFramesAreToleratedThreeTimes) {
    make();
    _player.fixed = 0;
    start();
    ASSERT_EQ(sync(-10000), AVSync::kPresent);  // late: a normal frame
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sync(3000000), AVSync::kPresent) << i;
        EXPECT_TRUE(waits().empty()) << i;
    }
    // The fourth waits a duration per pass; a wake ends the stepping.
    _clock->onWait = [this] {
        if (waits().size() == 5) _sync->_wake = true;
        return false;
    };
    EXPECT_EQ(sync(3000000), AVSync::kPresent);
    EXPECT_EQ(waits(), std::vector<int64_t>(5, 40000));
    EXPECT_FALSE(_sync->_wake.load());

    make();
    _player.fixed = 0;
    start();
    _clock->onWait = [this] {
        _sync->_wake = true;
        return false;
    };
    EXPECT_EQ(sync(3000000), AVSync::kPresent);
    EXPECT_EQ(waits(), std::vector<int64_t>{40000});
}

TEST_F(AVSyncTableTest, InterruptAndStopAnswerDoNotPresent) {
    make();
    start();
    _sync->_interrupted = true;
    EXPECT_EQ(sync(masterNow() + 30000), AVSync::kDrop);
    EXPECT_TRUE(waits().empty());
    _sync->_interrupted = false;
    _breaker.breakNow = true;
    EXPECT_EQ(sync(masterNow() + 30000), AVSync::kDrop);
    EXPECT_TRUE(waits().empty());
    _breaker.breakNow = false;

    // An interrupt during a stepped wait: the next pass answers do-not-present.
    _clock->onWait = [this] {
        _sync->_interrupted = true;
        return true;
    };
    EXPECT_EQ(sync(masterNow() + 500000), AVSync::kDrop);
    EXPECT_EQ(waits().size(), 1u);
}

// A wait cut short by pause keeps its rest, but only for streams whose
// frames last more than a second; the frame is then not presented.
TEST_F(AVSyncTableTest, PauseKeepsTheRestOfALongFramesWait) {
    struct Case {
        const char* name;
        int64_t defaultDurationUs;
        int64_t durationUs;
        uint32_t result;
        int64_t remainingUs;
    };
    const Case cases[] = {
        {"long frames", 2000000, 2000000, AVSync::kDrop, 600000},
        {"ordinary frames", 40000, 2000000, AVSync::kPresent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.defaultDurationUs);
        start();
        _clock->onWait = [this] {
            _clock->now += 400000;
            _sync->_paused = true;
            return true;
        };
        EXPECT_EQ(sync(masterNow() + 1000000, 0, c.durationUs), c.result);
        EXPECT_EQ(_sync->_remainingWaitUs.load(), c.remainingUs);
        _clock->onWait = nullptr;
        _sync->_paused = false;
    }
}

// Reports for frames after the first 2 s that are more than 50 ms off.
TEST_F(AVSyncTableTest, LatencyReportsOutsideFiftyMilliseconds) {
    struct Case {
        const char* name;
        int64_t frameUs;
        int64_t lateUs;
        std::vector<int32_t> reports;
    };
    const Case cases[] = {
        {"80 ms late in the first 2 s", 1500000, 80000, {}}, {"80 ms late", 3000000, 80000, {80}},
        {"exactly 50 ms late", 3000000, 50000, {}},          {"50.001 ms late", 3000000, 50001, {50}},
        {"waited for, 60 ms early", 3000000, -60000, {-60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        _player.fixed = c.frameUs + c.lateUs;
        start();
        _player.latencies.clear();
        const int32_t before = _sync->_outOfSyncCount;
        sync(c.frameUs);
        EXPECT_EQ(_player.latencies, c.reports);
        EXPECT_EQ(_sync->_outOfSyncCount - before, static_cast<int32_t>(c.reports.size()));
        _player.fixed.reset();
    }
}

// A player without a time source answers -1: every frame is shown at once
// instead of waiting for a clock that never comes.
TEST_F(AVSyncTableTest, NoMasterClockShowsEveryFrameAtOnce) {
    make();
    _player.fixed = -1;
    for (int64_t frameUs = 0; frameUs < 10 * 40000; frameUs += 40000) {
        EXPECT_EQ(sync(10000000 + frameUs), AVSync::kPresent);
        EXPECT_TRUE(waits().empty());
    }
    EXPECT_EQ(_sync->_outOfSyncCount, 0);
}

}  // namespace
}  // namespace velora
