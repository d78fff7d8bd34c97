// The danmaku engine and its settings: lanes in one 64-bit word (and the
// counts that word cannot hold), firing by minute and time line, the wall's
// values, the layer's layout and status on a hand-driven clock, the player
// view's mapping of state events, and the three preference keys.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/lib/component/barrage/barrage.h"
#include "app/lib/component/barrage/barrage_config.h"
#include "tests/app/widget_rig.h"

namespace apptest {
namespace {

using app::Bullet;
using embedding::Value;

// Draws what the test scripts, then the bound's last value.
struct ScriptedRandom final : app::RandomSource {
    int64_t next(int64_t bound) override {
        bounds.push_back(bound);
        if (!script.empty()) {
            const int64_t v = script.front();
            script.erase(script.begin());
            return v;
        }
        return bound - 1;
    }
    std::vector<int64_t> script;
    std::vector<int64_t> bounds;
};

Bullet B(int64_t id, int64_t atMs, app::BarrageLevel level = app::BarrageLevel::normal) {
    return Bullet{atMs, "b" + std::to_string(id), level, id, 60.0};
}

TEST(BarrageLanes, CountsMaskAndProbing) {
    struct Case {
        int64_t safeHeight;
        int total;
        uint64_t mask;
    };
    const Case cases[] = {
        {288, 11, 4095},
        {24, 0, 1},
        {49, 1, 3},
        {25 * 62, 62, (uint64_t{1} << 63) - 1},
        {25 * 63, 63, ~uint64_t{0}},
        {25 * 64, 63, ~uint64_t{0}},
        {25 * 500, 63, ~uint64_t{0}},
        {-10, 0, 1},
    };
    for (const auto& c : cases) {
        app::LaneSet lanes;
        lanes.configure(c.safeHeight, 25);
        EXPECT_EQ(lanes.totalChannels(), c.total) << c.safeHeight;
        EXPECT_EQ(lanes.mask(), c.mask) << c.safeHeight;
    }

    app::LaneSet lanes;
    lanes.configure(288, 25);
    ScriptedRandom random;
    // The random start lies in 0..9; lanes 10 and 11 come only by probing.
    std::vector<int> got;
    for (int i = 0; i < 11; ++i) {
        random.script = {9};
        auto lane = lanes.next(random);
        ASSERT_TRUE(lane) << i;
        got.push_back(*lane);
    }
    EXPECT_EQ(random.bounds.front(), 10);
    EXPECT_EQ(got, (std::vector<int>{9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7}));
    // Eleven tries from lane 9 end before lane 8.
    random.script = {9};
    EXPECT_EQ(lanes.next(random), std::nullopt);
    random.script = {8};
    EXPECT_EQ(lanes.next(random), std::optional<int>(8));
    EXPECT_EQ(lanes.used(), lanes.mask());
    EXPECT_EQ(lanes.next(random), std::nullopt) << "every bit set: no lane";
    lanes.release(4);
    EXPECT_EQ(lanes.next(random), std::optional<int>(4));
}

TEST(BarrageLanes, FewerThanTwoLanesUseLaneZero) {
    for (int64_t height : {0, 24, 30}) {
        app::LaneSet lanes;
        lanes.configure(height, 25);
        ScriptedRandom random;
        EXPECT_EQ(lanes.next(random), std::optional<int>(0)) << height;
        EXPECT_TRUE(random.bounds.empty()) << "no draw from an empty range";
    }
    app::LaneSet sixtyFour;
    sixtyFour.configure(25 * 64, 25);
    ScriptedRandom random;
    random.script = {61};
    EXPECT_EQ(sixtyFour.next(random), std::optional<int>(61));
    sixtyFour.release(64);  // outside the word: ignored
    sixtyFour.release(63);
    EXPECT_EQ(sixtyFour.used(), uint64_t{1} << 61);
}

TEST(BarrageWall, ValuesAndFiring) {
    app::BarrageWallValue v = app::BarrageWallValue::fromList({B(1, 1000), B(2, 61000)});
    EXPECT_EQ(v.size, 2);
    EXPECT_EQ(v.bullets->groups(), 2u) << "grouped by minute";
    v.processedSize = 5;
    EXPECT_EQ(v.copyWith({.processedSize = 3}).processedSize, 8);
    v.factor = 1.5;
    const auto reset = v.clone(app::makeBulletList(), {});
    EXPECT_EQ(reset.size, 2);
    EXPECT_EQ(reset.factor, 1.5);
    EXPECT_EQ(reset.processedSize, 0);
    EXPECT_EQ(reset.toString(), "BarrageWallValue{showedTimeBefore: 0, size: 2, processed: 0, waitings: 0}");

    app::BarrageWallController wall;
    std::vector<size_t> fired;
    wall.onValue = [&] {
        if (!wall.value().waitingList.empty()) fired.push_back(wall.value().waitingList.size());
    };
    wall.pause();
    wall.append({B(1, 1000), B(2, 2000)}, 2500);
    EXPECT_TRUE(fired.empty()) << "paused: stored, nothing fired";
    EXPECT_EQ(wall.value().size, 2);
    wall.play();
    wall.append({B(3, 2600)}, 3000);
    EXPECT_EQ(fired, (std::vector<size_t>{3}));
    EXPECT_EQ(wall.value().showedTimeBefore, 3000);
    EXPECT_EQ(wall.value().processedSize, 3);
    // A time line before the last firing reaches back 100 ms.
    wall.append({B(4, 1950)}, 2000);
    EXPECT_EQ(fired.back(), 2u) << "bullets of 1950 and 2000";
    EXPECT_EQ(wall.value().showedTimeBefore, 2000);

    wall.updateSpeed(2.0);
    wall.reset();
    EXPECT_EQ(wall.value().size, 4);
    EXPECT_EQ(wall.value().factor, 2.0);
    EXPECT_EQ(wall.value().showedTimeBefore, 0);
    EXPECT_EQ(wall.value().processedSize, 0);
    EXPECT_EQ(wall.timeLine(), 0);
    EXPECT_EQ(wall.status(), app::InnerBarrageStatus::reset);
}

struct LayerRig {
    explicit LayerRig(app::WallOptions options = {.height = 288.0}) {
        random = std::make_shared<ScriptedRandom>();
        wall = std::make_shared<app::BarrageWallController>();
        layer = std::make_unique<app::BarrageWallLayer>(wall, clock, random, options, [this] { ++rebuilds; });
        layer->layout(640.0, 720.0);
    }
    std::shared_ptr<FakeAppClock> clock = std::make_shared<FakeAppClock>();
    std::shared_ptr<ScriptedRandom> random;
    std::shared_ptr<app::BarrageWallController> wall;
    std::unique_ptr<app::BarrageWallLayer> layer;
    int rebuilds = 0;
};

TEST(BarrageLayer, BulletsTakeLanesAndMoveOnTheClock) {
    LayerRig rig;
    rig.random->script = {/*offsets*/ 0, 0,          0,          0, 0, 0, 0, 0, 0, 0, 0, 0,
                          /*lane*/ 3,    /*view*/ 7, /*lane*/ 3, 2};
    rig.wall->append({B(1, 500), B(2, 600)}, 1000);
    EXPECT_EQ(rig.layer->lanes().totalChannels(), 11);
    EXPECT_EQ(rig.layer->lanes().mask(), 4095u);
    ASSERT_EQ(rig.layer->running().size(), 2u);
    EXPECT_EQ(rig.layer->running()[0].lane, 3);
    EXPECT_EQ(rig.layer->running()[1].lane, 4) << "lane 3 taken: the next";
    EXPECT_EQ(rig.layer->running()[0].durationMs, 14000);
    EXPECT_EQ(rig.layer->processed(), 2);

    std::vector<app::BarrageWallLayer::Placed> placed;
    placed.reserve(8);
    rig.layer->placed(rig.clock->nowMs(), placed);
    ASSERT_EQ(placed.size(), 2u);
    for (const auto& p : placed) {
        EXPECT_DOUBLE_EQ(p.x, 640.0);
        EXPECT_DOUBLE_EQ(std::fmod(p.y, rig.layer->laneHeight()), 0.0) << "on a lane";
    }
    rig.clock->advanceMs(7000);
    rig.layer->placed(rig.clock->nowMs(), placed);
    EXPECT_DOUBLE_EQ(placed[0].x, 640.0 - 640.0 * 1.25) << "half-way along twice the width, times the speed";

    // Paused bullets stand still, and play moves them on.
    rig.wall->pause();
    rig.clock->advanceMs(3000);
    rig.layer->placed(rig.clock->nowMs(), placed);
    EXPECT_DOUBLE_EQ(placed[0].x, 640.0 - 640.0 * 1.25);
    EXPECT_EQ(rig.layer->running()[0].fraction(rig.clock->nowMs()), 0.5);
    rig.wall->play();
    rig.clock->advanceMs(7000);
    EXPECT_TRUE(rig.layer->running().empty()) << "finished bullets are cleared every 100 ms";

    // Lanes free once the bullets moved past their width.
    rig.layer->advance(rig.clock->nowMs());
    rig.layer->releaseChannels(false);
    EXPECT_EQ(rig.layer->lanes().used(), 0u);
}

TEST(BarrageLayer, FullLanesDropOrdinaryBulletsAndKeepHighOnes) {
    LayerRig rig({.height = 50.0});  // two lanes: starts from lane 0 reach lanes 0 and 1
    rig.wall->append({B(1, 10), B(2, 20), B(3, 30)}, 100);
    EXPECT_EQ(rig.layer->lanes().used(), 3u);
    EXPECT_EQ(rig.layer->running().size(), 2u) << "the third is dropped";
    rig.wall->append({B(4, 110), B(5, 120, app::BarrageLevel::high)}, 200);
    EXPECT_EQ(rig.layer->running().size(), 2u);
    ASSERT_EQ(rig.wall->highLevelBullets().size(), 1u);
    EXPECT_EQ(rig.wall->highLevelBullets()[0].id, 5);

    rig.wall->reset();
    EXPECT_TRUE(rig.layer->running().empty());
    EXPECT_EQ(rig.layer->lanes().used(), 0u) << "reset frees every lane";
}

TEST(BarrageLayer, SafeStripAtTheFullArea) {
    for (double ratio : {1.0, 0.99}) {
        WidgetRig play;
        auto controller = std::make_shared<app::BarrageController>(app::BarrageConfig{.enabled = true});
        app::BarrageViewModel view(play.context(), controller, 1);
        view.showConfig.areaRatio = ratio;
        LayerRig rig({.height = view.areaHeight(400.0), .safeBottomHeight = view.bottomStrip()});
        rig.wall->append({B(1, 10)}, 100);
        EXPECT_EQ(rig.layer->lanes().totalChannels(), ratio == 1.0 ? (400 - 84) / 25 : 396 / 25) << ratio;
    }
}

TEST(BarrageView, StateEventsReachTheController) {
    WidgetRig rig;
    app::BarrageConfigManager manager;
    manager.apply({});
    auto controller = std::make_shared<app::BarrageController>(app::BarrageConfig{.enabled = false}, manager);
    app::BarrageViewModel view(rig.context(), controller, 11);
    EXPECT_TRUE(view.active) << "the view hears its own attachment";
    EXPECT_FALSE(view.draws()) << "danmaku is off in this system";

    view.videoEventListener({"onPanelShow", {}});
    EXPECT_EQ(view.alpha, 0.5);
    EXPECT_DOUBLE_EQ(view.opacity(), 0.5);
    view.videoEventListener({"onPanelHide", {}});
    EXPECT_DOUBLE_EQ(view.opacity(), 0.85) << "bounded by the show settings";

    view.videoEventListener(
        {"onProgressUpdate", {{"position", Value(int64_t{4000})}, {"duration", Value(int64_t{90500})}}});
    EXPECT_EQ(controller->state().timeLine, 4000);
    EXPECT_EQ(controller->state().duration, 90);
    EXPECT_EQ(controller->barrageWallController()->timeLine(), 0) << "progress does not move the wall";
    view.videoEventListener({"onComplete", {}});
    EXPECT_EQ(controller->state().barrageStatus, app::BarrageStatus::reset);
    view.videoEventListener({"onProgressUpdate", {{"position", Value(int64_t{9000})}}});
    EXPECT_EQ(controller->state().timeLine, 4000) << "the progress after completion is skipped";
    view.videoEventListener({"onSeek", {{"position", Value(int64_t{30000})}}});
    EXPECT_EQ(controller->barrageWallController()->timeLine(), 30000);
    view.videoEventListener({"onPause", {}});
    EXPECT_EQ(controller->barrageWallController()->status(), app::InnerBarrageStatus::pause);
    view.videoEventListener({"onStart", {}});
    EXPECT_EQ(controller->state().barrageStatus, app::BarrageStatus::play);
    view.videoEventListener({"onSpeedChange", {{"speed", Value(2.0)}}});
    EXPECT_EQ(controller->barrageWallController()->value().factor, 2.0);

    // A second view takes over; its going gives the first one back.
    {
        app::BarrageViewModel second(rig.context(), controller, 22);
        EXPECT_TRUE(second.active);
        EXPECT_FALSE(view.active);
    }
    EXPECT_TRUE(view.active);
    EXPECT_EQ(controller->attached(), (std::vector<int64_t>{11}));

    // With the switch not remembered the player's flag decides: off.
    manager.remember = false;
    view.videoEventListener({"onPanelShow", {}});
    EXPECT_EQ(view.alpha, 1.0);
}

TEST(BarrageView, EnteringFullScreenPausesAndPlaysLater) {
    WidgetRig rig;
    app::BarrageConfigManager manager;
    manager.apply({});
    auto controller = std::make_shared<app::BarrageController>(app::BarrageConfig{}, manager);
    app::BarrageViewModel view(rig.context(), controller, 1);
    rig.setValue({.isPlaying = true});
    view.videoEventListener({"onEnterFullScreen", {}});
    EXPECT_EQ(controller->state().barrageStatus, app::BarrageStatus::pause);
    rig.advance(799);
    EXPECT_EQ(controller->state().barrageStatus, app::BarrageStatus::pause);
    rig.advance(1);
    EXPECT_EQ(controller->state().barrageStatus, app::BarrageStatus::play);
}

TEST(BarrageSettings, DecodingAndDefaults) {
    struct Case {
        const char* text;
        std::optional<app::BarrageShowConfig> config;
    };
    const app::BarrageShowConfig defaults{0.85, 16.0, 0.4, 1.0};
    const Case cases[] = {
        {R"({"alpha": 1, "fontSize": 20, "areaRatio": 0.5, "speed": 2})", app::BarrageShowConfig{1.0, 20.0, 0.5, 2.0}},
        {R"({"alpha": 0.3})", app::BarrageShowConfig{0.3, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"speed": "fast"})", std::nullopt},
        {R"({"alpha": 7})", std::nullopt},
        {R"({"areaRatio": -1})", std::nullopt},
        {R"({"fontSize": 0})", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"alpha": 0.5, "other": true})", app::BarrageShowConfig{0.5, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::BarrageShowConfig::fromJson(c.text), c.config) << c.text;
    EXPECT_EQ(defaults.toString(), "BarrageShowConfig{alpha: 0.85, fontSize: 16.0, areaRatio: 0.4, speed: 1.0}");
    EXPECT_EQ(app::BarrageShowConfig::fromJson(defaults.toJson()), defaults);

    struct Store {
        embedding::ValueMap prefs;
        bool remember;
        bool sw;
        app::BarrageShowConfig config;
        bool enabled;
    };
    const Store stores[] = {
        {{}, true, true, defaults, true},
        {{{"key_barrage_config", Value(R"({"speed": "2"})")}}, true, true, defaults, true},
        {{{"key_barrage_config", Value(R"({"alpha": 1, "fontSize": 20, "areaRatio": 0.5, "speed": 2})")}},
         true,
         true,
         {1.0, 20.0, 0.5, 2.0},
         true},
        {{{"key_barrage_remember", Value(false)}, {"key_barrage_switch", Value(true)}}, false, true, defaults, false},
        {{{"key_barrage_switch", Value(false)}}, true, false, defaults, false},
        {{{"key_barrage_remember", Value("no")},
          {"key_barrage_switch", Value(int64_t{0})},
          {"key_barrage_config", Value(int64_t{3})}},
         true,
         true,
         defaults,
         true},
    };
    for (const auto& s : stores) {
        app::BarrageConfigManager manager;
        manager.apply(s.prefs);
        EXPECT_EQ(manager.remember, s.remember);
        EXPECT_EQ(manager.barrageSwitch, s.sw);
        EXPECT_EQ(manager.barrageConfig, s.config);
        app::BarrageController controller({}, manager);
        EXPECT_EQ(controller.isBarrageEnable(), s.enabled) << Value(s.prefs).debugString();
    }
    app::BarrageConfigManager unread;
    app::BarrageController early({}, unread);
    EXPECT_TRUE(early.isBarrageEnable()) << "before the reading: on";
    EXPECT_EQ(early.getBarrageShowConfig(), std::nullopt);
}

}  // namespace
}  // namespace apptest
