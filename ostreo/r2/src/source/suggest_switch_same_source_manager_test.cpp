/*
 * Checks the suggestion rules with a fake clock, mostly through a table of scripted cases. Each
 * case configures a new manager, plays its steps in order, and then compares the handler's calls,
 * the pending mark and the statistics with what the case expects. The single tests after the table
 * cover an unconfigured manager, repeated configuration, a handler that is gone and a stopped
 * manager. All of them share one fixture, which builds the looper on the fake clock so that
 * time-outs fall due only when a test moves time on.
 */
#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace r2 {
namespace {

using Manager = SuggestSwitchSameSourceManager;

class RecordingHandler final : public SuggestSwitchSameSourceHandler {
public:
    // Each call becomes one text, such as "1 1 404" for type 1, reason 1 and detail 404, which the
    // table can name directly.
    void onSuggestSwitchSameSource(int type, int reason, const std::string& detail) override {
        std::lock_guard lock(mutex);
        calls.push_back(std::to_string(type) + " " + std::to_string(reason) + " " + detail);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// One step of a case: an operation and, for a suggestion, what must follow.
struct Step {
    // kStart and kState stand for the two notices of the download manager; kAdvance only moves the
    // clock.
    enum Kind { kSuggest, kAdvance, kStart, kState };
    Kind kind;
    int64_t a = 0;  // reason, microseconds to advance, or switch state
    int64_t b = 0;  // the suggestion's detail
    // For kSuggest: the handler's call, empty when the suggestion is refused.
    const char* call = "";
};

// These helpers keep the table short. The steps that are no suggestion leave `call` empty, and
// only kSuggest reads it.
Step Suggest(int32_t reason, int64_t detail, const char* call) { return {Step::kSuggest, reason, detail, call}; }
Step Advance(int64_t us) { return {Step::kAdvance, us}; }
Step Start() { return {Step::kStart}; }
Step State(int32_t state) { return {Step::kState, state}; }

struct Case {
    const char* name;
    const char* config;
    // Steps share one clock, so times add up: Advance(5 * kS - 1) after Advance(1 * kS) ends at
    // 5999999 us, one short of the time-out.
    std::vector<Step> steps;
    bool pendingAtEnd;
    // Compared as a whole map, so a key left out here must also be missing from the statistics.
    std::map<std::string, std::string> stat;  // every "an_sug_sss_" key
};

// One second in microseconds, the unit of the clock and of connect times.
constexpr int64_t kS = 1000000;

// In IntervalHoldsBackAfterATimeOut the suggestion at 0 s stays pending until 6 s. The refusals at
// 1 s and 5.999999 s come from the pending mark, those at 6 s and 9.999999 s from the interval,
// and 10 s is accepted. In AfterAStartTheIntervalNoLongerHoldsBack the starts come 1 s and 2 s
// after their suggestions, giving an average of 1500 ms; the third start has no new suggestion and
// is not counted.
const std::vector<Case> kCases = {
    {"WithoutMaxCountOneSuggestion",
     "errorCode=404",
     {Suggest(1, 404, "1 1 404"), Advance(6 * kS), Suggest(1, 404, "")},
     false,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "1"},
      {"an_sug_sss_r", "1"},
      {"an_sug_sss_dr", "404"},
      {"an_sug_sss_tc", "1"}}},
    {"NeitherErrorCodeNorConnectTimeMakesNone",
     "max_count=5",
     {Suggest(1, 404, ""), Suggest(2, 60 * kS, ""), Suggest(1, 0, "")},
     false,
     {{"an_sug_sss_cf", "1"}}},
    {"IntervalHoldsBackAfterATimeOut",
     "errorCode=404,503&max_count=3&interval_time=10000",
     {Suggest(1, 404, "1 1 404"), Suggest(1, 500, ""), Advance(1 * kS), Suggest(1, 404, ""), Advance(5 * kS - 1),
      Suggest(1, 503, ""), Advance(1), Suggest(1, 503, ""), Advance(4 * kS - 1), Suggest(1, 503, ""), Advance(1),
      Suggest(1, 503, "1 1 503")},
     true,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "2"},
      {"an_sug_sss_r", "1|1"},
      {"an_sug_sss_dr", "404|503"},
      {"an_sug_sss_tc", "1"}}},
    {"ANonHttpErrorCodeIsTypeTwo",
     "errorCode=1001,399,600,400,599&max_count=9",
     {Suggest(1, 1001, "2 1 1001"), State(5), Suggest(1, 399, "2 1 399"), State(6), Suggest(1, 600, "2 1 600"),
      State(5), Suggest(1, 400, "1 1 400"), State(5), Suggest(1, 599, "1 1 599")},
     true,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "5"},
      {"an_sug_sss_r", "1|1|1|1|1"},
      {"an_sug_sss_dr", "1001|399|600|400|599"}}},
    {"ConnectTimeThreshold",
     "maxConnectTime=3000",
     {Suggest(2, 2999999, ""), Suggest(2, 3000000, "2 2 3000000")},
     true,
     {{"an_sug_sss_cf", "1"}, {"an_sug_sss_c", "1"}, {"an_sug_sss_r", "2"}, {"an_sug_sss_dr", "3000000"}}},
    {"AZeroConnectTimeTurnsTheRuleOff", "maxConnectTime=0", {Suggest(2, 10 * kS, "")}, false, {{"an_sug_sss_cf", "1"}}},
    {"ZeroMaxCountForbidsSuggestions",
     "errorCode=404&max_count=0",
     {Suggest(1, 404, "")},
     false,
     {{"an_sug_sss_cf", "1"}}},
    {"AnUnknownReasonIsRefused", "errorCode=3&maxConnectTime=1", {Suggest(3, 3, "")}, false, {{"an_sug_sss_cf", "1"}}},
    {"AStartedSwitchCancelsTheTimeOut",
     "errorCode=404",
     {Suggest(1, 404, "1 1 404"), Advance(1500000), Start(), Advance(10 * kS)},
     true,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "1"},
      {"an_sug_sss_r", "1"},
      {"an_sug_sss_dr", "404"},
      {"an_sug_sss_sc", "1"},
      {"an_sug_sss_act", "1500"}}},
    {"OnlyAnEndedSwitchClearsThePendingMark",
     "errorCode=404&max_count=3",
     {Suggest(1, 404, "1 1 404"), Start(), State(4), Suggest(1, 404, ""), State(2), State(3), State(0),
      Suggest(1, 404, ""), State(6), Suggest(1, 404, "1 1 404")},
     true,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "2"},
      {"an_sug_sss_r", "1|1"},
      {"an_sug_sss_dr", "404|404"},
      {"an_sug_sss_sc", "1"},
      {"an_sug_sss_act", "0"}}},
    {"AfterAStartTheIntervalNoLongerHoldsBack",
     "errorCode=404&max_count=3&interval_time=10000",
     {Suggest(1, 404, "1 1 404"), Advance(1 * kS), Start(), State(5), Suggest(1, 404, "1 1 404"), Advance(2 * kS),
      Start(), Advance(1 * kS), Start(), State(5)},
     false,
     {{"an_sug_sss_cf", "1"},
      {"an_sug_sss_c", "2"},
      {"an_sug_sss_r", "1|1"},
      {"an_sug_sss_dr", "404|404"},
      {"an_sug_sss_sc", "2"},
      {"an_sug_sss_act", "1500"}}},
    {"ANameGivenTwiceKeepsItsFirstValue",
     "max_count=2&errorCode=7&max_count=0&unknown=1",
     {Suggest(1, 7, "2 1 7"), State(5), Suggest(1, 7, "2 1 7"), State(5), Suggest(1, 7, "")},
     false,
     {{"an_sug_sss_cf", "1"}, {"an_sug_sss_c", "2"}, {"an_sug_sss_r", "1|1"}, {"an_sug_sss_dr", "7|7"}}},
    {"AnEmptyConfigurationStillConfigures", "", {Suggest(1, 404, "")}, false, {{"an_sug_sss_cf", "1"}}},
};

