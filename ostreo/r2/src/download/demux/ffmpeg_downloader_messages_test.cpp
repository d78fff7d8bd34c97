#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"
#include "ostreo/turbo/task_queue.h"

namespace velora::demuxtest {
namespace {

// Runs after everything already posted to the default looper.
void flushDefaultLooper() {
    turbo::TaskQueue queue(turbo::Looper::defaultLooper());
    queue.start();
    queue.postAndWait(TURBO_HERE, 30'000'000, [] {});
    queue.detachFromLooper(TURBO_HERE);
}

class FFmpegDownloaderMessagesTest : public DownloaderFixture {
protected:
    std::shared_ptr<FFmpegDownloader> openWithStream() {
        withStream();
        return open();
    }
    void play(FFmpegDownloader& user, r2::MediaPlayMessage kind, int64_t value1 = 0) {
        user.onPlayMessage(kind, value1, 0, std::string());
        flushDefaultLooper();
    }
    std::vector<int32_t> codes() {
        std::vector<int32_t> out;
        for (const auto& notice : stream->notices()) out.push_back(notice.code);
        return out;
    }
};

TEST_F(FFmpegDownloaderMessagesTest, PreloadCompletedPausesUntilThePlayerStarts) {
    auto user = openWithStream();
    auto m = manager();
    play(*user, r2::kMediaPlayMessagePreloadCompleted);
    EXPECT_EQ(m->last("pause").value, kDLManagerPauseReasonPreloadCompleted);
    EXPECT_TRUE(user->isPaused());
    play(*user, r2::kMediaPlayMessagePlayerStart);
    EXPECT_EQ(m->count("resume"), 1);
    EXPECT_FALSE(user->isPaused());

    // Once playing, a late preload completion changes nothing.
    play(*user, r2::kMediaPlayMessagePreloadCompleted);
    EXPECT_EQ(m->count("pause"), 1);
}

TEST_F(FFmpegDownloaderMessagesTest, StoppedCachingHoldsThePauseThroughPlayerStart) {
    auto user = openWithStream();
    auto m = manager();
    play(*user, r2::kMediaPlayMessagePreloadCompleted);
    play(*user, r2::kMediaPlayMessageCaching, 1);
    EXPECT_EQ(m->last("pause").value, kDLManagerPauseReasonStopCaching);
    play(*user, r2::kMediaPlayMessagePlayerStart);
    EXPECT_EQ(m->count("resume"), 0);
    EXPECT_TRUE(user->isPaused());
    play(*user, r2::kMediaPlayMessageCaching, 0);
    EXPECT_EQ(m->count("resume"), 1);
    EXPECT_FALSE(user->isPaused());
}

TEST_F(FFmpegDownloaderMessagesTest, PreparedCacheTargetPausesOnceAndZeroResumes) {
    withStream();
    settings().__setPresetValue("vl_prepared_sec", "10");
    auto user = open();
    auto m = manager();
    stream->prepared = true;
    stream->positionUs = 5'000'000;
    auto ranges = std::make_shared<DLManagerListener::PlayableRanges>();
    (*ranges)[0] = 14'000;
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->count("pause"), 0);  // 5 s + 10 s is not cached yet
    (*ranges)[0] = 20'000;
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->last("pause").value, kDLManagerPauseReasonPreparedCacheReached);
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->count("pause"), 1);

    user->onSetCachePrepared("0");
    EXPECT_EQ(m->count("resume"), 1);
    EXPECT_EQ(user->configCacheMsWhenPrepared(), 0);
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->count("pause"), 1);
}

TEST_F(FFmpegDownloaderMessagesTest, PreparedCacheAtTheStartNeedsTheTargetInsideARange) {
    withStream();
    settings().__setPresetValue("vl_prepared_sec", "10");
    auto user = open();
    auto m = manager();
    stream->prepared = true;
    stream->positionUs = 0;
    auto ranges = std::make_shared<DLManagerListener::PlayableRanges>();
    (*ranges)[0] = 9'999;
    (*ranges)[12'000] = 30'000;
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->count("pause"), 0);
    (*ranges)[0] = 10'000;
    user->onPlayableRanges(ranges, 0, false, false);
    EXPECT_EQ(m->count("pause"), 1);
}

