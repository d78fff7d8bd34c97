// The statistics channel: its answers, the common arguments, the sampling
// rule with the random draw fixed, the per-type log files (read back with
// jq) and the upload of kept records to a local HTTP sink.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/main_thread.h"
#include "plugins/embedding/registrar.h"
#include "plugins/snelby/dorx.h"
#include "plugins/snelby/snelby_plugin.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace snelbytest {
namespace {

using embedding::MethodReply;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;
using sylvane::sdk::peertest::TempDir;

// Runs `command` through the shell and returns what it wrote to standard output. A non-zero exit
// status marks the test as failed but the text read so far is still returned, so the caller's own
// comparison shows up in the same report.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    // fread gives 0 at the end of the output, which ends the loop. The length is passed to append
    // because `chunk` has no terminating zero.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

class SnelbyTest : public ::testing::Test {
protected:
    // The environment and the adapter factory are set through static calls, not on an object of
    // the fixture, so every test starts by pointing them at its own temporary folder and by
    // clearing the factory.
    void SetUp() override {
        dorx::DorxCore::setEnvironment({dir.File("config"), dir.File("data")});
        std::filesystem::create_directories(dir.File("config/dorx"));
        snelby::provideAdapterClass(nullptr);
    }
    // Clears the factory again, so that one installed by a test does not outlive it.
    void TearDown() override { snelby::provideAdapterClass(nullptr); }

    void Settings(const nlohmann::json& settings) { dir.Write("config/dorx/settings.json", settings.dump()); }
    std::string LogFile(const std::string& type) const { return dir.File("data/dorx/logs/" + type + ".jsonl"); }

    // A plug-in on a channel of its own; its answers as text.
    struct Channel {
        // Declared before `registry`, which is built from it; members are initialised in the order
        // of their declaration.
        std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
        embedding::PluginRegistry registry{main};
        Channel() { snelby::SnelbyPlugin::registerWithRegistrar(registry.registrarFor("SnelbyPlugin")); }
        // Sends one call, runs the queued main-thread work and returns the reply as text. The
        // reply must arrive before this returns, because the callback writes to the local `got`
        // through a reference.
        std::string ask(const std::string& method, Value arguments) {
            // Stays as it is when no reply comes, so a lost answer shows up as a readable
            // mismatch.
            std::string got = "unanswered";
            registry.messenger().invoke(std::string(embedding::kAppMonitorChannel), {method, std::move(arguments)},
                                        [&](const MethodReply& reply) { got = reply.debugString(); });
            // Work posted to the manual main thread waits until it is run here; without this step,
            // an answer that goes through that thread would not be seen.
            main->runPending();
            return got;
        }
    };

    TempDir dir;
};

const std::string kSuccess = "success {\"success\": 1}";
// A refusal is still a "success" reply at the channel level; the failure sits in the payload. This
// text is expected when the arguments are not a map at all, the next one when they are a map with
// a missing or wrongly typed entry.
const std::string kInvalid = "success {\"fail\": {\"reason\": \"argument invalid\"}}";
const std::string kInvalidUrl = "success {\"fail\": {\"reason\": \"argument invalid: url\"}}";

TEST_F(SnelbyTest, AnswerTable) {
    const ValueMap good{{"appId", Value("abcd1234-efgh5678")},
                        {"appSecret", Value("0123456789abcdef")},
                        {"prd", Value("p")},
                        {"bver", Value("1.0")},
                        {"uid", Value("u1")}};
    // Differs from `good` in the type of one entry only, so its refusal can come from nothing but
    // the number in `appId`.
    ValueMap numberId = good;
    numberId["appId"] = Value(int32_t{12});
    struct Case {
        const char* method;
        Value arguments;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"init", Value("not a map"), kInvalid},
        {"init", Value(), kInvalid},
        {"init", Value(numberId), kInvalidUrl},
        {"init", Value(ValueMap{{"appId", Value("a")}}), kInvalidUrl},
        {"init", Value(good), kSuccess},
        {"dorxReport", Value(ValueList{}), kInvalid},
        {"dorxReport", Value(ValueMap{{"logType", Value("event")}}), kInvalidUrl},
        {"dorxReport", Value(ValueMap{{"data", Value("x")}, {"logType", Value("event")}}), kInvalidUrl},
        {"dorxReport", Value(ValueMap{{"data", Value(ValueMap{})}, {"logType", Value(int32_t{1})}}), kInvalidUrl},
        {"dorxReport", Value(ValueMap{{"data", Value(ValueMap{})}, {"logType", Value("event")}}), kSuccess},
        {"flush", Value(ValueMap{}), "not implemented"},
    };
    for (const auto& c : cases) {
        // A new plug-in for each row, so that the accepted "init" does not set up the rows after
        // it.
        Channel channel;
        EXPECT_EQ(channel.ask(c.method, c.arguments), c.answer) << c.method << " " << c.arguments.debugString();
    }
}

