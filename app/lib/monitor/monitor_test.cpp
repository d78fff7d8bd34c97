// The monitor's entry and centres: routing by exact class, the after-event,
// observer failures, the record cache and the frame budget.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lib/monitor/high_available_channel.h"
#include "app/lib/monitor/log.h"
#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/monitor/performance.h"
#include "app/lib/monitor/recorders.h"
#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/messenger.h"

namespace monitortest {
namespace {

using namespace app::high_available;

std::string nameOf(const BaseEvent& event) {
    if (typeid(event) == typeid(AfterEvent)) {
        return "after(" + nameOf(*static_cast<const AfterEvent&>(event).event) + ")";
    }
    if (typeid(event) == typeid(RenderEvent)) return "render";
    if (typeid(event) == typeid(AppStatusEvent)) return "status";
    if (typeid(event) == typeid(ExceptionEvent)) return "error:" + static_cast<const ExceptionEvent&>(event).error;
    return "other";
}

class Probe final : public TimingObserver {
public:
    Probe(std::string name, std::vector<std::string>& log) : _name(std::move(name)), _log(log) {}
    void onReceivedEvent(const BaseEvent& event) override {
        _log.push_back(_name + " " + nameOf(event));
        if (throws && typeid(event) == typeid(RenderEvent)) throw std::runtime_error("boom");
        if (throwsOnError && typeid(event) == typeid(ExceptionEvent)) throw std::runtime_error("again");
    }
    bool throws = false;
    bool throwsOnError = false;

private:
    std::string _name;
    std::vector<std::string>& _log;
};

class BaseEventProbe final : public BaseEvent {};

struct Fixture : ::testing::Test {
    std::shared_ptr<FakeMonitorClock> clock = std::make_shared<FakeMonitorClock>();
    Performance monitor{clock};
    std::vector<std::string> log;
};

TEST_F(Fixture, EventsReachTheirExactClassInOrderThenTheirAfterEvent) {
    Probe a("a", log), b("b", log), after("z", log);
    monitor.eventCenter().subscribe(&a, typesOf<RenderEvent, RenderEvent>());
    monitor.eventCenter().subscribe(&b, typesOf<RenderEvent, BaseEvent>());
    monitor.eventCenter().subscribe(&a, typesOf<RenderEvent>());
    monitor.eventCenter().subscribe(&after, typesOf<AfterEvent>());
    monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
    monitor.pushEvent(BaseEventProbe());
    monitor.pushEvent(AfterEvent(BaseEventProbe()));
    EXPECT_EQ(
        log, (std::vector<std::string>{"a render", "b render", "z after(render)", "z after(other)", "z after(other)"}));
}

TEST_F(Fixture, DisabledDispatchesNothing) {
    Probe after("z", log);
    monitor.eventCenter().subscribe(&after, typesOf<AfterEvent>());
    monitor.init(PerformanceConfig{false, 1000});
    monitor.pushEvent(AppStatusEvent(AppStatusEventType::appear));
    EXPECT_TRUE(log.empty());
}

TEST_F(Fixture, AnObserversFailureBecomesAnExceptionEventInItsPlace) {
    Probe a("a", log), b("b", log), after("z", log);
    a.throws = true;
    monitor.eventCenter().subscribe(&a, typesOf<RenderEvent, ExceptionEvent>());
    monitor.eventCenter().subscribe(&b, typesOf<RenderEvent, ExceptionEvent>());
    monitor.eventCenter().subscribe(&after, typesOf<AfterEvent>());
    monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
    EXPECT_EQ(log, (std::vector<std::string>{"a render", "a error:boom", "b error:boom", "z after(error:boom)"}));
}

TEST_F(Fixture, AFailureWhileAFailureIsDeliveredIsLoggedNotRepeated) {
    std::vector<std::string> lines;
    auto previous = setMonitorLogSink([&lines](const std::string& line) { lines.push_back(line); });
    Probe a("a", log);
    a.throws = true;
    a.throwsOnError = true;
    monitor.eventCenter().subscribe(&a, typesOf<RenderEvent, ExceptionEvent>());
    monitor.pushEvent(RenderEvent(RenderEventType::beginFrame));
    setMonitorLogSink(previous);
    EXPECT_EQ(log, (std::vector<std::string>{"a render", "a error:boom"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("again"), std::string::npos);
}

TEST_F(Fixture, TheCacheKeepsTheNewestThousandOfEachType) {
    auto first = std::make_shared<JankData>(1, 1);
    monitor.dataCenter().push(first);
    monitor.dataCenter().push(std::make_shared<ScrollData>(1, 1));
    for (int i = 0; i < 999; ++i) monitor.dataCenter().push(std::make_shared<JankData>(2, 2));
    const auto* janks = monitor.dataCenter().cached(typeid(JankData));
    ASSERT_EQ(janks->size(), 1000u);
    EXPECT_EQ(janks->front(), first);
    monitor.dataCenter().push(std::make_shared<JankData>(3, 3));
    EXPECT_EQ(janks->size(), 1000u);
    EXPECT_NE(janks->front(), first);
    EXPECT_EQ(monitor.dataCenter().cached(typeid(ScrollData))->size(), 1u);
}

TEST_F(Fixture, RecordsGoToProcessorsOrUploadersByKind) {
    Collector data(monitor, {}, typesOf<JankData>());
    Collector uploads(monitor, typesOf<JankUploadData>(), typesOf<JankUploadData>());
    monitor.dataCenter().push(std::make_shared<JankData>(1, 5));
    monitor.dataCenter().push(std::make_shared<JankUploadData>(1, 30.0, std::nullopt, std::nullopt));
    EXPECT_EQ(data.records.size(), 1u);
    EXPECT_EQ(uploads.records.size(), 1u);  // as uploader only
}

class FakePlatform final : public HighAvailablePlatform {
public:
    void getRefreshRate(std::function<void(const RefreshRateAnswer&)> done) override { pending = std::move(done); }
    std::function<void(const RefreshRateAnswer&)> pending;
};

TEST(FrameBudget, FromTheRefreshRate) {
    struct Case {
        RefreshRateAnswer answer;
        int64_t budget;
        bool failure;
    };
    const Case cases[] = {
        {60.0, 16666, false},
        {120.0, 8333, false},
        {std::optional<double>(), 16666, true},
        {std::unexpected(std::string("no handler")), 16666, true},
        {0.0, 16666, true},
        {1e-300, 16666, true},
    };
    for (const Case& c : cases) {
        auto platform = std::make_shared<FakePlatform>();
        Performance monitor(std::make_shared<FakeMonitorClock>(), platform);
        std::vector<std::string> log;
        Probe errors("e", log);
        monitor.eventCenter().subscribe(&errors, typesOf<ExceptionEvent>());
        monitor.initParams();
        EXPECT_EQ(monitor.frameBudget(), 16666);
        ASSERT_TRUE(platform->pending);
        platform->pending(c.answer);
        EXPECT_EQ(monitor.frameBudget(), c.budget);
        EXPECT_EQ(log.size(), c.failure ? 1u : 0u);
    }
}

TEST(FrameBudget, OverTheChannel) {
    struct Case {
        std::function<void(embedding::MethodResult&)> answer;
        int64_t budget;
    };
    const Case cases[] = {
        {[](embedding::MethodResult& r) { r.success(embedding::Value(120.0)); }, 8333},
        {[](embedding::MethodResult& r) { r.success(); }, 16666},
        {[](embedding::MethodResult& r) { r.success(embedding::Value("fast")); }, 16666},
        {[](embedding::MethodResult& r) { r.error("no_screen", "none"); }, 16666},
        {[](embedding::MethodResult& r) { r.notImplemented(); }, 16666},
    };
    for (const Case& c : cases) {
        auto main = std::make_shared<embedding::ManualMainThread>();
        embedding::Messenger messenger(main);
        messenger.setCallHandler(std::string(embedding::kHighAvailableChannel),
                                 [&c](const embedding::MethodCall& call, embedding::MethodResult result) {
                                     EXPECT_EQ(call.method, "getRefreshRate");
                                     c.answer(result);
                                 });
        Performance monitor(std::make_shared<FakeMonitorClock>(), methodChannelHighAvailable(messenger));
        monitor.initParams();
        main->runPending();
        EXPECT_EQ(monitor.frameBudget(), c.budget);
    }
}

TEST(Guard, NothingThrownAtAnEntryPointGetsOut) {
    Performance monitor(std::make_shared<FakeMonitorClock>());
    std::vector<std::string> lines;
    auto previous = setMonitorLogSink([&lines](const std::string& line) { lines.push_back(line); });
    monitor.guarded("test", [] { throw 7; });
    setMonitorLogSink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("test"), std::string::npos);
}

TEST(Records, UploadRecordsGetAFreshDefaultPage) {
    JankUploadData a(1234, 1.0, std::nullopt, std::nullopt), b(1234, 1.0, std::nullopt, std::nullopt);
    EXPECT_EQ(a.pageInfo->pageId, "1234");
    EXPECT_EQ(a.pageInfo->pageName, "default");
    EXPECT_NE(a.pageInfo, b.pageInfo);
    EXPECT_EQ(PageTimeStampPointUploadData(1, 1700000000123).toString(), "1700000000123");
}

TEST(Records, FrameBucket) {
    FrameBucket bucket;
    EXPECT_EQ(bucket.toString(), "[0,0,0,0,0,0,0,0,0,0,0,0]");
    EXPECT_TRUE(bucket.isEmpty());
    EXPECT_FALSE(bucket.at(12));
    EXPECT_FALSE(bucket.at(-1));
    bucket.set(12, 4);
    EXPECT_TRUE(bucket.isEmpty());
    bucket.set(5, 3);
    EXPECT_FALSE(bucket.isEmpty());
    EXPECT_EQ(bucket.toString(), "[0,0,0,0,0,3,0,0,0,0,0,0]");
}

}  // namespace
}  // namespace monitortest