TEST_F(FFmpegDownloaderMessagesTest, ManagerInfoBecomesStreamNotices) {
    auto user = openWithStream();
    struct Case {
        DLInfoMsgType type;
        int64_t value1;
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {DLInfoMsgTargetSizeReached, 1, {1013}},
        {DLInfoMsgPreloadInterrupted, 1, {1014}},
        {DLInfoMsgPreloadError, 1, {1015}},
        {DLInfoMsgSwitchSourceResult, 1, {1010}},
        {DLInfoMsgItemFailed, 1, {1020}},
        {DLInfoMsgIntercepted, 1, {1021}},
        {DLInfoMsgResolutionInfo, 1, {1022}},
        {DLInfoMsgSpecificDataPaths, 1, {1023}},
        {DLInfoMsgCompleted, 1, {1017}},
        {DLInfoMsgRangeSupport, 1, {1016}},
        {DLInfoMsgRangeSupport, 0, {-1, 1016}},  // unseekable first
        {DLInfoMsgPreviewInfo, -1, {1018}},
        {DLInfoMsgPreviewInfo, user->mId, {1018}},
        {DLInfoMsgPreviewInfo, user->mId + 1, {}},
        {DLInfoMsgPaused, 1, {}},
        {DLInfoMsgSize, 1, {}},  // outside 4..32
        {static_cast<DLInfoMsgType>(33), 1, {}},
    };
    for (const auto& c : cases) {
        const size_t before = stream->notices().size();
        user->onInfo(c.type, c.value1, 0, "t");
        const auto all = codes();
        EXPECT_EQ(std::vector<int32_t>(all.begin() + static_cast<long>(before), all.end()), c.codes)
            << c.type << "/" << c.value1;
    }
    EXPECT_EQ(stream->notices().back().text, "t");

    user->close();
    user->onInfo(DLInfoMsgTargetSizeReached, 1, 0, "");
    EXPECT_EQ(codes().back(), 1018);
}

TEST_F(FFmpegDownloaderMessagesTest, ByteCountsAreThrottledUnlessPreloading) {
    auto user = openWithStream();
    manager()->downloadedBytes = 4096;
    user->onInfo(DLInfoMsgDataBytes, 321, 0, "");
    EXPECT_EQ(stream->listener->lastSpeed, 321);
    EXPECT_EQ(stream->dataBytesUpdates().size(), 1u);
    for (int i = 0; i < 4; ++i) {
        clock->advanceUs(200'000);
        user->onInfo(DLInfoMsgDataBytes, 1, 0, "");
    }
    EXPECT_EQ(stream->dataBytesUpdates().size(), 1u);  // 800 ms
    clock->advanceUs(1'000);
    user->onInfo(DLInfoMsgDataBytes, 1, 0, "");
    EXPECT_EQ(stream->dataBytesUpdates().size(), 2u);
    EXPECT_EQ(stream->dataBytesUpdates().back(), 4096);
}

TEST_F(FFmpegDownloaderMessagesTest, InfoPresetsTheInstanceFacts) {
    auto user = openWithStream();
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    m->addSegment("http://h/0.ts", 0, file);
    m->addSegment("http://h/1.ts", 1, file);
    user->onInfo(DLInfoMsgFormat, 0, 0, "");
    EXPECT_EQ(settings().get("ro.instance.ts_count"), "2");
    user->onInfo(DLInfoMsgContentLength, 123456, 0, "");
    EXPECT_EQ(settings().get("ro.instance.content_length"), "123456");
    user->onInfo(DLInfoMsgCacheFilePath, 0, 0, "/cache/x");
    EXPECT_EQ(settings().get("ro.instance.cache_file_path"), "/cache/x");
    user->onInfo(DLInfoMsgServerAddress, 0, 0, "127.0.0.1");
    EXPECT_EQ(settings().get("ro.instance.ip"), "127.0.0.1");
}

TEST_F(FFmpegDownloaderMessagesTest, OptionCallbacksReachTheWrapper) {
    auto user = openWithStream();
    auto m = manager();
    struct Case {
        const char* value;
        bool needMobile;
    };
    for (const Case c : {Case{"true", false}, Case{"false", true}, Case{"TRUE", true}, Case{"", true}}) {
        user->onSetShouldCacheInMobile(c.value);
        bool precise = false, needMobile = false;
        int64_t a = 0, b = 0, d = 0, e = 0;
        user->getFlowControlLimit(precise, a, b, needMobile, d, e);
        EXPECT_EQ(needMobile, c.needMobile) << c.value;
    }
    EXPECT_EQ(user->switchSameSourceFromOption("", false), 0);
    EXPECT_EQ(user->switchSameSourceFromOption("headers:a%3D1|options:b%3D2", false), 0);
    EXPECT_EQ(m->count("switchSameSource"), 0);
    EXPECT_EQ(user->switchSameSourceFromOption("url:http%3A%2F%2Fh%2Fb.mp4|headers:a%3D1", true), 7);
    EXPECT_EQ(m->last("switchSameSource").text, "http://h/b.mp4");
    user->onSetEnablePreview("{}");
    EXPECT_EQ(m->last("enablePreview").value, user->mId);
    user->onSetDownloadSpecificData("[1]");
    EXPECT_EQ(m->last("downloadSpecificData").text, "[1]");
}

TEST_F(FFmpegDownloaderMessagesTest, StreamInfoAndSeekMessages) {
    auto user = openWithStream();
    auto m = manager();
    play(*user, r2::kMediaPlayMessageStreamInfoParsed);
    EXPECT_TRUE(user->isStreamInfoParsed());
    EXPECT_EQ(m->count("notifyStreamInfoParsed"), 1);
    EXPECT_EQ(stream->listener->openEvents, 1);
    play(*user, r2::kMediaPlayMessagePlayerSeek);
    EXPECT_EQ(m->count("notifyUserSeek"), 1);
    play(*user, r2::kMediaPlayMessageT3);
    EXPECT_TRUE(user->isT3Happened());
}

}  // namespace
}  // namespace velora::demuxtest