// A refused "init" still has an effect: its usable texts become the common arguments, replacing
// the earlier ones. The three log lines at the end show this for a first init, for a record with
// its own `uid`, and for a second init that leaves nothing.
TEST_F(SnelbyTest, InitWithANumberIdKeepsTheCommonArgumentsAndDataWins) {
    Channel channel;
    EXPECT_EQ(channel.ask("init", Value(ValueMap{{"appId", Value(int32_t{7})},
                                                 {"appSecret", Value("s")},
                                                 {"prd", Value("prd1")},
                                                 {"bver", Value("2.0")},
                                                 {"uid", Value("common")}})),
              kInvalidUrl);
    EXPECT_EQ(channel.ask("dorxReport", Value(ValueMap{{"data", Value(ValueMap{{"w_bid", Value("page")}})},
                                                       {"logType", Value("event")}})),
              kSuccess);
    // The record's own `uid` "mine" must replace the common "common", while `prd` and `bver` are
    // still added and the number 5 stays a number.
    EXPECT_EQ(channel.ask("dorxReport",
                          Value(ValueMap{{"data", Value(ValueMap{{"uid", Value("mine")}, {"n", Value(int64_t{5})}})},
                                         {"logType", Value("event")}})),
              kSuccess);
    // An empty text is not a common argument.
    EXPECT_EQ(channel.ask("init", Value(ValueMap{{"prd", Value("")}})), kInvalidUrl);
    // After the second init, even `prd1` and `2.0` from the first are gone, so this record is
    // written as an empty object.
    EXPECT_EQ(channel.ask("dorxReport", Value(ValueMap{{"data", Value(ValueMap{})}, {"logType", Value("event")}})),
              kSuccess);
    // jq -c prints one compact line for each record and keeps the order of keys in the file, so
    // this text comparison also fixes the key order and the order of the records.
    EXPECT_EQ(Capture("jq -c . " + LogFile("event")),
              "{\"bver\":\"2.0\",\"prd\":\"prd1\",\"uid\":\"common\",\"w_bid\":\"page\"}\n"
              "{\"bver\":\"2.0\",\"n\":5,\"prd\":\"prd1\",\"uid\":\"mine\"}\n"
              "{}\n");
}

class FixedAdapter : public snelby::SnelbyPluginAdapterProtocol {
public:
    // Comes out as the `uid` of the record, as the test below expects.
    std::string nodrix() override { return "device-9"; }
    std::string prd() override { return "host"; }
    // Empty on purpose: the expected record has no `bver` key, so an empty text from an adapter is
    // left out as well.
    std::string bver() override { return ""; }
};

