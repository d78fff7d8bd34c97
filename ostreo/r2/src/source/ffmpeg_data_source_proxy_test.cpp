// The free-flow proxy of a data source: which options turn it on, the proxy
// question a download asks through the process-wide hook (answered by the
// player's application), the build's fixed answer buffers, and the bytes an
// HTTPS source receives through the proxy.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/command_output.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Answers the proxy question the way the application's observer does: from
// its option map, leaving what the map does not hold.
class ProxyPlayer final : public DataSourcePlayer {
public:
    void seekFinished() override {}
    // Zero counts as an unknown length: seekTrackTo clamps its target just for a positive
    // duration, so this player leaves seek targets alone.
    int64_t getVideoDurationUs() override { return 0; }
    // The outputs come in as references, so a key missing from the map leaves the caller's value
    // standing. The URL is recorded before any answer is given, which lets a test tell "was not
    // asked" from "was asked, but the answer was dropped".
    int getProxyInfo(const std::string& url, int& type, std::string& host, int& port, std::string& auth) override {
        std::lock_guard guard(mutex);
        askedUrls.push_back(url);
        if (auto it = options.find("proxy"); it != options.end()) type = std::atoi(it->second.c_str());
        if (auto it = options.find("proxy_ip"); it != options.end()) host = it->second;
        if (auto it = options.find("proxy_port"); it != options.end()) port = std::atoi(it->second.c_str());
        if (auto it = options.find("proxy_auth"); it != options.end()) auth = it->second;
        return 0;
    }
    std::mutex mutex;
    // Every value is text, as in an option map; type and port go through atoi, so "3128" arrives
    // as 3128. The expectations below repeat these defaults, so changing one here means changing
    // it there too.
    std::map<std::string, std::string> options{
        {"proxy", "1"}, {"proxy_ip", "10.0.0.9"}, {"proxy_port", "3128"}, {"proxy_auth", "Proxy-Authorization: x"}};
    std::vector<std::string> askedUrls;
};

// Global options are process-wide: put back what a test changed.
class ProxyTestGlobalOption {
public:
    // Members are initialised in the order they are declared, so _key is already filled when _old
    // reads the global through it. Swapping the two declarations would look up an empty key, and
    // the parameter itself has been moved from.
    ProxyTestGlobalOption(std::string key, const std::string& value)
        : _key(std::move(key)), _old(VeloraSettings::getGlobal(_key, "")) {
        VeloraSettings::setGlobal(_key, value);
    }
    // An option that was not set before comes back as an empty string rather than being removed,
    // because the old value was read with "" as its default.
    ~ProxyTestGlobalOption() { VeloraSettings::setGlobal(_key, _old); }

private:
    std::string _key;
    std::string _old;
};

