// Fuzz loops over the texts a host hands the player wrapper: the value of the
// switch command, the "velora_str" argument text, and the subtitle event map
// turned into the buffer the host's renderer reads. No crash or undefined
// behaviour, and the laws each reader promises.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/download/net/stream/stream_manager.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/query/query_string.h"
#include "ostreo/turbo/test_support.h"
#include "ostreo/turbo/version.h"
#include "tests/support/fuzz_input.h"

namespace r2 {
namespace {

// A wrapper that never makes a core: it answers the extension text it is
// given and records how switches end.
class FuzzWrapper : public MediaPlayerWrapper {
public:
    explicit FuzzWrapper(std::string ext = std::string()) : _ext(std::move(ext)) {}
    ~FuzzWrapper() override {
        stop();
        // Hang guard only.
        (void)turbo::testkit::waitUntil([&] { return isStopped(); }, std::chrono::seconds(60));
    }

    void callOnSwitchVideoDoneOld(int) override {}
    void callOnSmoothSwitchVideoEnd(const std::string&, int result, int extra) override {
        std::lock_guard lock(_mutex);
        _ends.push_back({result, extra});
        _changed.notify_all();
    }
    void callOnPrepared() override {}
    std::string getStringExtValue(const std::string& key) override { return key == "velora_str" ? _ext : ""; }
    bool callUploadStat(velora::VeloraStat*) override { return true; }
    void callOnErrorOfStream(int, int) override {}
    void callOnEndOfStream() override {}
    void callOnBufferingStateUpdate(bool) override {}
    bool requestNewSurfaceForSwitchingVideoConsumer(bool) override { return false; }
    turbo::refcount_ptr<velora::AudioConsumer> callCreateAudioConsumer() override { return nullptr; }
    turbo::refcount_ptr<velora::VideoConsumer> callCreateVideoConsumer(bool) override { return nullptr; }

    // The outcome of the first switch that ended; {1, 1} when none came.
    std::pair<int, int> firstEnd() {
        std::unique_lock lock(_mutex);
        // Hang guard only.
        _changed.wait_for(lock, std::chrono::seconds(60), [&] { return !_ends.empty(); });
        return _ends.empty() ? std::pair<int, int>{1, 1} : _ends.front();
    }

private:
    std::string _ext;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::pair<int, int>> _ends;
};

// The loops run quietly; the process's level is restored for later tests.
class ApiFuzzTest : public ::testing::Test {
protected:
    void SetUp() override { turbo::setRuntimeLogLevel(turbo::kLogWarn); }
    void TearDown() override { turbo::setRuntimeLogLevel(_savedLevel); }

private:
    const int32_t _savedLevel = turbo::runtimeLogLevel();
};

TEST_F(ApiFuzzTest, SwitchCommandValues) {
    const std::vector<std::string> seeds = {
        "/media/clip.mp4",
        "url:http%3A%2F%2Fhost%2Fa.m3u8%3Ftoken%3Dx|headers:Cookie%3Dsecret%26X-A%3D1|options:"
        "rw.instance.smooth_switch_max_dur_ms%3D3000",
        "url:|headers:a=b",
        "url:cestream%3A%2F%2F7",
        "cestream://9",
        "headers:a=b|options:c=d",
        "url:%zz%4|options:%3D%3D%3D",
        "url:a:b|url:c",
        "|||",
        ""};
    size_t inputs = 0;
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        const auto [url, headers, options] = velora::StringUtils::parseSwitchVideoOptionValue(in);
        // A value that is a plain URL is taken as it stands.
        if (!in.empty() && in.find('|') == std::string::npos && in.rfind("url:", 0) != 0) {
            EXPECT_EQ(url, in);
        }
        if (in.empty()) {
            EXPECT_TRUE(url.empty() && headers.empty() && options.empty());
        }

        // Each tenth input also goes through a wrapper with no core: the
        // source is kept for the coming prepare, or the switch is refused.
        if (++inputs % 10 != 0 && inputs > seeds.size()) return;
        turbo::setRuntimeLogLevel(turbo::kLogInfo);
        turbo::testkit::LogCapture log;
        FuzzWrapper wrapper;
        const int result = wrapper.setVeloraSetting("rw.instance.smooth_switch_video", in);
        std::pair<int, int> want{0, 0};
        if (stream::StreamManager::isStreamPlay(url)) {
            want = {-7, 0};
        } else if (url.empty()) {
            want = {-2, 0};
        }
        EXPECT_EQ(result, want.first == 0 ? 0 : -1) << in;
        EXPECT_EQ(wrapper.firstEnd(), want) << in;
        turbo::setRuntimeLogLevel(turbo::kLogWarn);
        EXPECT_GE(log.count("smooth switch video, this:"), 1u) << "the switch's lines were captured";
        // Header values (cookies, tokens) never reach the log, unless the
        // same text is also somewhere that is logged.
        for (const auto& [name, value] : headers) {
            if (value.size() < 6 || url.find(value) != std::string::npos) {
                continue;
            }
            bool elsewhere = false;
            for (const auto& [k, v] : headers) elsewhere |= k.find(value) != std::string::npos;
            for (const auto& [k, v] : options) elsewhere |= (k + v).find(value) != std::string::npos;
            if (!elsewhere) {
                EXPECT_EQ(log.count(value), 0u) << name << " of " << in;
            }
        }
    });
}