TEST_F(SnelbyTest, AnAdapterSuppliesTheCommonArgumentsAndOwnsTheKit) {
    snelby::provideAdapterClass([] { return std::make_unique<FixedAdapter>(); });
    Channel channel;
    // With an adapter installed, "init" accepts even arguments that would be answered with
    // `kInvalid` otherwise, and the record below takes its common keys from the adapter.
    EXPECT_EQ(channel.ask("init", Value("not even a map")), kSuccess);
    EXPECT_EQ(channel.ask("dorxReport", Value(ValueMap{{"data", Value(ValueMap{})}, {"logType", Value("perf")}})),
              kSuccess);
    EXPECT_EQ(Capture("jq -c . " + LogFile("perf")), "{\"prd\":\"host\",\"uid\":\"device-9\"}\n");
}

// The rule these rows pin down: the page's rate is used if it is above epsilon, else the general
// rate, and a record with neither is kept. A record is kept when the draw is below the rate. With
// page 0 and general 50, a draw of 40 is kept and 60 is dropped; with page 20 and general 50, a
// draw of 30 is dropped although the general rate would keep it.
TEST_F(SnelbyTest, SamplingTableWithTheDrawFixed) {
    struct Case {
        const char* name;
        nlohmann::json settings;
        double r;  // the draw, as a percentage
        bool kept;
    };
    // Wraps a list of actions as {"appConfigs": {"actions": [...]}}, the shape in which the
    // settings file holds them.
    auto actions = [](nlohmann::json list) { return nlohmann::json{{"appConfigs", {{"actions", list}}}}; };
    // The log type "event" is part of the option name, and a page is added after "@"; both match
    // the arguments of filterLogType below.
    const std::string general = "dorx_event_sampling_rate";
    const std::string page = general + "@home";
    const std::vector<Case> cases = {
        {"no configuration", nlohmann::json::object(), 99, true},
        {"page 0, general 50, below", actions({{{"opt", page}, {"set", 0}}, {{"opt", general}, {"set", 50}}}), 40,
         true},
        {"page 0, general 50, above", actions({{{"opt", page}, {"set", 0}}, {{"opt", general}, {"set", 50}}}), 60,
         false},
        {"page 20 wins, below", actions({{{"opt", general}, {"set", 50}}, {{"opt", page}, {"set", 20}}}), 10, true},
        {"page 20 wins over general", actions({{{"opt", general}, {"set", 50}}, {{"opt", page}, {"set", 20}}}), 30,
         false},
        {"no matching action", actions({{{"opt", "dorx_other_sampling_rate"}, {"set", 1}}}), 99, true},
        {"no actions list", nlohmann::json{{"appConfigs", nlohmann::json::object()}}, 99, true},
        {"text rate", actions({{{"opt", general}, {"set", "30"}}}), 20, true},
        {"text rate, above", actions({{{"opt", general}, {"set", "30"}}}), 35, false},
        {"page under epsilon counts as unset",
         actions({{{"opt", page}, {"set", 1e-16}}, {{"opt", general}, {"set", 50}}}), 40, true},
        {"only rates under epsilon", actions({{{"opt", page}, {"set", 2e-16}}, {{"opt", general}, {"set", -1e-16}}}),
         99, true},
        {"first matching action counts", actions({{{"opt", general}, {"set", 10}}, {{"opt", general}, {"set", 90}}}),
         50, false},
        {"100 keeps below the top", actions({{{"opt", general}, {"set", 100}}}), 99.99, true},
    };
    for (const auto& c : cases) {
        Settings(c.settings);
        // Reset for each row, so that a seed left by the row before cannot satisfy the check.
        unsigned seeded = 0;
        snelby::RandomSeam seam;
        seam.seed = [&seeded](unsigned s) { seeded = s; };
        // Turns the percentage into a share of 2147483647: 40 gives 858993458. The highest row,
        // 99.99, still fits in an int.
        seam.draw = [&c] { return static_cast<int>(c.r * 21474836.47); };
        seam.now = [] { return std::time_t{1700000000}; };
        snelby::SnelbyPlugin plugin(seam);
        // filterLogType returns true for a record to be dropped, hence the negation.
        EXPECT_EQ(!plugin.filterLogType("event", "home"), c.kept) << c.name;
        // The seed is checked only when the settings have `appConfigs`. The row without an actions
        // list is included: it is seeded too, though no rate is found.
        if (c.settings.contains("appConfigs")) {
            EXPECT_EQ(seeded, 1700000000u) << c.name << ": seeded with the current second";
        }
    }
}

