// The play's store on a hand-driven clock: the reducers and the statistics
// middleware's bookkeeping and records.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/lib/store/video_state.h"
#include "tests/app/fake_app_clock.h"

namespace apptest {
namespace {

using app::StatAction;
using app::StatRecord;
using embedding::Value;

// Feeds player events to a video store and checks both the state it keeps and the statistics
// records it sends out. Each event goes through the fixture's stat helper, which dispatches it
// with the current player value and this observer; the observer files the resulting records by
// kind. Time moves only when a test advances the fake clock, so load and play times come out as
// exact numbers. A start record needs a source first, then onStartLoading, then onInit or onError.
struct Records final : app::VideoStatObserver {
    void onStartRecord(const StatRecord& r) override { starts.push_back(r); }
    void onStopRecord(const StatRecord& r) override { stops.push_back(r); }
    void onClickRecord(const StatRecord& r) override { clicks.push_back(r); }
    void onPerformanceRecord(const StatRecord& r) override { performance.push_back(r); }
    std::vector<StatRecord> starts, stops, clicks, performance;
};

// Returns the first value under the key. A missing key gives a marker text, so a comparison fails
// with a readable message.
std::string field(const StatRecord& record, const std::string& key) {
    for (const auto& [k, v] : record) {
        if (k == key) return v;
    }
    return "<absent>";
}

class VideoStoreTest : public ::testing::Test {
protected:
    VideoStoreTest() {
        // These values show up in the records as text: 10 seconds as video_dur "10000", the width
        // as "1920.0".
        value.duration = std::chrono::seconds(10);
        value.size = app::VideoSize{1920, 1080};
    }
    void withSource() { store->dispatch(app::InitAction{app::VideoSource{.url = "http://h/v"}}); }
    // Reads value and records at the time of the call, so a test that replaces records gets the
    // later events in the new object.
    void stat(const std::string& name, embedding::ValueMap params = {}, std::optional<app::ErrorInfo> error = {}) {
        store->dispatch(
            StatAction{.event = {name, std::move(params)}, .error = error, .value = value, .statObserver = records});
    }
    // A source, a load and a successful start.
    void started() {
        withSource();
        stat("onStartLoading", {{"scene", Value("default")}});
        // The gap between onStartLoading and onInit becomes load_time "250" in the start record.
        clock->advanceMs(250);
        stat("onInit");
    }
    // Refers into the current store's state, so fetch it anew after the store is replaced.
    const app::StatInfo& info() const { return *store->state().statistics; }