// Shares one generated audio file across the suite, while player, settings and track list are new
// for each test. Tests build a source with make() and put questions to it with ask(); a source
// that gets initialised belongs in the member, so that TearDown stops it.
class DataSourceProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs in parallel processes from writing to, or removing, each
        // other's directory.
        dir = new fs::path(fs::temp_directory_path() / ("data_source_proxy_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        // One second of a 440 Hz tone as AAC. Error output is thrown away, so a machine without
        // the ffmpeg program shows up later, when init() of a source on this file does not return
        // 0.
        testsupport::CommandOutput("ffmpeg -y -v error -f lavfi -i sine=frequency=440 -t 1 -c:a aac '" +
                                   (*dir / "tone.m4a").string() + "' 2>/dev/null");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    // Runs even after a failed ASSERT has left the test early, and before the fixture's members
    // are destroyed, so player and settings still exist while the source stops.
    void TearDown() override {
        if (source) source->stop();
    }

    // Builds a source without initialising it. It takes whatever settings object the fixture holds
    // at that moment, so a test that replaces the settings has to do so before calling this.
    std::shared_ptr<FFmpegDataSource> make(const std::string& uri) {
        settings->__setPresetValue("vl_ds_retry_sleep", "0");
        auto made = std::make_shared<FFmpegDataSource>(
            uri, settings,
            sourcetest::recordingTrackFactory(std::make_shared<sourcetest::SourceTestBoard>(), tracks,
                                              std::make_shared<std::mutex>()));
        made->setMediaPlayer(&player);
        return made;
    }

    // The starting values are ones ProxyPlayer does not give by default, so an untouched field can
    // be told from one answered with 0 or an empty text.
    struct Answer {
        int type = -1;
        std::string host = "unset";
        int port = -1;
        std::string auth = "unset";
    };
    Answer ask(FFmpegDataSource& s) {
        Answer a;
        s.getProxyInfo("http://origin.test/a.flv", &a.type, a.host, &a.port, a.auth);
        return a;
    }

    static fs::path* dir;
    ProxyPlayer player;
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<std::vector<std::shared_ptr<sourcetest::RecordingTrack>>> tracks =
        std::make_shared<std::vector<std::shared_ptr<sourcetest::RecordingTrack>>>();
    // Declared last and therefore destroyed first: the source was handed a plain pointer to
    // player, which has to outlive it.
    std::shared_ptr<FFmpegDataSource> source;
};

fs::path* DataSourceProxyTest::dir = nullptr;

TEST_F(DataSourceProxyTest, FreeFlowOptionsDecideWhetherThePlayerIsAsked) {
    struct Case {
        const char* disable;
        const char* instance;
        const char* global;
        bool on;
    };
    // Read a row as disable, instance, global. A disable of exactly "1" beats everything, while
    // "0", "2" and "abc" do not disable. A non-empty instance value beats the global one, so
    // instance "0" with global "1" is off. Enabling compares text rather than numbers: "true" and
    // "01" stay off.
    const std::vector<Case> cases = {
        {"", "", "", false},     {"", "1", "", true},    {"", "", "1", true},  {"", "0", "1", false},
        {"", "true", "", false}, {"1", "1", "1", false}, {"0", "1", "", true}, {"2", "", "1", true},
        {"abc", "1", "", true},  {"", "01", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("disable \"") + c.disable + "\", instance \"" + c.instance + "\", global \"" +
                     c.global + "\"");
        // Lives for one pass of the loop, so the former global value is back before the next row
        // sets its own.
        ProxyTestGlobalOption global("rw.global.free_flow_enable", c.global);
        // New settings for each row, since options set by the row before would otherwise still be
        // there. This has to come before make().
        settings = std::make_shared<VeloraSettings>();
        // An empty string in the table means the option is left unset, which is not the same as
        // setting it to an empty text.
        if (*c.disable != '\0') settings->__setPresetValue("vl_disable_free_flow", c.disable);
        if (*c.instance != '\0') settings->set("rw.instance.free_flow_enable", c.instance);
        player.askedUrls.clear();
        auto s = make("http://origin.test/a.flv");
        EXPECT_EQ(s->isFreeFlowEnabled(), c.on);
        const Answer a = ask(*s);
        if (c.on) {
            EXPECT_TRUE(r2::FFmpegDataSource::hasProxyInfoHook());
            // Exactly one entry: the isFreeFlowEnabled() call above must not have asked the player
            // as well.
            EXPECT_EQ(player.askedUrls, std::vector<std::string>{"http://origin.test/a.flv"});
            EXPECT_EQ(a.type, 1);
            EXPECT_EQ(a.host, "10.0.0.9");
            EXPECT_EQ(a.port, 3128);
            EXPECT_EQ(a.auth, "Proxy-Authorization: x");
        } else {
            // With free flow off the player must not even be consulted; checking the untouched
            // answer alone would not show that.
            EXPECT_TRUE(player.askedUrls.empty());
            EXPECT_EQ(a.type, -1);
            EXPECT_EQ(a.host, "unset");
            EXPECT_EQ(a.port, -1);
            EXPECT_EQ(a.auth, "unset");
        }
    }
}

// One source is kept while its options change under it, so a decision stored at construction or at
// the first question would fail here.
TEST_F(DataSourceProxyTest, EveryQuestionReadsTheOptionsAgain) {
    settings->set("rw.instance.free_flow_enable", "1");
    auto s = make("http://origin.test/a.flv");
    EXPECT_EQ(ask(*s).host, "10.0.0.9");
    settings->__setPresetValue("vl_disable_free_flow", "1");
    EXPECT_EQ(ask(*s).host, "unset");
    EXPECT_FALSE(s->isFreeFlowEnabled());
    settings->__setPresetValue("vl_disable_free_flow", "0");
    EXPECT_EQ(ask(*s).host, "10.0.0.9");
    // Without a player nobody answers.
    s->setMediaPlayer(nullptr);
    // Being enabled and having someone to ask are separate: the answer stays untouched although
    // the next line still finds free flow on.
    EXPECT_EQ(ask(*s).host, "unset");
    EXPECT_TRUE(s->isFreeFlowEnabled());
}

// The hook as the download side calls it with an opened input's record:
// the answer lands in the build's buffers, unless a text does not fit.
TEST_F(DataSourceProxyTest, ProxyHookFillsTheBuildsBuffersFromTheInputsDataSource) {
    settings->set("rw.instance.free_flow_enable", "1");
    source = make((*dir / "tone.m4a").string());
    // A fatal check, because the lines below take the first stream and its format context without
    // testing them.
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->isFreeFlowEnabled());
    // Points into the format context of the first input, so it is valid just as long as that
    // context is.
    const AVIOInterruptCB* record = &source->getStreams()[0]->getFormatCtx()->interrupt_callback;

    struct Case {
        std::string ip;
        std::string auth;
        bool ipCopied;
        bool authCopied;
    };
    // The limit is 1024 characters plus the terminator, and each text is judged by itself: with
    // 1025 characters of ip and "short" as auth, the ip buffer keeps "before" while auth is
    // filled. The last row shows that an empty answer is still copied and replaces the marker.
    const std::vector<Case> cases = {
        {"127.0.0.1", "Proxy-Authorization: Basic dTpw\r\n", true, true},
        {std::string(1024, 'i'), std::string(1024, 'a'), true, true},
        {std::string(1025, 'i'), "short", false, true},
        {"10.1.1.1", std::string(2000, 'a'), true, false},
        {"", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ip.size()) + "/" + std::to_string(c.auth.size()));
        player.options["proxy_ip"] = c.ip;
        player.options["proxy_auth"] = c.auth;
        // A new capture for each row, so that the counts below concern this row's messages alone.
        turbo::testkit::LogCapture log;
        char ipOut[r2::FFmpegDataSource::kProxyTextCapacity];
        char authOut[r2::FFmpegDataSource::kProxyTextCapacity];
        // A marker both buffers hold before the call; finding it afterwards proves that nothing
        // was copied.
        std::strcpy(ipOut, "before");
        std::strcpy(authOut, "before");
        int type = 0;
        int port = 0;
        FFmpegDataSource::GetProxyInfo("http://origin.test/a", &type, ipOut, &port, authOut, record);
        EXPECT_EQ(type, 1);
        EXPECT_EQ(port, 3128);
        EXPECT_EQ(std::string(ipOut), c.ipCopied ? c.ip : "before");
        EXPECT_EQ(std::string(authOut), c.authCopied ? c.auth : "before");
        EXPECT_EQ(log.count("ip string is too long"), c.ipCopied ? 0u : 1u);
        EXPECT_EQ(log.count("auth string is too long"), c.authCopied ? 0u : 1u);
    }

    // The download side's ask, through the installed hook.
    player.options["proxy_ip"] = "127.0.0.1";
    player.options["proxy_auth"] = "";
    int32_t type = 0;
    int32_t port = 0;
    std::string host;
    // A non-empty start value, so the check for "" below proves that an empty answer overwrites
    // what the caller had.
    std::string auth = "kept?";
    r2::FFmpegDataSource::GetProxyInfo("http://origin.test/b", &type, host, &port, auth, record);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 3128);
    EXPECT_EQ(auth, "");

    // No record, or an interrupted input: nothing is written.
    char ipOut[r2::FFmpegDataSource::kProxyTextCapacity] = "before";
    FFmpegDataSource::GetProxyInfo("http://origin.test/c", &type, ipOut, &port, nullptr, nullptr);
    EXPECT_STREQ(ipOut, "before");
    // Done last because the test does not undo it, and the calls above need an input that still
    // answers.
    source->interruptBlockingCalls();
    player.askedUrls.clear();
    FFmpegDataSource::GetProxyInfo("http://origin.test/c", &type, ipOut, &port, nullptr, record);
    EXPECT_STREQ(ipOut, "before");
    EXPECT_TRUE(player.askedUrls.empty());
}

