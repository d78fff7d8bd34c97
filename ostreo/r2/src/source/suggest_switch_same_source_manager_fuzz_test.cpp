// The switch-suggestion configuration text comes from an app option: mutated
// texts must parse without harm, and the manager must act on exactly what
// the parse gave.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace r2 {
namespace {

// Plain integers are enough here, because the suggestions are made on the test's own thread.
class CountingHandler final : public SuggestSwitchSameSourceHandler {
public:
    void onSuggestSwitchSameSource(int type, int reason, const std::string&) override {
        ++calls;
        lastType = type;
        lastReason = reason;
    }
    int calls = 0;
    int lastType = 0;
    int lastReason = 0;
};

TEST(SuggestSwitchConfigFuzz, MutatedConfigurationsParseAndAreObeyed) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    auto looper = turbo::Looper::create("velora_Main", 0, clock);
    ASSERT_TRUE(looper->start());
    // The seeds cover the limits of int, empty values, stray separators, repeated names and an
    // unknown name.
    const std::vector<std::string> seeds = {
        "errorCode=404,503&max_count=3&interval_time=10000",
        "maxConnectTime=3000",
        "errorCode=-1,2147483647,-2147483648&maxConnectTime=2147483647&max_count=2147483647&interval_time=-5",
        "errorCode=&max_count=&interval_time=&maxConnectTime=",
        "&&==&errorCode==404&=max_count&max_count=1=2",
        "errorCode=404&errorCode=500&unknown=7",
        "",
    };
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& text) {
        SuggestSwitchSameSourceManager::Config parsed;
        // A direct parse into a default configuration is the reference that the manager's own
        // configuration is compared with below.
        SuggestSwitchSameSourceManager::applyConfig(text, parsed);
        // Without the name, the default; with it, a whole number of ms.
        if (text.find("maxConnectTime") == std::string::npos) {
            EXPECT_EQ(parsed.connectTimeUs, -1) << text;
        }
        // Division truncates toward zero, so -1 % 1000 is -1. A parsed value is a multiple of 1000
        // and leaves 0, so it can never be mistaken for the default.
        EXPECT_EQ(parsed.connectTimeUs % 1000, parsed.connectTimeUs == -1 ? -1 : 0) << text;
        // Only absence is tested: the name may appear in a mutated text without being a proper
        // pair.
        if (text.find("interval_time") == std::string::npos) {
            EXPECT_EQ(parsed.intervalUs, -1) << text;
        }
        if (text.find("max_count") == std::string::npos) {
            EXPECT_EQ(parsed.maxCount, 1) << text;
        }
        if (text.find("errorCode") == std::string::npos) {
            EXPECT_TRUE(parsed.errorCodes.empty()) << text;
        }

        auto handler = std::make_shared<CountingHandler>();
        // A new manager for each input starts with zero counters and no pending mark, while clock
        // and looper are shared.
        SuggestSwitchSameSourceManager manager(handler, clock, looper);
        manager.updateConfig(text);
        const auto config = manager.config();
        EXPECT_EQ(config.errorCodes, parsed.errorCodes) << text;
        EXPECT_EQ(config.connectTimeUs, parsed.connectTimeUs) << text;
        EXPECT_EQ(config.maxCount, parsed.maxCount) << text;
        EXPECT_EQ(config.intervalUs, parsed.intervalUs) << text;

        // The first suggestion follows the parsed rules and nothing else.
        const bool mayAny = config.maxCount >= 1;
        if (!config.errorCodes.empty()) {
            // The set is ordered, so this is the smallest listed code. With no earlier suggestion
            // the interval cannot refuse it.
            const int code = *config.errorCodes.begin();
            EXPECT_EQ(manager.suggestSwitchSourceIfNeeded(1, code), mayAny) << text;
            if (mayAny) {
                EXPECT_EQ(handler->lastType, code >= 400 && code < 600 ? 1 : 2) << text;
                // State 6 ends the switch; without it the pending mark would refuse the
                // slow-connection report below.
                manager.notifySwitchSameSourceState(6);
            }
        } else {
            EXPECT_FALSE(manager.suggestSwitchSourceIfNeeded(1, 404)) << text;
        }
        const int before = handler->calls;
        // The handler's calls equal the suggestions made so far, so a maximum of 1 already used by
        // the error code allows none here.
        const bool slowAllowed = mayAny && config.connectTimeUs >= 1 && handler->calls < config.maxCount;
        // Uses the exact threshold, which is inclusive. When the rule is off, 1 is just a detail
        // that must be refused.
        const int64_t slow = config.connectTimeUs >= 1 ? config.connectTimeUs : 1;
        // A held-back interval can only refuse; it never makes one.
        const bool made = manager.suggestSwitchSourceIfNeeded(2, slow);
        if (!slowAllowed) {
            EXPECT_FALSE(made) << text;
        }
        if (made) {
            EXPECT_EQ(handler->lastReason, 2) << text;
        }
        EXPECT_EQ(handler->calls, before + (made ? 1 : 0)) << text;
        // One below the threshold is refused whatever the pending mark says; with the rule off, 0
        // is refused as well.
        EXPECT_FALSE(manager.suggestSwitchSourceIfNeeded(2, slow - 1)) << text;

        auto stat = std::make_shared<velora::VeloraStat>(7);
        manager.collectStat(stat);
        EXPECT_EQ(stat->get("an_sug_sss_cf"), "1") << text;
        // Before the first suggestion collectStat does not write the count, so the key reads as
        // empty rather than "0".
        EXPECT_EQ(stat->get("an_sug_sss_c"), handler->calls > 0 ? std::to_string(handler->calls) : "") << text;
        manager.stop();
    });
}

}  // namespace
}  // namespace r2
