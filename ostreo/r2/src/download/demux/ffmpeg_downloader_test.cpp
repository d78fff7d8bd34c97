#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstdint>
#include <fstream>
#include <string>
#include <limits>

#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/download/dl_read_codes.h"
#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

namespace velora::demuxtest {
namespace {

class FFmpegDownloaderTest : public DownloaderFixture {};

TEST_F(FFmpegDownloaderTest, OpenConsumesTheOptionsAndTheFirstEntryOfANameWins) {
    auto user = std::make_shared<FFmpegDownloader>(clock);
    users.push_back(user);
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "cache_key", "k9", 0);
    av_dict_set(&dict, "media_byte_offset", "100", 0);
    av_dict_set(&dict, "x", "first", 0);
    av_dict_set(&dict, "x", "second", AV_DICT_MULTIKEY);
    ASSERT_EQ(user->open(kMediaUrl, 0, &dict, interrupt), 0);
    EXPECT_EQ(dict, nullptr);
    auto m = manager();
    EXPECT_EQ(m->key, "k9");
    EXPECT_EQ(m->lastStartOptions().at("x"), "first");
    EXPECT_EQ(user->readPosition(), 100);
    EXPECT_EQ(user->getCurrentReadUrlIndex(), "k9");
}

TEST_F(FFmpegDownloaderTest, MediaByteOffsetShiftsPositionsAndSize) {
    auto user = open({{"media_byte_offset", "100"}});
    EXPECT_EQ(user->seek(0, SEEK_CUR), 0);
    EXPECT_EQ(user->seek(0, AVSEEK_SIZE), 900);
    EXPECT_EQ(user->seek(50, SEEK_SET), 50);
    EXPECT_EQ(user->readPosition(), 150);
    uint8_t byte = 0;
    ASSERT_EQ(user->read(&byte, 1), 1);
    EXPECT_EQ(byte, 150);
}

TEST_F(FFmpegDownloaderTest, SeekWhenceTable) {
    struct Case {
        int64_t offset;
        int whence;
        int64_t size;  // -2: the file's 1000 bytes
        int64_t result;
        int64_t position;
    };
    const Case cases[] = {
        {300, SEEK_SET, -2, 300, 300},
        {0, SEEK_SET, -2, 0, 0},  // already there
        {-10, SEEK_END, -2, 990, 990},
        {25, SEEK_CUR, -2, 25, 25},
        {0, SEEK_CUR, -2, 0, 0},
        {0, AVSEEK_SIZE, -2, 1000, 0},
        {-5, SEEK_CUR, -2, AVERROR(EINVAL), 0},
        {0, 3, -2, AVERROR(EINVAL), 0},
        {0, SEEK_END, -1, AVERROR(ENOSYS), 0},
        {5000, SEEK_SET, -1, 5000, 5000},  // unknown size: nothing to clamp to
    };
    for (const auto& c : cases) {
        auto user = open();
        manager()->sizeOverride = c.size;
        EXPECT_EQ(user->seek(c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
        EXPECT_EQ(user->readPosition(), c.position) << c.offset << "/" << c.whence;
        user->close();
        users.clear();
    }
}

// Seek offsets are what the demuxer read from the file: a target past the
// int64 range is refused and the position stays.
TEST_F(FFmpegDownloaderTest, SeeksPastTheInt64RangeAreRefused) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t offset;
        int whence;
        int64_t result;
        int64_t position;
    };
    const Case cases[] = {
        {kMax, SEEK_SET, AVERROR(EINVAL), 110},  // 100 + offset
        {kMax - 100, SEEK_SET, 900, 1000},       // just representable: to the end
        {kMax, SEEK_CUR, AVERROR(EINVAL), 110},
        {kMax, SEEK_END, AVERROR(EINVAL), 110},
        {std::numeric_limits<int64_t>::min(), SEEK_END, AVERROR(EINVAL), 110},
    };
    for (const auto& c : cases) {
        auto user = open({{"media_byte_offset", "100"}});
        uint8_t buffer[10];
        ASSERT_EQ(user->read(buffer, 10), 10);
        EXPECT_EQ(user->seek(c.offset, c.whence), c.result) << c.offset << "/" << c.whence;
        EXPECT_EQ(user->readPosition(), c.position) << c.offset << "/" << c.whence;
        user->close();
        users.clear();
    }
}

// A seek to or beyond the end must land at the end: the demuxer then reads
// the end of data, never the bytes of the position it left.
TEST_F(FFmpegDownloaderTest, SeekAtOrBeyondTheEndMovesToTheEnd) {
    for (int64_t target : {int64_t{1000}, int64_t{5000}}) {
        auto user = open();
        uint8_t buffer[10];
        ASSERT_EQ(user->read(buffer, 10), 10);
        EXPECT_EQ(user->seek(target, SEEK_SET), 1000);
        EXPECT_EQ(user->readPosition(), 1000);
        EXPECT_EQ(user->read(buffer, 10), 0);
        EXPECT_EQ(manager()->count("notifySeeked"), 1);
        user->close();
        users.clear();
    }
}

TEST_F(FFmpegDownloaderTest, SeekReasonsAndUnexpectedSeeks) {
    auto s = withStream(false);
    auto user = open();
    auto m = manager();

    s->readingFirstPackets = true;
    user->seek(400, SEEK_SET);
    EXPECT_EQ(m->last("notifySeeked").value, 1);
    EXPECT_EQ(user->getUnexpectedSeekCount(), 0);
    EXPECT_FALSE(user->isForwardSeekBeforeParse());

    s->readingFirstPackets = false;
    user->seek(100, SEEK_SET);
    EXPECT_EQ(m->last("notifySeeked").value, 3);
    EXPECT_EQ(user->getUnexpectedSeekCount(), 1);
    EXPECT_FALSE(user->isForwardSeekBeforeParse());

    // A forward jump before any stream information: the moov box at the end.
    user->seek(900, SEEK_SET);
    EXPECT_EQ(m->last("notifySeeked").value, 2);
    EXPECT_TRUE(user->isForwardSeekBeforeParse());
    uint8_t byte = 0;
    user->read(&byte, 1);
    EXPECT_FALSE(user->isForwardSeekBeforeParse());
}

TEST_F(FFmpegDownloaderTest, ReadCountsBytesAndErrors) {
    auto user = open();
    uint8_t buffer[600];
    EXPECT_EQ(user->read(buffer, 600), 600);
    EXPECT_EQ(user->read(buffer, 600), 400);
    EXPECT_EQ(user->read(buffer, 600), 0);
    EXPECT_EQ(user->getTotalReadBytes(), 1000);
    manager()->readResult = -60;
    EXPECT_EQ(user->read(buffer, 600), -60);
    EXPECT_EQ(user->readPosition(), 1000);
}

TEST_F(FFmpegDownloaderTest, SegmentNumberFromSequenceNumberElseFromOffset) {
    auto user = open();
    auto m = manager();
    m->mediaType = kDLMediaTypeM3u8Vod;
    m->addSegment("http://h/s3.ts", 3, file);
    m->addSegment("http://h/s4.ts", 4, file);
    struct Case {
        const char* url;
        const char* sequence;  // null: absent
        int32_t tsNo;
    };
    const Case cases[] = {
        {"http://h/s3.ts", "103", 3},  // known sequence number
        {"http://h/s4.ts", "999", 4},  // unknown: by URL and offset
        {"http://h/s4.ts", nullptr, 4},
        {"http://h/s4.ts", "-1", 4},
    };
    for (const auto& c : cases) {
        AVDictionary* dict = nullptr;
        av_dict_set(&dict, "offset", "0", 0);
        if (c.sequence != nullptr) av_dict_set(&dict, "cur_seq_no", c.sequence, 0);
        EXPECT_EQ(user->hlsOpenTs(c.url, 0, interrupt, &dict), 0) << c.url;
        av_dict_free(&dict);
        EXPECT_EQ(user->getCurrentOpeningTsNo(), c.tsNo);
        EXPECT_EQ(user->getCurrentReadUrlIndex(), CacheUtils::getTsUrlHash("key1", c.url, c.tsNo));
        EXPECT_EQ(m->last("hlsOpenTs").value, c.tsNo);
    }
    uint8_t byte = 0;
    EXPECT_EQ(user->hlsRead(&byte, 1), 1);
}

// The server replaces the segment being read by another version. With none
// of its bytes handed on yet, the segment is read again from its first byte;
// once some went on, the read goes on only when the new version starts with
// them, and fails for good otherwise. The next segment, and the main file,
// read on.
TEST_F(FFmpegDownloaderTest, ASegmentReplacedUnderItsReadIsNotReadOnInOtherBytes) {
    auto user = open();
    auto m = manager();
    uint8_t buffer[300];
    ++m->entryVersion;
    EXPECT_EQ(user->read(buffer, 300), 300) << "the main file is not watched";

    m->mediaType = kDLMediaTypeM3u8Vod;
    m->addSegment("http://h/s0.ts", 0, file);
    m->addSegment("http://h/s1.ts", 1, file);
    AVDictionary* dict = nullptr;
    ASSERT_EQ(user->hlsOpenTs("http://h/s0.ts", 0, interrupt, &dict), 0);
    const std::string segment = user->getCurrentReadUrlIndex();
    bool replaceOnce = true;
    m->duringRead = [&] {
        if (replaceOnce) ++m->entryVersion;
        replaceOnce = false;
    };
    int reads = m->readCount();
    EXPECT_EQ(user->hlsRead(buffer, 300), 300);
    EXPECT_EQ(m->readCount(), reads + 2) << "read again in the new version";
    EXPECT_EQ(user->readPosition(), 300);

    // Another version of the same bytes: checked, then read on.
    ++m->entryVersion;
    reads = m->readCount();
    EXPECT_EQ(user->hlsRead(buffer, 300), 300);
    EXPECT_EQ(m->readCount(), reads + 3);
    EXPECT_EQ(user->readPosition(), 600);

    // Other bytes from the 11th on.
    std::string other(1000, '\0');
    ASSERT_EQ(m->readResult.load(), 1);
    {
        std::ifstream in(file, std::ios::binary);
        in.read(other.data(), static_cast<std::streamsize>(other.size()));
    }
    other[10] = static_cast<char>(other[10] ^ 0x5a);
    m->serveText(segment, other);
    ++m->entryVersion;
    EXPECT_EQ(user->hlsRead(buffer, 300), kDLReadItemReplaced);
    EXPECT_EQ(user->hlsRead(buffer, 300), kDLReadItemReplaced) << "stays failed";
    EXPECT_EQ(user->readPosition(), 600);

    ASSERT_EQ(user->hlsOpenTs("http://h/s1.ts", 0, interrupt, &dict), 0);
    EXPECT_EQ(user->hlsRead(buffer, 300), 300);
    av_dict_free(&dict);
}

TEST_F(FFmpegDownloaderTest, KeyAndInitSectionOpensNeedASequenceNumber) {
    auto user = open();
    auto m = manager();
    m->addInitSection(6, 2);
    AVDictionary* none = nullptr;
    EXPECT_EQ(user->hlsOpenKey("http://h/k.key", 0, interrupt, &none), -1);
    EXPECT_EQ(user->hlsOpenInitSection("http://h/init.mp4", 0, interrupt, &none), -1);

    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "seq_no", "6", 0);
    EXPECT_EQ(user->hlsOpenInitSection("http://h/init.mp4", 0, interrupt, &dict), 0);
    EXPECT_EQ(user->getCurrentReadUrlIndex(), CacheUtils::getM3u8InitSectionUrlHash("key1", 2));
    av_dict_set(&dict, "seq_no", "7", 0);  // no init section for 7
    EXPECT_EQ(user->hlsOpenInitSection("http://h/init.mp4", 0, interrupt, &dict), -1);
    av_dict_free(&dict);
}