TEST_F(ApiFuzzTest, VeloraStrTexts) {
    const std::string jsonKey = std::string("velora_str_v") + turbo::kVeloraVersion;
    const std::vector<std::string> seeds = {"vl_a=1&vl_b=2",
                                            "vl_a=1&vl_a=2&=3&vl_c&&vl_d==x",
                                            "  rw.instance.volume=0.5 & vl_e=%41+\"q\"  ",
                                            jsonKey + R"(={"vl_x":"1","vl_y":2,"vl_z":{"n":[1]}})",
                                            "btype_velora_str={\"1\":{\"vl_k\":\"v\"}}&rw.instance.add_stat=k:v",
                                            "rw.instance.set_looping=1&vl_low_memory=99999999999999999999",
                                            ""};
    size_t inputs = 0;
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        if (++inputs % 5 != 0 && inputs > seeds.size()) return;
        const size_t half = in.size() / 2;
        // The text as the extension argument, and in two pieces as commands.
        FuzzWrapper wrapper(in);
        EXPECT_EQ(wrapper.setVeloraSetting("rw.instance.velora_str", in.substr(0, half)), 0);
        EXPECT_EQ(wrapper.setVeloraSetting("rw.instance.velora_str", in.substr(half)), 0);
        (void)wrapper.getVeloraSetting("rw.instance.velora_str", "");
        EXPECT_FALSE(wrapper.settings()->__isSet("rw.instance.velora_str")) << "not stored: " << in;

        // The joined pieces are applied after the extension text: the last
        // value of each key wins.
        std::string joined = in.substr(0, half);
        if (!joined.empty()) joined += '&';
        joined += in.substr(half);
        std::vector<turbo::_Pair> items;
        turbo::QueryString(joined.c_str()).getItems(items);
        std::map<std::string, std::string> last;
        for (const auto& item : items) last[item.key] = item.value;
        for (const auto& [key, value] : last) {
            if (key == "rw.instance.add_stat" || key == jsonKey) continue;
            EXPECT_EQ(wrapper.settings()->getInternal(key, ""), value) << key << " of " << in;
        }
    });
}

class CopyingSubtitleHost : public velora::ISubtitleRenderer {
public:
    int init() override { return 0; }
    int start() override { return 0; }
    int pause() override { return 0; }
    int stop() override { return 0; }
    int render(const velora::ISubtitleBuffer* buffer) override {
        type = buffer->getSubtitleType();
        startMs = buffer->getStartTimeMs();
        endMs = buffer->getEndTimeMs();
        const char* t = buffer->getText();
        text = t != nullptr ? t : "(null)";
        bitmaps = buffer->getBitmapCount();
        return 7;
    }
    int type = -1;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::string text;
    int bitmaps = -1;
};

TEST_F(ApiFuzzTest, SubtitleMapsToBuffers) {
    // Fields of the event joined by '\x01': type, start, end, text; fewer
    // fields leave the later keys absent.
    const std::vector<std::string> seeds = {
        "text\x01"
        "1999\x01"
        "-1999\x01hello",
        "clear\x01"
        "0\x01"
        "5000\x01shown anyway?",
        "\x01 +42abc\x01\t-7\x01",
        "x\x01"
        "99999999999999999999\x01-99999999999999999999\x01\xc3\xa9",
        "\x01"
        "9223372036854775807\x01-9223372036854775808\x01t",
        "clear",
        ""};
    const char* const keys[] = {"type", "start_time_us", "end_time_us", "text"};
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        std::map<std::string, std::string> event;
        size_t from = 0;
        for (const char* key : keys) {
            if (from > in.size()) break;
            const size_t to = std::min(in.find('\x01', from), in.size());
            event[key] = in.substr(from, to - from);
            from = to + 1;
        }
        auto field = [&](const char* key) {
            auto it = event.find(key);
            return it != event.end() ? it->second : std::string();
        };
        VeloraSubtitleBuffer buffer(event);
        CopyingSubtitleHost host;
        SubtitleRendererWrapper wrapper(&host);
        EXPECT_EQ(wrapper.render(&buffer), 7);
        // Times read like the C library's strtoll, then truncated to ms.
        EXPECT_EQ(host.startMs, std::strtoll(field("start_time_us").c_str(), nullptr, 10) / 1000) << in;
        EXPECT_EQ(host.endMs, std::strtoll(field("end_time_us").c_str(), nullptr, 10) / 1000) << in;
        const bool clear = field("type") == "clear" || field("text").empty();
        EXPECT_EQ(host.type, clear ? 1 : 0) << in;
        // The host reads a C string: the text up to a zero byte.
        EXPECT_EQ(host.text, clear ? std::string() : std::string(field("text").c_str())) << in;
        EXPECT_EQ(host.bitmaps, 0);
    });
}

}  // namespace
}  // namespace r2
