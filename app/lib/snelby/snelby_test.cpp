// The statistics uploader: report keys and value texts per record kind, the
// error window, the waiting list, the settings, and one trip through the
// native plug-in to the kit's log file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/lib/monitor/app_events.h"
#include "app/lib/monitor/log.h"
#include "app/lib/monitor/recorders.h"
#include "app/lib/monitor/monitor_testkit.h"
#include "app/lib/snelby/dorx_type.h"
#include "app/lib/snelby/snelby.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/snelby/dorx.h"
#include "plugins/snelby/snelby_plugin.h"
#include "tests/support/peer_process.h"

namespace snelbyapptest {
namespace {

using namespace app::high_available;
using namespace app::snelby;
using monitortest::FakeMonitorClock;

struct FakeChannel final : StatisticsChannel {
    embedding::ValueMap initArguments;
    std::function<void(bool)> pendingInit;
    std::vector<std::pair<std::string, TextMap>> reports;
    void init(embedding::ValueMap arguments, std::function<void(bool)> done) override {
        initArguments = std::move(arguments);
        pendingInit = std::move(done);
    }
    void dorxReport(const std::string& logType, const TextMap& data) override { reports.emplace_back(logType, data); }
};

std::optional<std::string> valueOf(const TextMap& data, const std::string& key) {
    for (const auto& [k, v] : data) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::vector<std::string> keysOf(const TextMap& data) {
    std::vector<std::string> keys;
    for (const auto& entry : data) keys.push_back(entry.first);
    return keys;
}

const std::vector<std::string> kCommon{"k_crver", "crver", "wk_engine_ver", "log_src",  "sdk_ver",
                                       "w_bid",   "w_url", "w_rel",         "wl_pgcnt", "w_frmid"};

struct Uploader : ::testing::Test {
    std::shared_ptr<FakeMonitorClock> clock = std::make_shared<FakeMonitorClock>();
    Performance monitor{clock};
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::unique_ptr<Snelby> snelby;
    void start(SnelbySettings settings = {}) {
        snelby = std::make_unique<Snelby>(monitor, channel, settings);
        if (channel->pendingInit) channel->pendingInit(true);
    }
    void push(std::shared_ptr<BaseData> record) { monitor.dataCenter().push(std::move(record)); }
    std::shared_ptr<RequestUploadData> request(const std::string& uri, int status,
                                               std::optional<std::string> message = {}) {
        return std::make_shared<RequestUploadData>(monitor.nowMs(), uri, "GET", message, status, 12, Headers{});
    }
    std::shared_ptr<ExceptionUploadData> error(const std::string& message, std::optional<std::string> type,
                                               const std::string& stack = "s") {
        return std::make_shared<ExceptionUploadData>(monitor.nowMs(), message, stack, type);
    }
};

TEST_F(Uploader, InitArgumentsInOrderAndOwnKeysThenTheCommonOnes) {
    start();
    EXPECT_EQ(*channel->initArguments.at("appId").asString(), SnelbySettings::kDefaultAppKey);
    EXPECT_EQ(*channel->initArguments.at("appSecret").asString(), SnelbySettings::kDefaultAppSecret);
    EXPECT_EQ(*channel->initArguments.at("isZonder").asBool(), false);
    push(std::make_shared<JankUploadData>(monitor.nowMs(), 22.5, ScrollOffsets{{"1", 0.0}},
                                          ScrollOffsets{{"1", 12.5}, {"2", 3.0}}));
    ASSERT_EQ(channel->reports.size(), 1u);
    const auto& [type, data] = channel->reports[0];
    EXPECT_EQ(type, "fpsblock");
    std::vector<std::string> keys{"wl_fps", "wk_start_offset", "wk_end_offset"};
    keys.insert(keys.end(), kCommon.begin(), kCommon.end());
    EXPECT_EQ(keysOf(data), keys);
    EXPECT_EQ(valueOf(data, "wl_fps"), "22.5");
    EXPECT_EQ(valueOf(data, "wk_start_offset"), "{1: 0.0}");
    EXPECT_EQ(valueOf(data, "wk_end_offset"), "{1: 12.5, 2: 3.0}");
    EXPECT_EQ(valueOf(data, "k_crver"), "3.7.3.0+hotfix.6");
    EXPECT_EQ(valueOf(data, "w_bid"), "w9cfe3ja-zr6tku5x");
    EXPECT_EQ(valueOf(data, "w_url"), "default");
    EXPECT_EQ(valueOf(data, "wl_pgcnt"), "0");
}

TEST_F(Uploader, ReportsPerRecordKind) {
    start();
    push(request("http://u:p@127.0.0.1:80/v2/file/get?drive_id=1&x-sig=SECRET#f", 404, "status 404: Not Found"));
    push(request("https://127.0.0.1:8443/img/Cover.PNG?token=SECRET", 404));
    push(request("https://127.0.0.1/img/ok.png", 200));
    push(request("http://127.0.0.1:9/api", -1));
    auto custom = std::make_shared<CustomUploadData>(monitor.nowMs());
    custom->msg = "video_play_error";
    custom->category = 100;
    custom->c1 = "cannot play";
    push(custom);
    ASSERT_EQ(channel->reports.size(), 4u);
    const TextMap& api = channel->reports[0].second;
    EXPECT_EQ(channel->reports[0].first, "api");
    EXPECT_EQ(valueOf(api, "w_res"), "http://127.0.0.1/v2/file/get");
    EXPECT_EQ(valueOf(api, "w_rc"), "404");
    EXPECT_EQ(valueOf(api, "w_rt"), "12");
    EXPECT_EQ(valueOf(api, "w_msg"), "status 404: Not Found");
    EXPECT_EQ(valueOf(api, "w_param"), "drive_id&x-sig");
    const TextMap& resource = channel->reports[1].second;
    EXPECT_EQ(channel->reports[1].first, "resource");
    EXPECT_EQ(valueOf(resource, "w_type"), "2");
    EXPECT_EQ(valueOf(resource, "w_res"), "https://127.0.0.1:8443/img/Cover.PNG");
    EXPECT_EQ(valueOf(resource, "w_param"), "token");
    EXPECT_EQ(valueOf(channel->reports[2].second, "w_rc"), "Error");
    EXPECT_FALSE(valueOf(channel->reports[2].second, "w_msg"));
    const TextMap& index = channel->reports[3].second;
    EXPECT_EQ(channel->reports[3].first, "index");
    EXPECT_EQ(valueOf(index, "category"), "100");
    EXPECT_EQ(valueOf(index, "w_succ"), "0");
    EXPECT_EQ(valueOf(index, "c1"), "cannot play");
    for (const char* absent : {"wl_avgv1", "c2", "c5", "w_bl1"}) EXPECT_FALSE(valueOf(index, absent)) << absent;
    for (const auto& [type, data] : channel->reports) {
        for (const auto& [key, value] : data) EXPECT_EQ(value.find("SECRET"), std::string::npos) << key;
    }
}

TEST_F(Uploader, TheErrorWindow) {
    start();
    struct Case {
        int64_t gapMs;
        size_t reports;
    };
    for (const Case c : {Case{4999, 1}, Case{5000, 2}}) {
        channel->reports.clear();
        clock->advanceMs(10000);
        push(error("Bad state: boom", kAppErrorType, "one"));
        clock->advanceMs(c.gapMs);
        push(error("Bad state: boom", kAppErrorType, "two"));
        EXPECT_EQ(channel->reports.size(), c.reports) << c.gapMs;
    }
    channel->reports.clear();
    push(error("e", kFrameworkExceptionType));
    push(error("w", kErrorWidgetType));
    push(error("n", std::nullopt));
    ASSERT_EQ(channel->reports.size(), 3u);
    EXPECT_EQ(valueOf(channel->reports[0].second, "w_type"), "1");
    EXPECT_EQ(valueOf(channel->reports[0].second, "w_msg"), "Exception|e");
    EXPECT_EQ(valueOf(channel->reports[1].second, "w_msg"), "ErrorWidget|w");
    EXPECT_EQ(valueOf(channel->reports[2].second, "w_type"), "2");
    EXPECT_EQ(valueOf(channel->reports[2].second, "w_msg"), "Error|n");
}

TEST_F(Uploader, OldErrorKeysAreLetGo) {
    start();
    for (int i = 0; i < 100; ++i) {
        push(error("distinct " + std::to_string(i), kAppErrorType));
        clock->advanceMs(1000);
    }
    EXPECT_EQ(channel->reports.size(), 100u);
    EXPECT_LE(snelby->errorKeys(), 6u);
}

TEST_F(Uploader, TheAverageFrameRate) {
    start();
    push(std::make_shared<ScrollUploadData>(monitor.nowMs(), 5, 120));
    EXPECT_TRUE(channel->reports.empty());
    push(std::make_shared<FrameFpsUploadData>(monitor.nowMs(), 30.0, true));
    push(std::make_shared<FrameFpsUploadData>(monitor.nowMs(), std::nullopt, false));
    push(std::make_shared<FrameFpsUploadData>(monitor.nowMs(), std::numeric_limits<double>::infinity(), false));
    push(std::make_shared<FrameFpsUploadData>(monitor.nowMs(), 45.0, true));
    push(std::make_shared<ScrollUploadData>(monitor.nowMs(), 5, 120));
    push(std::make_shared<ScrollUploadData>(monitor.nowMs(), 5, 120));
    ASSERT_EQ(channel->reports.size(), 1u);
    EXPECT_EQ(channel->reports[0].first, "fpsavg");
    EXPECT_EQ(valueOf(channel->reports[0].second, "wl_fps"), "37.5");
    EXPECT_EQ(valueOf(channel->reports[0].second, "wk_scolling"), "1");
    EXPECT_EQ(valueOf(channel->reports[0].second, "c1"), "120");
}

TEST_F(Uploader, ValueTexts) {
    EXPECT_EQ(reportText(std::string(6000, 'x')).size(), 5120u);
    EXPECT_EQ(reportText(10.0), "10.0");
    EXPECT_EQ(reportText(0.1), "0.1");
    EXPECT_EQ(reportText(int64_t{-3}), "-3");
    EXPECT_EQ(reportText(true), "true");
    std::string wide;
    for (int i = 0; i < 6000; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(reportText(wide).size(), 5120u * 2);
}

TEST_F(Uploader, RecordsBeforeInitGoOutInOrderAfterIt) {
    snelby = std::make_unique<Snelby>(monitor, channel, SnelbySettings{});
    push(error("first", kAppErrorType));
    push(request("http://127.0.0.1/a", 200));
    EXPECT_TRUE(channel->reports.empty());
    EXPECT_EQ(snelby->waiting(), 2u);
    channel->pendingInit(true);
    ASSERT_EQ(channel->reports.size(), 2u);
    EXPECT_EQ(channel->reports[0].first, "error");
    EXPECT_EQ(channel->reports[1].first, "api");
    EXPECT_EQ(valueOf(channel->reports[1].second, "k_crver"), "3.7.3.0+hotfix.6");
}

TEST_F(Uploader, WithoutAKeyOrAStartTheWaitingListIsCapped) {
    std::vector<std::string> lines;
    auto previous = setMonitorLogSink([&lines](const std::string& line) { lines.push_back(line); });
    SnelbySettings none;
    none.appKey = "";
    snelby = std::make_unique<Snelby>(monitor, channel, none);
    EXPECT_FALSE(channel->pendingInit);
    for (int i = 0; i < 1500; ++i) push(request("http://127.0.0.1/a", 200));
    EXPECT_EQ(snelby->waiting(), Snelby::kMaxWaitingRecords);
    auto failing = std::make_shared<FakeChannel>();
    Snelby refused(monitor, failing, SnelbySettings{});
    failing->pendingInit(false);
    EXPECT_FALSE(refused.inited());
    setMonitorLogSink(previous);
    EXPECT_FALSE(lines.empty());
}

// The screens' two calls, through the recorders to their reports.
TEST_F(Uploader, TheScreensCallsBecomeReports) {
    start();
    CustomRecorder custom(monitor);
    ExceptionRecorder errors(monitor);
    reportVideoPlayError(monitor, "The video cannot be played");
    reportAppError(monitor, "Bad state: boom", "#0 main");
    ASSERT_EQ(channel->reports.size(), 2u);
    EXPECT_EQ(channel->reports[0].first, "index");
    EXPECT_EQ(valueOf(channel->reports[0].second, "msg"), "video_play_error");
    EXPECT_EQ(valueOf(channel->reports[0].second, "category"), "100");
    EXPECT_EQ(valueOf(channel->reports[0].second, "c1"), "The video cannot be played");
    EXPECT_EQ(channel->reports[1].first, "error");
    EXPECT_EQ(valueOf(channel->reports[1].second, "w_type"), "2");
    EXPECT_EQ(valueOf(channel->reports[1].second, "w_msg"), "Error|Bad state: boom");
    EXPECT_EQ(valueOf(channel->reports[1].second, "stack"), "#0 main");
}

TEST(Settings, KeysAndTypes) {
    std::vector<std::string> lines;
    auto previous = setMonitorLogSink([&lines](const std::string& line) { lines.push_back(line); });
    const auto defaults = SnelbySettings::fromValues({});
    EXPECT_EQ(defaults.appKey, SnelbySettings::kDefaultAppKey);
    const auto set =
        SnelbySettings::fromValues({{"appKey", embedding::Value("k")}, {"appSecret", embedding::Value(int64_t{5})}});
    setMonitorLogSink(previous);
    EXPECT_EQ(set.appKey, "k");
    EXPECT_EQ(set.appSecret, SnelbySettings::kDefaultAppSecret);
    EXPECT_EQ(lines.size(), 1u);
}

TEST(DorxType, ResourceJudgerAndUrls) {
    struct Case {
        const char* uri;
        int judged;
    };
    for (const Case c :
         {Case{"http://h/a.PNG", 2}, Case{"http://h/a.jpeg;v=1", 2}, Case{".png", -2}, Case{"http://h/.png", 2},
          Case{"http://h/a", -2}, Case{"http://h/", -2}, Case{"http://h/a.svg?x=1", 2}, Case{"http://h/a.mp4", -2}}) {
        EXPECT_EQ(dorxDefaultResourceJudger(c.uri, {}), c.judged) << c.uri;
    }
    EXPECT_EQ(urlWithoutQuery("https://h:443/p?q"), "https://h/p");
    EXPECT_EQ(urlWithoutQuery("http://[::1]:8080/p"), "http://[::1]:8080/p");
    EXPECT_EQ(queryParameterNames("http://h/p?a=1&&b&c=x=y"), "a&b&c");
}

// One report through the messenger and the native plug-in into the kit's
// log file.
TEST(ThroughThePlugin, AReportReachesTheKitsLogFile) {
    sylvane::sdk::peertest::TempDir dir;
    dorx::DorxCore::setEnvironment({dir.File("config"), dir.File("data")});
    std::filesystem::create_directories(dir.File("config/dorx"));
    auto main = std::make_shared<embedding::ManualMainThread>();
    embedding::PluginRegistry registry{main};
    snelby::SnelbyPlugin::registerWithRegistrar(registry.registrarFor("SnelbyPlugin"));
    Performance monitor(std::make_shared<FakeMonitorClock>());
    Snelby uploader(monitor, messengerChannel(registry.messenger()), SnelbySettings{});
    main->runPending();
    ASSERT_TRUE(uploader.inited());
    monitor.dataCenter().push(std::make_shared<JankUploadData>(1, 30.0, std::nullopt, std::nullopt));
    main->runPending();
    std::ifstream log(dir.File("data/dorx/logs/fpsblock.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("wl_fps"), "30.0");
    EXPECT_EQ(record.at("k_crver"), "3.7.3.0+hotfix.6");
    EXPECT_EQ(dorx::DorxCore::startedAppId(), SnelbySettings::kDefaultAppKey);
}

}  // namespace
}  // namespace snelbyapptest
