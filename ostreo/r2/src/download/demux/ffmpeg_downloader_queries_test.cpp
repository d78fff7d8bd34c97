extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

namespace velora::demuxtest {
namespace {

class FFmpegDownloaderQueriesTest : public DownloaderFixture {
protected:
    std::shared_ptr<FFmpegDownloader> openWith(const std::map<std::string, std::string>& values, int n = 0) {
        withStream();
        for (const auto& [key, value] : values) settings().__setPresetValue(key, value);
        return open({{"cache_key", "queries" + std::to_string(n)}});
    }
};

TEST_F(FFmpegDownloaderQueriesTest, TaskReuseFollowsTheStrategy) {
    struct Case {
        const char* allow;
        const char* strategy;
        bool t3;
        bool parsed;
        bool firstPackets;
        bool reuse;
    };
    const Case cases[] = {
        {"1", "2", false, true, false, false},  // T3 not yet
        {"1", "2", true, false, false, true},
        {"1", "2", true, false, true, false},   // reading the first packets after a seek
        {"1", "3", true, false, false, false},  // stream information not parsed
        {"1", "3", false, true, false, true},
        {"1", "1", false, false, false, true},
        {"0", "1", true, true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto user = openWith({{"vl_enable_reuse_dltask", c.allow}, {"vl_reuse_dltask_st", c.strategy}}, n++);
        if (c.t3) user->onPlayMessage(r2::kMediaPlayMessageT3, 0, 0, "");
        if (c.parsed) user->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
        stream->readingFirstPackets = c.firstPackets;
        EXPECT_EQ(user->isAllowReuseDLTask(), c.reuse) << n;
    }
}

TEST_F(FFmpegDownloaderQueriesTest, CustomRequestHeaderTypes) {
    // A cloud play: custom request headers are on.
    auto user = openWith({{"rw.instance.add_stat", "b_type=3"}});
    ASSERT_TRUE(user->isNeedAddCustomRequestHeader());
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    for (int i = 0; i < 20; ++i) m->addSegment("http://h/" + std::to_string(i) + ".ts", i, file, 2000);

    // The player seeks to segment 10; the buffer budget covers 10..14.
    stream->readingFirstPackets = true;
    stream->maxBufferMs = 10'000;
    AVDictionary* dict = nullptr;
    ASSERT_EQ(user->hlsOpenTs("http://h/10.ts", 0, interrupt, &dict), 0);
    stream->readingFirstPackets = false;
    auto headerFor = [&](int32_t tsNo, bool flag) {
        std::string headers;
        user->addCustomRequestHeadersIfNeeded(tsNo, flag, headers);
        return headers;
    };
    EXPECT_EQ(headerFor(12, false), "Velora-Action: 1\r\n");
    EXPECT_EQ(headerFor(14, false), "Velora-Action: 1\r\n");
    EXPECT_EQ(headerFor(15, true), "Velora-Action: 2\r\n");
    EXPECT_EQ(headerFor(15, false), "");
    // A forward jump before the stream information asks for the moov box.
    user->seek(900, SEEK_SET);
    ASSERT_TRUE(user->isForwardSeekBeforeParse());
    EXPECT_EQ(headerFor(15, false), "Velora-Action: 3\r\n");

    // Opening a segment outside the range forgets it.
    ASSERT_EQ(user->hlsOpenTs("http://h/16.ts", 0, interrupt, &dict), 0);
    EXPECT_EQ(headerFor(12, true), "Velora-Action: 2\r\n");
}

TEST_F(FFmpegDownloaderQueriesTest, SampleEntryQueryIsCachedPerSeekPosition) {
    auto user = openWith({});
    user->findMovStreamsReadingSampleEntry();
    user->findMovStreamsReadingSampleEntry();
    EXPECT_EQ(stream->sampleQueries, 1);
    user->seek(300, SEEK_SET);
    user->findMovStreamsReadingSampleEntry();
    EXPECT_EQ(stream->sampleQueries, 2);
}

TEST_F(FFmpegDownloaderQueriesTest, RequestFileOpensWhatIsNotScheduledSoon) {
    auto user = openWith({});
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    m->nextNeedTs = 5;
    m->addSegment("http://h/9.ts", 9, file);
    EXPECT_TRUE(user->requestFile("7", 0, -1));
    EXPECT_EQ(m->count("hlsOpenTs"), 0);
    const std::string index = std::string("queries0") + std::string(CacheUtils::ContentsSuffix) + "/";
    EXPECT_TRUE(user->requestFile("9", 0, -1));
    EXPECT_EQ(m->last("hlsOpenTs").value, 9);
    EXPECT_EQ(user->getCurrentReadUrlIndex(), index + "9");
    EXPECT_TRUE(user->requestFile("3.key", 0, -1));
    EXPECT_EQ(m->last("hlsOpenKey").value, 3);
    EXPECT_EQ(user->getCurrentReadUrlIndex(), index + "3.key");
    EXPECT_TRUE(user->requestFile("", 0, -1));
}

TEST_F(FFmpegDownloaderQueriesTest, RequestFileOnASingleFileSeeks) {
    auto user = openWith({});
    EXPECT_TRUE(user->requestFile("any", 400, -1));
    EXPECT_EQ(user->readPosition(), 400);
    // Beyond the known size the seek lands at the end and still succeeds.
    EXPECT_TRUE(user->requestFile("any", 5000, -1));
    EXPECT_EQ(user->readPosition(), 1000);
}

TEST_F(FFmpegDownloaderQueriesTest, AnswersWithoutAStream) {
    auto user = open();
    EXPECT_EQ(user->getTimePositionMsByBytePosition(10, false, 0), 0);
    EXPECT_EQ(user->getBytePositionByTimePositionMs(10, 0), 0);
    EXPECT_EQ(user->getBitRate(), -1);
    EXPECT_EQ(user->getCurrentPlayTimePositionMs(), -1);
    EXPECT_EQ(user->getDownloadUserRetryCount(), -1);
    EXPECT_FALSE(user->isAllowReuseDLTask());
    EXPECT_FALSE(user->isNeedAddCustomRequestHeader());
    EXPECT_EQ(user->getInitFileCachedBytes(), 0);
}

}  // namespace
}  // namespace velora::demuxtest
