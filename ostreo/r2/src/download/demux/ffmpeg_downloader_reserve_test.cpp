#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"

extern "C" {
#include <libavutil/error.h>
}

#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

namespace velora::demuxtest {
namespace {

class ReserveProbe final : public FFmpegDownloader {
public:
    using FFmpegDownloader::computeReserveRegion;
    using FFmpegDownloader::FFmpegDownloader;
};

class FFmpegDownloaderReserveTest : public DownloaderFixture {
protected:
    // An MP4 user whose stream information is parsed.
    std::shared_ptr<ReserveProbe> openMp4(int64_t contentLength, std::map<std::string, std::string> values = {}) {
        withStream();
        for (const auto& [key, value] : values) settings().__setPresetValue(key, value);
        auto user = open<ReserveProbe>();
        user->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
        user->setMovState(2, 0);
        user->onInfo(DLInfoMsgContentLength, contentLength, 0, "");
        return user;
    }
    static FFmpegDownloader::ReserveRegion region(ReserveProbe& user, bool* ok = nullptr) {
        bool found = false;
        auto r = user.computeReserveRegion(found);
        if (ok != nullptr) *ok = found;
        return r;
    }
};

using Region = FFmpegDownloader::ReserveRegion;

TEST_F(FFmpegDownloaderReserveTest, MoovAfterMdatKeepsTheTail) {
    auto user = openMp4(100'000'000);
    user->setMovState(1, 1'000'000);
    user->setMovState(3, 0);
    stream->positionUs = 0;
    EXPECT_EQ(region(*user), (Region{{0, 10'000'000}, {0, 5'000'000}, {98'998'976, 99'999'999}}));
    EXPECT_EQ(user->getCleanReserveRegion(), "0_10000000|98998976_99999999");
}

TEST_F(FFmpegDownloaderReserveTest, TailNeverStartsBeforeTheAheadEnd) {
    auto user = openMp4(3'000'000, {{"vl_cc_rs", "1000"}});
    user->setMovState(1, 1'000'000);
    user->setMovState(3, 0);
    stream->bytesPerMs = 100;
    stream->positionUs = 20'000'000;
    EXPECT_EQ(region(*user), (Region{{0, 100'000}, {1'000'000, 2'500'000}, {2'500'000, 2'999'999}}));
}

TEST_F(FFmpegDownloaderReserveTest, FiftyMebibytesAtMost) {
    // Head 36.2 s and the 15 s around the play position at 1024 bytes a ms.
    auto user = openMp4(int64_t{1} << 30, {{"vl_cc_rs", "36200"}});
    stream->bytesPerMs = 1024;
    stream->positionUs = 20'000'000;
    bool ok = false;
    const Region exact = region(*user, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(exact[0].second - exact[0].first + exact[1].second - exact[1].first, 52'428'800);
    EXPECT_FALSE(user->getCleanReserveRegion().empty());
    stream->beforeShift = -1;
    region(*user, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(user->getCleanReserveRegion(), "");
}

TEST_F(FFmpegDownloaderReserveTest, MoofPositionsForFragmentedFiles) {
    auto user = openMp4(100'000'000);
    user->setMovState(2, 1);
    stream->moofInfo = true;
    stream->positionUs = 0;
    EXPECT_EQ(region(*user), (Region{{0, 20'000'000}, {0, 10'000'000}}));
}

TEST_F(FFmpegDownloaderReserveTest, PlaylistsKeepSegmentNumbersWithoutALimit) {
    withStream();
    auto user = open<ReserveProbe>();
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    m->setTsByTime({{0, 0}, {5000, 1}, {10'000, 2}, {15'000, 3}, {20'000, 4}, {25'000, 5}, {30'000, 6}, {35'000, 7}});
    user->onInfo(DLInfoMsgFormat, 0, 0, "");
    user->onPlayMessage(r2::kMediaPlayMessageStreamInfoParsed, 0, 0, "");
    stream->positionUs = 30'000'000;
    EXPECT_EQ(region(*user), (Region{{0, 2}, {4, 7}}));
    EXPECT_EQ(user->getCleanReserveRegion(), "0_2|4_7");
}

TEST_F(FFmpegDownloaderReserveTest, NoRegionWithoutWhatItNeeds) {
    withStream();
    auto unparsed = open<ReserveProbe>({{"cache_key", "a"}});
    unparsed->setMovState(2, 0);
    unparsed->onInfo(DLInfoMsgContentLength, 1000, 0, "");
    EXPECT_EQ(unparsed->getCleanReserveRegion(), "");

    auto noType = openMp4(1000);
    noType->setMovState(2, -1);
    EXPECT_EQ(noType->getCleanReserveRegion(), "");
    auto noSize = openMp4(0);
    EXPECT_EQ(noSize->getCleanReserveRegion(), "");
}

TEST_F(FFmpegDownloaderReserveTest, StopBeginKeepsTheRegionForClose) {
    auto user = openMp4(100'000'000);
    auto m = manager();
    stream->positionUs = 0;
    user->onPlayMessage(r2::kMediaPlayMessageStopBegin, 0, 0, "");
    EXPECT_EQ(user->cleanReserveRegion(), "0_10000000");
    user->close();
    EXPECT_EQ(m->last("setCleanReserveRegion").text, "0_10000000");
}

TEST_F(FFmpegDownloaderReserveTest, StatisticsOfTheUser) {
    withStream();
    auto user = open();
    auto second = open();
    auto m = manager();
    uint8_t buffer[8];
    user->read(buffer, 8);
    m->readResult = -5;
    user->read(buffer, 8);
    user->read(buffer, 8);
    user->seek(100, SEEK_SET);

    VeloraStat stat(7);
    user->onCollectStat(&stat);
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_POSITION), "100");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_ERROR_CODE), "-5");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_READ_ERROR_COUNT), "2");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_UNEXPECTED_SEEK_COUNT), "1");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_DL_DONWLOADER_STATE), "0,0");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_DL_MANAGER_USER_COUNT), "2");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_MOOV_SIZE), "");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_EXIT_READ_WAIT_TIME), "");

    second->close();
    user->pause(kDLManagerPauseReasonStopCaching);
    user->close();
    VeloraStat after(7);
    user->onCollectStat(&after);
    EXPECT_EQ(after.get(VeloraStat::STAT_KEY_DL_DONWLOADER_STATE), "1,1");
    EXPECT_EQ(after.get(VeloraStat::STAT_KEY_DL_MANAGER_USER_COUNT), "");
}