    // Must stay above store, whose initializer uses it: members are initialized in the order of
    // declaration.
    std::shared_ptr<FakeAppClock> clock = std::make_shared<FakeAppClock>();
    std::unique_ptr<app::VideoStore> store = app::makeVideoStore(clock);
    std::shared_ptr<Records> records = std::make_shared<Records>();
    app::VideoPlayerValue value;
};

TEST_F(VideoStoreTest, StartRecordAndPlayTimeOverProgressAndPause) {
    started();
    EXPECT_EQ(store->state().shellState, app::ShellState::Video);
    ASSERT_EQ(records->starts.size(), 1u);
    EXPECT_EQ(records->starts[0], (StatRecord{{"result", "1"},
                                              {"auto", "0"},
                                              {"play_pos", "0"},
                                              {"code", "-2"},
                                              {"load_time", "250"},
                                              {"video_dur", "10000"},
                                              {"video_width", "1920.0"},
                                              {"video_height", "1080.0"},
                                              {"scr", "2"}}));
    for (int64_t position : {0, 1000, 2000}) {
        stat("onProgressUpdate", {{"position", Value(position)}, {"duration", Value(int64_t{10000})}});
        clock->advanceMs(1000);
    }
    // The loop leaves the clock 1000 ms past the last progress. Stepping back before the next
    // event puts the pause 500 ms after it, so the play time is 1000 + 1000 + 500 = 2500.
    clock->advanceMs(-500);
    stat("onPause");
    EXPECT_EQ(info().playTime, 2500);
    // Zero means there is no earlier progress to measure from, which is why the 5000 ms of pause
    // below add nothing.
    EXPECT_EQ(info().lastProgressTime, 0);
    // A progress after the pause starts counting afresh.
    clock->advanceMs(5000);
    stat("onProgressUpdate", {{"position", Value(int64_t{2500})}});
    EXPECT_EQ(info().playTime, 2500);
    EXPECT_EQ(info().playPosition, 2500);
}

TEST_F(VideoStoreTest, StopRecords) {
    struct Case {
        const char* name;
        bool complete;
        int64_t playTimeMs;
        const char* result;
        const char* completeField;
        const char* playTm;
        size_t stopsAfterDestroy;
    };
    // A completed play sends its stop record at onComplete, and the destroy adds no second one.
    // One millisecond over a day (86,400,000 ms) is not reported as it stands: play_tm comes out
    // as 10000, equal to the video's duration in milliseconds.
    const Case cases[] = {
        {"complete then destroy", true, 3000, "0", "1", "3000", 1},
        {"destroy without completion", false, 3000, "2", "0", "3000", 1},
        {"more than a day of play", false, 86'400'001, "2", "0", "10000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new store and observer, or the counts and statistics of the last one
        // would carry over; the clock simply runs on.
        store = app::makeVideoStore(clock);
        records = std::make_shared<Records>();
        started();
        // Written straight into the state, so no progress events are needed to reach the time. It
        // comes after started(), once the start record is out.
        store->stateInPlace().statistics->playTime = c.playTimeMs;
        if (c.complete) {
            stat("onComplete");
            ASSERT_EQ(records->stops.size(), 1u);
        }
        stat("onDestroy");
        ASSERT_EQ(records->stops.size(), c.stopsAfterDestroy);
        const StatRecord& stop = records->stops[0];
        EXPECT_EQ(field(stop, "result"), c.result);
        EXPECT_EQ(field(stop, "complete"), c.completeField);
        EXPECT_EQ(field(stop, "play_tm"), c.playTm);
        EXPECT_EQ(field(stop, "video_dur"), "10000");
        EXPECT_EQ(field(stop, "loop"), "1");
        EXPECT_EQ(store->state().shellState, app::ShellState::Init);
        EXPECT_EQ(info().complete, "2");
        EXPECT_EQ(info().playTime, 0);
        EXPECT_EQ(info().result, "1") << "the outcome outlives the reset";
    }
    // After a destroy reset a second destroy reports "complete" "2".
    stat("onDestroy");
    // The store is still that of the last case. Its second stop record has video_dur "0" although
    // the action carries the 10 second value again.
    ASSERT_EQ(records->stops.size(), 2u);
    EXPECT_EQ(field(records->stops[1], "complete"), "2");
    EXPECT_EQ(field(records->stops[1], "result"), "2");
    EXPECT_EQ(field(records->stops[1], "video_dur"), "0");
}

TEST_F(VideoStoreTest, ErrorCodesInTheStartRecord) {
    struct Case {
        std::optional<app::ErrorInfo> error;
        const char* code;
    };
    // An error's own code wins, as with 5. Without one the type decides: net gives 100, vps 101
    // and player 199. With no error at all the code is -1.
    const Case cases[] = {
        {app::ErrorInfo{app::ErrorType::player, 5}, "5"},
        {app::ErrorInfo{app::ErrorType::net, std::nullopt}, "100"},
        {app::ErrorInfo{app::ErrorType::vps, std::nullopt}, "101"},
        {app::ErrorInfo{app::ErrorType::player, std::nullopt}, "199"},
        {std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        records = std::make_shared<Records>();
        store = app::makeVideoStore(clock);
        withSource();
        stat("onStartLoading");
        stat("onError", {}, c.error);
        // A failed start also sends a start record, told apart by result "0".
        ASSERT_EQ(records->starts.size(), 1u) << c.code;
        EXPECT_EQ(field(records->starts[0], "code"), c.code);
        EXPECT_EQ(field(records->starts[0], "result"), "0");
    }
}

TEST_F(VideoStoreTest, FailureBeforeTheSourceRecordsNoStart) {
    // As a video-parse failure while the facade is being made.
    stat("onError", {}, app::ErrorInfo{app::ErrorType::vps, -2});
    EXPECT_TRUE(records->starts.empty());
    // The outcome is still kept in the statistics though no record went out; the explicit -2 wins
    // over the 101 of a vps error without a code.
    EXPECT_EQ(info().code, "-2");
    EXPECT_EQ(info().result, "0");
    // Loaded but never stamped: no start either.
    withSource();
    stat("onInit");
    EXPECT_TRUE(records->starts.empty());
}

TEST_F(VideoStoreTest, ReducersKeepAnErrorAcrossAPause) {
    const app::ErrorInfo error{app::ErrorType::player, 7};
    store->dispatch(app::PlayerStateAction{app::PlayerState::error, error});
    // A pause that follows an error changes neither the state nor the stored error; only the
    // started action below clears both.
    store->dispatch(app::PlayerStateAction{app::PlayerState::paused});
    EXPECT_EQ(store->state().playerState, app::PlayerState::error);
    EXPECT_EQ(store->state().error, error);
    store->dispatch(app::PlayerStateAction{app::PlayerState::started});
    EXPECT_EQ(store->state().playerState, app::PlayerState::started);
    EXPECT_EQ(store->state().error, std::nullopt);
    store->dispatch(app::PlayerValueAction{value});
    ASSERT_TRUE(store->state().playerValue);
    EXPECT_EQ(store->state().playerValue->duration, value.duration);
}

TEST_F(VideoStoreTest, ScenesClicksLoopsAndPerformance) {
    started();
    stat("onLoop");
    stat("onProgressUpdate", {{"position", Value(int64_t{400})}});
    clock->advanceMs(1000);
    stat("onProgressUpdate", {{"position", Value(int64_t{1400})}});
    // From here play time counts for the scene "list". The 1000 ms between the two progress events
    // went to "default", and the 500 ms up to the pause go to "list".
    stat("onContinue", {{"scene", Value("list")}});
    clock->advanceMs(500);
    stat("onPause");
    stat("onPanelClick", {{"result", Value("pause")}});
    stat("onStat", {{"values", Value(embedding::ValueMap{{"fps", Value("25")}})}});
    stat("onEnterFullScreen");
    stat("onDestroy");
    // The click reports the position of the last progress event, 1400, without adding the 500 ms
    // played since.
    EXPECT_EQ(records->clicks, (std::vector<StatRecord>{{{"play_pos", "1400"}, {"result", "pause"}}}));
    EXPECT_EQ(records->performance, (std::vector<StatRecord>{{{"fps", "25"}}}));
    ASSERT_EQ(records->stops.size(), 1u);
    // The count starts at 1, so a single onLoop gives "2".
    EXPECT_EQ(field(records->stops[0], "loop"), "2");
    EXPECT_EQ(field(records->stops[0], "scr"), "1");
    // Read after onDestroy, so the times per scene outlive the reset that sets playTime to 0.
    EXPECT_EQ(info().playTimeSceneMap, (std::map<std::string, int64_t>{{"default", 1000}, {"list", 500}}));
}

}  // namespace
}  // namespace apptest
