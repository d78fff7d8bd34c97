// Live thresholds: defaults and option rules, the moves after stalls and
// over time, what the manager keeps for the next play, and the live
// judgement of an opened source.

#include "ostreo/r2/src/live/live_control_param.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {
namespace {

TEST(LiveControlParamTest, DefaultsAndPlayThresholdOption) {
    auto settings = std::make_shared<VeloraSettings>();
    auto p = LiveControlParamManager::getDefaultLiveControlParam(settings, -1, 2000000);
    EXPECT_EQ(p->playUs, 1000000);
    EXPECT_EQ(p->speedupUs, 1300000);
    EXPECT_EQ(p->dropUs, 2300000);
    EXPECT_EQ(p->firstMinUs, 500000);
    settings->__setPresetValue("vl_lb_play_thr_ms", "2000");
    p = LiveControlParamManager::getDefaultLiveControlParam(settings, -1, 2000000);
    EXPECT_EQ(p->playUs, 2000000);
    EXPECT_EQ(p->speedupUs, 2300000);
    EXPECT_EQ(p->dropUs, 3300000);
    // A speed below 1 is refused; a decrease ratio must lie in (0.5, 1].
    settings->__setPresetValue("vl_lb_speedup_speed", "0.8");
    settings->__setPresetValue("vl_lb_decrease_ratio", "0.5");
    p = LiveControlParamManager::getDefaultLiveControlParam(settings, -1, 2000000);
    EXPECT_DOUBLE_EQ(p->speedupSpeed, 1.15);
    EXPECT_DOUBLE_EQ(p->decreaseRatio, 0.9);
}

TEST(LiveControlParamTest, IncreaseClampsAndEndsDecreasing) {
    auto p = LiveControlParamManager::getDefaultLiveControlParam(nullptr, 3, 1000000);
    EXPECT_TRUE(p->canDecreaseLiveBufferThreshold());
    EXPECT_FALSE(p->canRecoverLiveBufferThreshold());
    ASSERT_TRUE(p->canIncreaseLiveBufferThreshold());
    p->increaseLiveBufferThreshold();
    EXPECT_EQ(p->firstUs, 1200000);
    EXPECT_EQ(p->playUs, 1200000);
    EXPECT_EQ(p->speedupUs, 1560000);
    EXPECT_EQ(p->dropUs, 2760000);
    EXPECT_EQ(p->decIntervalUs, 12000000);
    EXPECT_FALSE(p->canDecreaseLiveBufferThreshold());
    EXPECT_TRUE(p->canRecoverLiveBufferThreshold());
    for (int i = 0; i < 20; ++i) p->increaseLiveBufferThreshold();
    EXPECT_EQ(p->firstUs, p->firstMaxUs);
    EXPECT_EQ(p->dropUs, p->dropMaxUs);
    EXPECT_FALSE(p->canIncreaseLiveBufferThreshold());
    // Recovery never goes below the first values.
    for (int i = 0; i < 40; ++i) p->recoverLiveBufferThreshold();
    EXPECT_TRUE(p->atOriginalThresholds());
    EXPECT_FALSE(p->canRecoverLiveBufferThreshold());
}

TEST(LiveControlParamTest, DecreaseStopsAtTheMinimums) {
    auto p = LiveControlParamManager::getDefaultLiveControlParam(nullptr, 3, 2000000);
    for (int i = 0; i < 60; ++i) p->decreaseLiveBufferThreshold();
    EXPECT_EQ(p->firstUs, p->firstMinUs);
    EXPECT_EQ(p->playUs, 500000);
    EXPECT_EQ(p->speedupUs, 800000);
    EXPECT_EQ(p->dropUs, p->dropMinUs);
    EXPECT_FALSE(p->canDecreaseLiveBufferThreshold());
}

TEST(LiveControlParamTest, ManagerKeepsOnlyMovedRecordsOfATypedPlay) {
    auto& manager = LiveControlParamManager::getInstance();
    // The manager lives for the process: each round of a repeated run takes a
    // live type of its own so that it starts with nothing stored.
    static int round = 0;
    const int liveType = 917 + 1000 * round++;
    auto settings = std::make_shared<VeloraSettings>();
    settings->set("rw.instance.set_live_type", std::to_string(liveType));
    auto first = manager.getBestLiveControlParam(settings, 2000000);
    EXPECT_EQ(first->liveType, liveType);
    // Unchanged thresholds are not stored.
    manager.updateLiveControlParamIfNeeded(first);
    first->playUs = 1700000;
    auto untyped = LiveControlParamManager::getDefaultLiveControlParam(settings, -1, 2000000);
    untyped->playUs = 2500000;
    manager.updateLiveControlParamIfNeeded(untyped);
    EXPECT_EQ(manager.getBestLiveControlParam(settings, 2000000)->playUs, 1000000);
    manager.updateLiveControlParamIfNeeded(first);
    EXPECT_EQ(manager.getBestLiveControlParam(settings, 2000000)->playUs, 1700000);
}

TEST(LiveControlParamTest, CatchUpDecisionTable) {
    auto p = LiveControlParamManager::getDefaultLiveControlParam(nullptr, -1, 2000000);
    using D = LiveCatchUpDecision;
    struct Case {
        bool playing;
        bool preloading;
        int64_t sinceLastDropUs;
        int64_t audioUs;
        int64_t videoUs;
        bool full;
        bool force;
        bool speedingUp;
        D::Action action;
        bool dropVideo;
        bool dropAudio;
    };
    const std::vector<Case> cases = {
        // 2.4 s each while playing, more than 5 s after the last drop: both drop.
        {true, false, 5000001, 2400000, 2400000, false, false, false, D::kDrop, true, true},
        // Exactly 5 s after the last drop: too soon, but above the speed-up threshold.
        {true, false, 5000000, 2400000, 2400000, false, false, false, D::kStartSpeedup, false, false},
        // A full raw queue drops at once when allowed.
        {true, false, 9000000, 500000, 500000, true, false, false, D::kDrop, true, true},
        // Not playing: only a forced pass or the preload drops.
        {false, false, 9000000, 2400000, 2400000, false, false, false, D::kNone, false, false},
        {false, false, 0, 100000, 3000000, false, true, false, D::kDrop, true, true},
        {false, true, 0, 2400000, -1, false, false, false, D::kDrop, false, true},
        // A speed-up ends once the buffer is back at the play threshold.
        {true, false, 0, 1000000, 1000000, false, false, true, D::kStopSpeedup, false, false},
        {true, false, 0, 1100000, 1000000, false, false, true, D::kNone, false, false},
        // Video alone decides when there is no audio.
        {true, false, 0, -1, 1400000, false, false, false, D::kStartSpeedup, false, false},
    };
    for (const auto& c : cases) {
        const int64_t now = 100000000;
        const auto d = decideLiveCatchUp(*p, c.playing, c.preloading, now, now - c.sinceLastDropUs, c.audioUs,
                                         c.videoUs, c.full, c.force, c.speedingUp);
        EXPECT_EQ(d.action, c.action) << c.audioUs << "/" << c.videoUs;
        EXPECT_EQ(d.dropVideo, c.dropVideo) << c.audioUs << "/" << c.videoUs;
        EXPECT_EQ(d.dropAudio, c.dropAudio) << c.audioUs << "/" << c.videoUs;
    }
    // A speed of 1.0 never speeds up.
    p->speedupSpeed = 1.0;
    EXPECT_EQ(decideLiveCatchUp(*p, true, false, 0, 0, 2000000, 2000000, false, false, false).action, D::kNone);
}

TEST(LiveControlParamTest, LiveJudgement) {
    struct Case {
        int64_t durationUs;
        int32_t range;
        bool seekable;
        const char* format;
        const char* url;
        bool live;
    };
    const std::vector<Case> cases = {
        {0, 1, true, "mov,mp4,m4a,3gp,3g2,mj2", "/data/a.mp4", false},
        {0, 0, false, "flv", "/data/a.flv", false},
        {0, 0, false, "flv", "http://h/live.flv", true},
        {0, 1, true, "mov,mp4,m4a,3gp,3g2,mj2", "http://h/a.mp4", false},
        {0, 1, true, "hls", "http://h/live.m3u8", true},
        {5000000, 0, false, "hls", "http://h/vod.m3u8", false},
        {-1, 1, false, "mpegts", "http://h/live.ts", true},
        {0, 0, false, "srt", "content://velora.content.qo/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveSourceIsLive(c.durationUs, c.range, c.seekable, c.format, c.url), c.live) << c.url;
    }
}

}  // namespace
}  // namespace velora