TEST_F(SnelbyTest, SendPostsEveryKeptRecordInOrderWithItsCommonKeys) {
    const std::string received = dir.File("received.jsonl");
    sylvane::sdk::peertest::PeerProcess sink(
        {"python3", std::string(testsupport::SourceDir()) + "/plugins/snelby/report_sink.py", received}, true);
    // The sink must be running before this, since its port goes into the URL. Pages a, b and c
    // match no action and are therefore kept.
    Settings({{"reportUrl", "http://127.0.0.1:" + std::to_string(sink.port()) + "/report"},
              {"appConfigs", {{"actions", {{{"opt", "dorx_event_sampling_rate@skip"}, {"set", 1}}}}}}});
    Channel channel;
    ASSERT_EQ(channel.ask("init", Value(ValueMap{{"appId", Value("k")},
                                                 {"appSecret", Value("s")},
                                                 {"prd", Value("p")},
                                                 {"bver", Value("b")},
                                                 {"uid", Value("u")}})),
              kSuccess);
    // The page "skip" is sampled at 1 %: the real generator's draw decides
    // whether it is kept, and the check follows what was written.
    for (const char* page : {"a", "b", "skip", "c"}) {
        ASSERT_EQ(channel.ask("dorxReport", Value(ValueMap{{"data", Value(ValueMap{{"w_bid", Value(page)}})},
                                                           {"logType", Value("event")}})),
                  kSuccess);
    }
    const std::string written = Capture("jq -c '[.w_bid, .uid, .prd, .bver]' " + LogFile("event"));
    // Each post is a JSON array of records, so `.[]` opens it first; the log file has one record
    // on each line. The sink's file is read without waiting, so the test counts on the upload
    // being finished once `ask` has returned.
    const std::string posted = Capture("jq -c '.[] | [.w_bid, .uid, .prd, .bver]' " + received);
    EXPECT_EQ(posted, written) << "every kept record, in order";
    // Only a and b are checked as neighbours. The record of "skip" may stand between b and c, so c
    // is looked for on its own below.
    EXPECT_NE(written.find("[\"a\",\"u\",\"p\",\"b\"]\n[\"b\",\"u\",\"p\",\"b\"]\n"), std::string::npos) << written;
    EXPECT_NE(written.find("[\"c\",\"u\",\"p\",\"b\"]\n"), std::string::npos);
    // Each send posts only what is new: no record twice.
    EXPECT_EQ(Capture("jq -s 'map(length) | add' " + received), Capture("jq -s length " + LogFile("event")));
}

// Joined to the log folder, "../escape" would name data/dorx/escape.jsonl, one level above it. The
// call is still answered with success; the record is just not written.
TEST_F(SnelbyTest, ALogTypeThatIsNoFileNameIsNotWritten) {
    Channel channel;
    EXPECT_EQ(channel.ask("dorxReport", Value(ValueMap{{"data", Value(ValueMap{})}, {"logType", Value("../escape")}})),
              kSuccess);
    EXPECT_FALSE(std::filesystem::exists(dir.File("data/dorx/escape.jsonl")));
    // The folder may be absent or empty. It is tested for existence first because is_empty throws
    // on a missing path.
    EXPECT_FALSE(std::filesystem::exists(dir.File("data/dorx/logs")) &&
                 !std::filesystem::is_empty(dir.File("data/dorx/logs")));
}

}  // namespace
}  // namespace snelbytest
