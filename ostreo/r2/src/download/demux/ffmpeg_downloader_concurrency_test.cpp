// The manager's loop asks the download user about its read index, options
// and limits and sends it info while the demuxer's thread opens segments,
// reads and finally closes it.

#include <atomic>
#include <set>
#include <thread>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

namespace velora::demuxtest {
namespace {

// Two threads work on one user here: a helper thread polls and notifies it in a loop while the
// test thread opens, reads and closes, and the test passes when neither side fails and the polled
// read indexes were all known ones.
class FFmpegDownloaderConcurrencyTest : public DownloaderFixture {};

TEST_F(FFmpegDownloaderConcurrencyTest, ManagerSideCallsRaceTheDemuxerThread) {
    withStream();
    settings().__setPresetValue("vl_a", "1");
    auto user = open();
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    m->addSegment("http://h/0.ts", 0, file);
    m->addSegment("http://h/1.ts", 1, file);
    // The read index may be the play's own cache key or the hash of one of the two segments. A
    // half-changed value would match none of them.
    const std::set<std::string> indexes = {"key1", CacheUtils::getTsUrlHash("key1", "http://h/0.ts", 0),
                                           CacheUtils::getTsUrlHash("key1", "http://h/1.ts", 1)};

    std::atomic<bool> done{false};
    std::atomic<int> unknownIndexes{0};
    std::atomic<int> rounds{0};
    std::thread managerLoop([&] {
        auto ranges = std::make_shared<DLManagerListener::PlayableRanges>();
        (*ranges)[0] = 1000;
        // The floor of 100 rounds keeps the calls coming even when this thread starts after the
        // main work is over.
        while (!done || rounds < 100) {
            if (!indexes.count(user->getCurrentReadUrlIndex())) ++unknownIndexes;
            user->onInfo(DLInfoMsgDataBytes, 10, 0, "");
            user->onInfo(DLInfoMsgRunning, 0, 0, "");
            user->getSettingOption("vl_a");
            bool precise = false, mobile = false;
            int64_t a = 0, b = 0, c = 0, d = 0;
            user->getFlowControlLimit(precise, a, b, mobile, c, d);
            user->onPlayableRanges(ranges, 0, false, false);
            ++rounds;
        }
    });
    uint8_t buffer[64];
    for (int i = 0; i < 200; ++i) {
        const std::string url = "http://h/" + std::to_string(i % 2) + ".ts";
        AVDictionary* dict = nullptr;
        ASSERT_EQ(user->hlsOpenTs(url, 0, interrupt, &dict), 0);
        ASSERT_EQ(user->read(buffer, sizeof(buffer)), 64);
        // The text only names the key; the limit is looked up in the option store, so the 1 is not
        // parsed.
        user->onVeloraStrUpdated("vl_wifi_control_ms=1");
    }
    // done is set only after close returns, so the helper thread may still be calling while the
    // user closes.
    user->close();
    done = true;
    managerLoop.join();
    EXPECT_EQ(unknownIndexes.load(), 0);
    // The preset "1" is no longer visible, because a closed user answers with an empty string.
    EXPECT_EQ(user->getSettingOption("vl_a"), "");
}

}  // namespace
}  // namespace velora::demuxtest