TEST_F(FFmpegDownloaderTest, ClosedUserOpensNoSegment) {
    auto user = open();
    manager()->addSegment("http://h/s0.ts", 0, file);
    user->close();
    AVDictionary* dict = nullptr;
    EXPECT_EQ(user->hlsOpenTs("http://h/s0.ts", 0, interrupt, &dict), -1);
    EXPECT_EQ(manager()->count("hlsOpenTs"), 0);
}

TEST_F(FFmpegDownloaderTest, ClassifiesHlsItemsByTheSegmentTable) {
    auto user = open({}, "http://h/v/index.m3u8");
    auto m = manager();
    m->addSegment("http://h/v/s0.ts", 0, file);
    m->addInitSection(1, 0);
    int32_t number = -1;
    EXPECT_EQ(user->classifyHlsItem("http://h/v/index.m3u8", 0, number), kDLHlsItemPlaylist);
    EXPECT_EQ(user->classifyHlsItem("http://h/v/low/index.m3u8?t=1", 0, number), kDLHlsItemPlaylist);
    EXPECT_EQ(user->classifyHlsItem("http://h/v/s0.ts", 0, number), kDLHlsItemSegment);
    EXPECT_EQ(number, 0);
    // Keys and init sections belong to the segment opened next.
    EXPECT_EQ(user->classifyHlsItem("http://h/v/k.bin", 0, number), kDLHlsItemKey);
    EXPECT_EQ(number, 0);
    AVDictionary* dict = nullptr;
    EXPECT_EQ(user->hlsOpenTs("http://h/v/s0.ts", 0, interrupt, &dict), 0);
    EXPECT_EQ(user->classifyHlsItem("http://h/v/init.mp4", 0, number), kDLHlsItemInitSection);
    EXPECT_EQ(number, 1);
    // A key the playlist names belongs to its segment, wherever a seek went.
    m->addKey("http://h/v/k7.bin", 7);
    EXPECT_EQ(user->classifyHlsItem("http://h/v/k7.bin", 0, number), kDLHlsItemKey);
    EXPECT_EQ(number, 7);
}