// Serves the table and the single tests alike; only FollowsTheRules may call GetParam, as the
// TEST_F cases have no parameter.
class SuggestSwitchTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The looper gets the same fake clock as the manager, so the delay of a time-out and the
        // interval are measured on one time line.
        looper = turbo::Looper::create("velora_Main", 0, clock);
        ASSERT_TRUE(looper->start());
    }
    void TearDown() override {
        // The manager is still null if SetUp failed before a test could make it.
        if (manager) manager->stop();
        manager.reset();
    }
    // The manager keeps only a weak reference to the handler; the fixture's pointer is what keeps
    // it alive.
    void Make() { manager = std::make_shared<Manager>(handler, clock, looper); }
    // Moves time on and lets the looper run what fell due.
    void Advance(int64_t us) {
        clock->advanceUs(us);
        ASSERT_TRUE(clock->waitForPending(1));
    }
    std::map<std::string, std::string> Stat() {
        // A new statistics object for each call, so nothing from an earlier reading can remain in
        // the result.
        auto stat = std::make_shared<velora::VeloraStat>(7);
        manager->collectStat(stat);
        velora::StatMap all;
        stat->getStat(all);
        std::map<std::string, std::string> ours;
        for (const auto& [key, value] : all) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (key.rfind("an_sug_sss_", 0) == 0) ours[key] = value;
        }
        return ours;
    }

    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    std::shared_ptr<turbo::Looper> looper;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<Manager> manager;
};