TEST_F(FFmpegDownloaderReserveTest, ABlockedReadReportsItsWait) {
    auto user = open();
    auto m = manager();
    VeloraStat during(7);
    m->duringRead = [&] {
        clock->advanceUs(1'500'000);
        user->onCollectStat(&during);
    };
    uint8_t byte = 0;
    ASSERT_EQ(user->read(&byte, 1), 1);
    EXPECT_EQ(during.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_EXIT_READ_WAIT_TIME), "1500");
    m->duringRead = nullptr;
    VeloraStat after(7);
    user->onCollectStat(&after);
    EXPECT_EQ(after.get(VeloraStat::STAT_KEY_FFMPEG_DOWNLOADER_EXIT_READ_WAIT_TIME), "");
}

TEST_F(FFmpegDownloaderReserveTest, InvalidDataSamplesTheFileHead) {
    withStream();
    VeloraStat stat(7);
    stream->source->stat = &stat;
    auto user = open();
    auto m = manager();
    m->serveText("key1", std::string("\x01\xAB", 2) + std::string(38, 'z'));
    user->onPlayMessage(r2::kMediaPlayMessageOpenError, AVERROR_INVALIDDATA, 0, "");
    const std::string hex = stat.get(VeloraStat::STAT_KEY_INVALID_DATA_FILE_HEADER);
    EXPECT_EQ(hex.size(), 80u);
    EXPECT_EQ(hex.substr(0, 6), "01ab7a");
    EXPECT_EQ(m->count("getStatData"), 1);

    // Only the first open attempt reports.
    stream->retryCount = 1;
    user->onPlayMessage(r2::kMediaPlayMessageOpenError, AVERROR_INVALIDDATA, 0, "");
    EXPECT_EQ(m->count("getStatData"), 1);
}

}  // namespace
}  // namespace velora::demuxtest
