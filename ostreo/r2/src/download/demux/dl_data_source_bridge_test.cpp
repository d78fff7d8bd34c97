extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"

#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

namespace velora::demuxtest {
namespace {

// Keeps one slot per test and closes it if the test left it open, before the base fixture is torn
// down. DLClose nulls the slot, so one that the test closed itself isn't closed twice.
class DLDataSourceBridgeTest : public DownloaderFixture {
protected:
    void TearDown() override {
        if (slot != nullptr) DLDataSourceBridge::DLClose(&slot);
        DownloaderFixture::TearDown();
    }
    // Opens the slot with the given options plus a default cache_key, which emplace leaves alone
    // if the caller set one. With nullOptions the bridge gets no dictionary at all.
    int openSlot(std::map<std::string, std::string> options, bool nullOptions = false) {
        AVDictionary* dict = nullptr;
        options.emplace("cache_key", "bridge");
        for (const auto& [key, value] : options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
        const int result = DLDataSourceBridge::DLOpen(&slot, kMediaUrl, 0, nullOptions ? nullptr : &dict, interrupt);
        // After an open that consumed the dictionary the pointer is null and this does nothing;
        // with nullOptions it frees the entries built above.
        av_dict_free(&dict);
        return result;
    }

    void* slot = nullptr;
};

// The agent tells which class DLOpen made. Each round closes the slot, or the next open would find
// it in use and keep the earlier user.
TEST_F(DLDataSourceBridgeTest, PrecisePreloadExactlyOneMakesAPreloader) {
    struct Case {
        const char* key;
        const char* value;
        int32_t agent;
    };
    const Case cases[] = {
        {"precise_preload", "1", kDLUserAgentPreload}, {"PRECISE_PRELOAD", "1", kDLUserAgentPreload},
        {"precise_preload", "0", kDLUserAgentPlay},    {"precise_preload", "true", kDLUserAgentPlay},
        {"precise_preload", "", kDLUserAgentPlay},     {"other", "1", kDLUserAgentPlay},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(openSlot({{c.key, c.value}}), 0) << c.key << "=" << c.value;
        EXPECT_EQ(DLDataSourceBridge::userOf(slot)->getAgent(), c.agent) << c.key << "=" << c.value;
        EXPECT_EQ(DLDataSourceBridge::DLClose(&slot), 0);
    }
    // No dictionary means no preload; this slot is left for TearDown to close.
    ASSERT_EQ(openSlot({}, true), 0);
    EXPECT_EQ(DLDataSourceBridge::userOf(slot)->getAgent(), kDLUserAgentPlay);
}

// Nothing is opened, so the slot is null: the first three calls pass its address, the rest a null
// value.
TEST_F(DLDataSourceBridgeTest, CallbacksWithoutAUserAnswerMinusOne) {
    uint8_t buffer[8];
    EXPECT_EQ(DLDataSourceBridge::DLRead(&slot, buffer, 8), -1);
    EXPECT_EQ(DLDataSourceBridge::DLSeek(&slot, 0, SEEK_SET), int64_t{-1});
    EXPECT_EQ(DLDataSourceBridge::DLClose(&slot), -1);
    EXPECT_EQ(DLDataSourceBridge::DLHlsRead(nullptr, buffer, 8), -1);
    EXPECT_EQ(DLDataSourceBridge::DLSetMovState(nullptr, 1, 5), -1);
    EXPECT_EQ(DLDataSourceBridge::DLHlsOpen(kDLHlsItemSegment, nullptr, "http://h/a.ts", 0, interrupt, nullptr), -1);
}

TEST_F(DLDataSourceBridgeTest, ReadsSeeksAndClosesThroughTheSlot) {
    ASSERT_EQ(openSlot({}), 0);
    auto m = manager();
    uint8_t buffer[16];
    ASSERT_EQ(DLDataSourceBridge::DLRead(&slot, buffer, 16), 16);
    // The expected bytes follow the position modulo 251: offset 5 holds 5, and offset 300 below
    // holds 49.
    EXPECT_EQ(buffer[5], 5);
    EXPECT_EQ(DLDataSourceBridge::DLSeek(&slot, 0, AVSEEK_SIZE), 1000);
    EXPECT_EQ(DLDataSourceBridge::DLSeek(&slot, 300, SEEK_SET), 300);
    ASSERT_EQ(DLDataSourceBridge::DLRead(&slot, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 300 % 251);

    // A weak pointer, because a shared one would itself keep the user alive past the close.
    std::weak_ptr<FFmpegDownloader> user = DLDataSourceBridge::userOf(slot);
    EXPECT_EQ(DLDataSourceBridge::DLClose(&slot), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(user.expired());
    EXPECT_EQ(DLDataSourceBridge::DLRead(&slot, buffer, 16), -1);
    EXPECT_EQ(m->count("stop"), 1);
}

TEST_F(DLDataSourceBridgeTest, HlsOpenRoutesTypesOneToFourAndRefusesOthers) {
    ASSERT_EQ(openSlot({}), 0);
    auto m = manager();
    // The slot has a user here, so -1 comes from the unknown type, and the counts below show that
    // no item open was passed on.
    for (int type : {0, 5, -1}) {
        EXPECT_EQ(DLDataSourceBridge::DLHlsOpen(type, slot, "http://h/k.key", 0, interrupt, nullptr), -1);
    }
    EXPECT_EQ(m->count("hlsOpenKey") + m->count("hlsOpenTs") + m->count("hlsOpenPlaylist"), 0);

    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "seq_no", "4", 0);
    EXPECT_EQ(DLDataSourceBridge::DLHlsOpen(kDLHlsItemKey, slot, "http://h/k.key", 0, interrupt, &dict), 0);
    av_dict_free(&dict);
    EXPECT_EQ(m->last("hlsOpenKey").value, 4);
    // The key is looked up under the main index, here the cache_key from openSlot, and the
    // sequence number, not under its URL.
    EXPECT_EQ(m->last("hlsOpenKey").text, CacheUtils::getM3u8KeyUrlHash("bridge", 4));
    EXPECT_EQ(DLDataSourceBridge::DLHlsOpen(kDLHlsItemPlaylist, slot, "http://h/v.m3u8", 0, interrupt, nullptr), 0);
    EXPECT_EQ(m->last("hlsOpenPlaylist").text, "http://h/v.m3u8");
}

// A second open of an open slot must not join the wrapper (and start the
// manager) again: one close must then be enough to let everything go.
TEST_F(DLDataSourceBridgeTest, ReopeningAnOpenSlotKeepsOneMembership) {
    ASSERT_EQ(openSlot({}), 0);
    std::weak_ptr<FFmpegDownloader> first = DLDataSourceBridge::userOf(slot);
    ASSERT_EQ(openSlot({}), 0);
    EXPECT_EQ(DLDataSourceBridge::userOf(slot), first.lock());
    auto m = manager();
    EXPECT_EQ(factory.madeCount(), 1);
    EXPECT_EQ(m->count("start"), 1);
    EXPECT_EQ(first.lock()->wrapper()->getDownloadUserCount(), 1);

    EXPECT_EQ(DLDataSourceBridge::DLClose(&slot), 0);
    EXPECT_EQ(m->count("stop"), 1);
    EXPECT_TRUE(first.expired());
    std::weak_ptr<FileDLManager> weakManager = m;
    // The local m is an owner too and must go before the manager can expire.
    m.reset();
    EXPECT_TRUE(weakManager.expired());
}

}  // namespace
}  // namespace velora::demuxtest
