// The adaptive downgrade on a hand-driven clock with a recording handler:
// variant parsing and filtering, configuration text, the decision table of
// the check, switch results, and fuzzed variant and configuration texts.

#include "ostreo/r2/src/source/stream_auto_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

// Records each request before it answers, so a test sees a refused switch as well as an accepted
// one. The public fields may be changed between checks to steer the next check.
class RecordingHandler final : public StreamAutoAdapter::AdaptiveStreamHandler {
public:
    bool switchStream(int kind, int steps, StreamAutoAdapter::StreamInfo target) override {
        requests.push_back({kind, steps, target.id});
        return accept;
    }
    std::string getAdaptiveVideoCodecName() override { return "h264"; }
    std::string getAdaptiveSourceUri() override { return uri; }
    int64_t getAdaptiveRecentSpeed(int64_t) override { return speed; }

    struct Request {
        int kind;
        int steps;
        std::string id;
    };
    std::vector<Request> requests;
    bool accept = true;
    int64_t speed = 100000;
    // Equals the url of the first variant below, which makes the 2,000,000 variant the playing one
    // unless a test sets another URI before init().
    std::string uri = "http://h/high.flv";
};

// Seven elements, of which three survive for codec h264: the hevc one, the one with expire_time 1,
// the one with an empty url and the bare number 7 drop out. Rates fall from high to low here, so
// the ascending order expected later proves the sorting.
const char* kThreeVariants =
    R"([{"url":"http://h/high.flv","bit_rate":2000000,"codec":"h264","expire_time":9000000000},
        {"id":"mid","url":"http://h/mid.flv","bit_rate":1000000,"codec":"h264","expire_time":9000000000},
        {"url":"http://h/low.flv","bit_rate":500000,"codec":"h264","expire_time":9000000000},
        {"url":"http://h/hevc.flv","bit_rate":300000,"codec":"hevc","expire_time":9000000000},
        {"url":"http://h/old.flv","bit_rate":300000,"codec":"h264","expire_time":1},
        {"url":"","bit_rate":300000,"codec":"h264","expire_time":9000000000}, 7])";

// The adapter receives only a weak reference to the handler, so the fixture has to own it. The
// adapter is declared last and is therefore destroyed first, while clock, handler and settings
// still exist.
struct AdapterFixture {
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>(10000000);
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::unique_ptr<StreamAutoAdapter> adapter;

    // Both options must be in the settings before initWithSetting() runs. Fields of the handler
    // that matter at start, such as uri, have to be set before this call.
    bool init(const std::string& config = "") {
        settings->set("rw.instance.adaptive_stream_info", kThreeVariants);
        settings->set("rw.instance.adaptive_stream_config", config);
        adapter = std::make_unique<StreamAutoAdapter>(handler, clock);
        return adapter->initWithSetting(settings);
    }
    // One finished stall of `us`.
    void stall(int64_t us) {
        adapter->notifyBufferStart(4, false);
        // Moving the clock between the two notices is what gives the stall its length.
        clock->advanceUs(us);
        adapter->notifyBufferEnd(5, false);
    }
};

TEST(StreamAutoAdapterTest, VariantsAreFilteredSortedAndNamed) {
    AdapterFixture f;
    ASSERT_TRUE(f.init());
    ASSERT_EQ(f.adapter->streams().size(), 3u);
    // This variant has no id in the JSON, so its url serves as the id; "mid" keeps its own.
    EXPECT_EQ(f.adapter->streams()[0].id, "http://h/low.flv");
    EXPECT_EQ(f.adapter->streams()[1].id, "mid");
    EXPECT_EQ(f.adapter->streams()[2].bitrate, 2000000);
    EXPECT_EQ(f.adapter->currentStreamIndex(), 2);
    // The playing URI must be among them.
    AdapterFixture other;
    other.handler->uri = "http://h/else.flv";
    EXPECT_FALSE(other.init());
}

TEST(StreamAutoAdapterTest, ConfigurationText) {
    AdapterFixture f;
    // A count of 0 is not taken over and the default 4 stays. The range is given in seconds, so 30
    // becomes 30,000,000 us. The part without "=" does not make init fail.
    ASSERT_TRUE(f.init("buffer_count=0&time_range=30&junk"));
    EXPECT_EQ(f.adapter->bufferCountThreshold(), 4);
    EXPECT_EQ(f.adapter->timeRangeUs(), 30000000);
}