TEST_P(SuggestSwitchTest, FollowsTheRules) {
    const Case& c = GetParam();
    Make();
    manager->updateConfig(c.config);
    std::vector<std::string> wantCalls;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        switch (step.kind) {
            case Step::kSuggest: {
                // An empty expected call means the suggestion must return false and the handler
                // must hear nothing.
                const bool want = *step.call != '\0';
                EXPECT_EQ(manager->suggestSwitchSourceIfNeeded(static_cast<int32_t>(step.a), step.b), want)
                    << "step " << i;
                if (want) wantCalls.emplace_back(step.call);
                break;
            }
            case Step::kAdvance:
                Advance(step.a);
                break;
            case Step::kStart:
                manager->notifyStartSwitchSameSource();
                break;
            case Step::kState:
                manager->notifySwitchSameSourceState(static_cast<int32_t>(step.a));
                break;
        }
    }
    // Comparing the full list at the end also catches a call made by a step that expected none.
    EXPECT_EQ(handler->taken(), wantCalls);
    EXPECT_EQ(manager->isSuggestionPending(), c.pendingAtEnd);
    EXPECT_EQ(Stat(), c.stat);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SuggestSwitchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST_F(SuggestSwitchTest, AnUnconfiguredManagerWritesNothing) {
    Make();
    EXPECT_TRUE(Stat().empty());
    // -1 is the default of the configuration: the slow-connection rule is off.
    EXPECT_EQ(manager->getSuggestSwitchSourceConnectTimeUs(), -1);
}

TEST_F(SuggestSwitchTest, LaterConfigurationsAddCodesAndReplaceTheRest) {
    Make();
    manager->updateConfig("errorCode=404&maxConnectTime=3000&max_count=4&interval_time=200");
    // Neither "x" nor "abc" is a number, so code 0 joins the set and the connect time falls from
    // 3000000 to 0. The two names not given here keep their earlier values.
    manager->updateConfig("errorCode=503,x&maxConnectTime=abc");
    const Manager::Config config = manager->config();
    EXPECT_EQ(config.errorCodes, (std::set<int>{0, 404, 503}));
    EXPECT_EQ(config.connectTimeUs, 0);
    EXPECT_EQ(config.maxCount, 4);
    EXPECT_EQ(config.intervalUs, 200000);
    EXPECT_EQ(manager->getSuggestSwitchSourceConnectTimeUs(), 0);
}

TEST_F(SuggestSwitchTest, AGoneHandlerStillCountsAndTimesOut) {
    Make();
    manager->updateConfig("errorCode=404&max_count=2");
    // Drops the only strong reference, so the manager can no longer reach the handler, yet the
    // suggestion must still be booked.
    handler.reset();
    EXPECT_TRUE(manager->suggestSwitchSourceIfNeeded(1, 404));
    EXPECT_TRUE(manager->isSuggestionPending());
    // Stops one microsecond before the time-out, to show that the mark is not released early.
    Advance(Manager::kSuggestionTimeoutUs - 1);
    EXPECT_TRUE(manager->isSuggestionPending());
    Advance(1);
    EXPECT_FALSE(manager->isSuggestionPending());
    EXPECT_EQ(Stat().at("an_sug_sss_tc"), "1");
}

TEST_F(SuggestSwitchTest, AfterStopNoTimeOutReleasesASuggestion) {
    Make();
    manager->updateConfig("errorCode=404&max_count=2");
    // Stopped before the suggestion, so the time-out posted by it has no looper to run on.
    manager->stop();
    EXPECT_TRUE(manager->suggestSwitchSourceIfNeeded(1, 404));
    // 12 s is twice the time-out, and the mark must still be set.
    Advance(Manager::kSuggestionTimeoutUs * 2);
    EXPECT_TRUE(manager->isSuggestionPending());
    // Only one of two allowed suggestions was made, so it is the pending mark that refuses this
    // one.
    EXPECT_FALSE(manager->suggestSwitchSourceIfNeeded(1, 404));
    manager->notifyStartSwitchSameSource();  // safe on a stopped manager
    EXPECT_EQ(Stat().count("an_sug_sss_tc"), 0u);
}

}  // namespace
}  // namespace r2