TEST_F(DataSourceProxyTest, FreeFlowBytesCountOnlyHttpsThroughTheProxy) {
    struct Case {
        const char* url;
        bool freeFlow;
        const char* disableHttps;
        int64_t counted;
    };
    // The speed reports add up to 1000 + 2000 = 3000, with 0 and -5 adding nothing. The free-flow
    // figure reaches 3000 for an https URL with free flow on, unless the disable option is "1";
    // plain http stays at 0.
    const std::vector<Case> cases = {
        {"https://origin.test/a.flv", true, "", 3000}, {"https://origin.test/a.flv", true, "0", 3000},
        {"https://origin.test/a.flv", true, "1", 0},   {"https://origin.test/a.flv", false, "", 0},
        {"http://origin.test/a.flv", true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.freeFlow ? " free flow" : "") + " disable \"" + c.disableHttps + "\"");
        settings = std::make_shared<VeloraSettings>();
        if (c.freeFlow) settings->set("rw.instance.free_flow_enable", "1");
        if (*c.disableHttps != '\0') settings->__setPresetValue("vl_disable_https_proxy", c.disableHttps);
        auto s = make(c.url);
        // Reports are fed in by hand on a source that was not initialised, so no download is
        // needed.
        s->onNetworkSpeed(1000, 0);
        s->onNetworkSpeed(2000, 0);
        s->onNetworkSpeed(0, 0);
        s->onNetworkSpeed(-5, 0);
        EXPECT_EQ(s->getFreeFlowBytes(), c.counted);
        // The option is expected to appear once something was counted; until then reading it gives
        // an empty text, not "0".
        EXPECT_EQ(settings->get("rw.instance.free_flow_bytes"), c.counted > 0 ? std::to_string(c.counted) : "");
        // Every byte counts for the totals either way.
        EXPECT_EQ(s->getDownloadNetworkBytes(), 3000);
    }
}

}  // namespace
}  // namespace velora