TEST(StreamAutoAdapterTest, CheckWaitsForEnoughStallsThenDowngradesByTheMeasuredSpeed) {
    AdapterFixture f;
    ASSERT_TRUE(f.init());
    f.stall(1000000);
    f.stall(1000000);
    // Stall in progress for 1 s: count 3, time 3 s, both below the thresholds.
    f.adapter->notifyBufferStart(4, false);
    f.clock->advanceUs(1000000);
    f.adapter->handleStreamDowngradeIfNeed();
    EXPECT_TRUE(f.handler->requests.empty());
    // The new check is due after 1 s, just what the running stall still lacks to reach the 4 s
    // time threshold.
    EXPECT_EQ(f.adapter->lastRepostDelayUs(), 1000000);
    // Now 1 + 1 + 2 = 4 s of stalling; the count is still 3, so the time threshold alone triggers
    // the request.
    f.clock->advanceUs(1000000);
    f.adapter->handleStreamDowngradeIfNeed();
    // 100,000 bytes/s is 800,000 bit/s: only the 500,000 variant fits, two steps down.
    ASSERT_EQ(f.handler->requests.size(), 1u);
    EXPECT_EQ(f.handler->requests[0].kind, 1);
    EXPECT_EQ(f.handler->requests[0].steps, 2);
    EXPECT_EQ(f.handler->requests[0].id, "http://h/low.flv");
    EXPECT_TRUE(f.adapter->isSwitching());
    // The stall's end with a reason completes the switch.
    f.adapter->notifyBufferEnd(5, false);
    EXPECT_EQ(f.adapter->currentStreamIndex(), 0);
    // The switch is already complete, so collectStat() finds nothing pending to fail and the
    // success stands.
    const auto stats = f.adapter->collectStat();
    EXPECT_EQ(stats.successes, 1);
    EXPECT_EQ(stats.requests, 1);
    EXPECT_EQ(stats.stepTotal, 2);
}

TEST(StreamAutoAdapterTest, TooSlowWaitsAndPendingSwitchCountsAsFailure) {
    AdapterFixture f;
    ASSERT_TRUE(f.init());
    // Gives 31,249 bytes/s or 249,992 bit/s, just under half the lowest variant's 500,000.
    f.handler->speed = 500000 / 16 - 1;
    f.adapter->notifyBufferStart(4, false);
    // One stall of 5 s passes the 4 s time threshold although the count is only 1, so the speed
    // alone holds the switch back.
    f.clock->advanceUs(5000000);
    f.adapter->handleStreamDowngradeIfNeed();
    EXPECT_TRUE(f.handler->requests.empty());
    EXPECT_EQ(f.adapter->lastRepostDelayUs(), 2000000);
    // Fast enough for the middle variant only.
    f.handler->speed = 150000;
    // 150,000 bytes/s is 1,200,000 bit/s: above the middle variant's 1,000,000 and below the
    // playing 2,000,000.
    f.adapter->handleStreamDowngradeIfNeed();
    ASSERT_EQ(f.handler->requests.size(), 1u);
    EXPECT_EQ(f.handler->requests[0].id, "mid");
    // The stall never ended, so the switch is still pending here and collectStat() closes it as
    // failed. The current index therefore stays at 2.
    const auto stats = f.adapter->collectStat();
    EXPECT_EQ(stats.failures, 1);
    EXPECT_FALSE(f.adapter->isSwitching());
    EXPECT_EQ(f.adapter->currentStreamIndex(), 2);
}

TEST(StreamAutoAdapterTest, RefusedSwitchChangesNoCounter) {
    AdapterFixture f;
    ASSERT_TRUE(f.init());
    f.handler->accept = false;
    f.adapter->notifyBufferStart(4, false);
    f.clock->advanceUs(5000000);
    f.adapter->handleStreamDowngradeIfNeed();
    // The handler was asked once, but its refusal leaves the adapter neither switching nor
    // counting a request.
    EXPECT_EQ(f.handler->requests.size(), 1u);
    EXPECT_FALSE(f.adapter->isSwitching());
    EXPECT_EQ(f.adapter->collectStat().requests, 0);
}

TEST(StreamAutoAdapterTest, FuzzedVariantAndConfigurationTexts) {
    const std::vector<std::string> seeds = {kThreeVariants, "[]", "{}", "buffer_count=3&buffer_time=9",
                                            R"([{"url":"u","bit_rate":1e30,"codec":"h264","expire_time":-5}])"};
    // Every text goes to both parsers, so JSON also reaches the configuration parser and the other
    // way round. A new adapter for each input keeps one text's variants and settings from
    // affecting the next.
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& text) {
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        auto handler = std::make_shared<RecordingHandler>();
        StreamAutoAdapter adapter(handler, clock);
        const bool parsed = adapter.parseStreamInfo(text, "h264");
        adapter.parseStreamConfig(text);
        EXPECT_EQ(parsed, !adapter.streams().empty());
        // Starting at 1 keeps the loop correct for an empty list, where size() - 1 would wrap
        // around.
        for (size_t i = 1; i < adapter.streams().size(); ++i) {
            EXPECT_LE(adapter.streams()[i - 1].bitrate, adapter.streams()[i].bitrate);
        }
        EXPECT_GE(adapter.timeRangeUs(), 1);
    });
}

}  // namespace
}  // namespace velora