TEST_F(FFmpegDownloaderTest, MovStateReports) {
    auto s = withStream(false);
    auto user = open();
    clock->advanceUs(5'000'000);
    EXPECT_EQ(user->setMovState(1, 4096), 0);
    EXPECT_EQ(user->setMovState(2, 1), 0);
    EXPECT_EQ(user->setMovState(3, 0), 0);
    EXPECT_EQ(user->setMovState(4, 77), 0);
    EXPECT_EQ(user->setMovState(9, 1), 0);
    EXPECT_EQ(user->getMovType(), 1);
    ASSERT_EQ(s->notices().size(), 1u);
    EXPECT_EQ(s->notices()[0].code, 1019);
    EXPECT_EQ(s->notices()[0].value1, 77);

    VeloraStat stat(7);
    user->onCollectStat(&stat);
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_MOOV_SIZE), "4096");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_MOOV_AFTER_MDAT), "1");
    EXPECT_EQ(stat.get(VeloraStat::STAT_KEY_MOV_TYPE), "1");
}

TEST_F(FFmpegDownloaderTest, CloseStopsTheWrapperAndClearsTheObserver) {
    auto s = withStream(false);
    auto user = open();
    EXPECT_EQ(s->observer(), user);
    EXPECT_EQ(user->close(), 0);
    EXPECT_EQ(s->observer(), nullptr);
    EXPECT_EQ(manager()->count("stop"), 1);
    EXPECT_EQ(manager()->count("setCleanReserveRegion"), 0);
}

}  // namespace
}  // namespace velora::demuxtest
