// The data source's statistics over a real MP4 made by ffmpeg, recording
// tracks and a fake clock: stalls counted by reason (short ones taken back),
// seek bufferings apart, the start-up time, the waits a play leaves inside,
// and the network, drop, GOP and page figures of a commit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/command_output.h"

namespace velora {
namespace {

using sourcetest::RecordingTrack;
using sourcetest::SourceTestBoard;
namespace fs = std::filesystem;

// Runs a real FFmpegDataSource over a generated three-second MP4 while the tests move a fake clock
// by hand, so the expected durations follow from the amounts advanced. Bufferings are mostly
// driven by messages: 1004 starts one, 1005 ends it, and the first number after the code is the
// reason. Figures come out in two places: the StatPlayer's own statistics object, filled while the
// play runs, and a fresh object handed to statCommit. The open() helper has to run first, since it
// creates the source that the other helpers use.
constexpr int64_t kStart = 10000000;

// The player side as the statistics see it: first play, position, birth,
// seek start, and a statistics object with event tracking on.
class StatPlayer final : public DataSourcePlayer, public CommonParamGetter {
public:
    // The statistics share the source's clock and get a plain pointer to this player, so the
    // player has to live as long as they may ask it for parameters.
    explicit StatPlayer(std::shared_ptr<const turbo::Clock> clock) : stat(std::make_shared<VeloraStat>(3)) {
        stat->setClock(std::move(clock));
        stat->setCommonParamGetter(this);
        stat->setEventTrackEnabled(true);
    }
    void seekFinished() override {}
    int64_t getVideoDurationUs() override { return 0; }
    bool isFirstPlayHappened() override { return firstPlay; }
    std::shared_ptr<VeloraStat> getVeloraStat() override { return stat; }
    int64_t getPlayerBornTimeUs() override { return bornUs; }
    int64_t getMediaPlayerPositionUs() override { return positionUs; }
    int64_t getCurrentPositionUs() override { return positionUs; }
    int64_t getSeekStartTimeUs() override { return seekStartUs; }
    // Takes the mutex because the list is read by a test body while the source may report from
    // another thread.
    void onT3(int64_t t3Ms, int64_t beginMs, int64_t endMs) override {
        std::lock_guard guard(mutex);
        t3s.push_back({t3Ms, beginMs, endMs});
    }

    std::shared_ptr<VeloraStat> stat;
    // Tells start-up from stall: a buffering that begins while this is false belongs to the
    // start-up. Tests set these fields directly, before the step that should see them.
    bool firstPlay = false;
    int64_t bornUs = 0;
    int64_t positionUs = 0;
    int64_t seekStartUs = 0;
    std::mutex mutex;
    std::vector<std::vector<int64_t>> t3s;
};

class DataSourceStatTest : public ::testing::Test {
protected:
    // Runs once for the suite, as the tests only read the file. Scene-cut key frames are switched
    // off and the group is fixed at 25 frames at 25 a second, which gives the 1000 ms expected
    // later in an_avg_gop_t. The process id in the directory name keeps parallel runs apart.
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("data_source_stat_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        // One key frame a second.
        testsupport::CommandOutput(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
            "-c:v libx264 -pix_fmt yuv420p -profile:v main -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac '" +
            (*dir / "av.mp4").string() + "' 2>/dev/null");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    void TearDown() override {
        // A test that resets the source itself leaves null here. Stopping comes before the
        // fixture's members go, because the source was given a plain pointer to the player.
        if (source) source->stop();
    }

    void open(bool withPlayer = true) {
        // Moves the clock ten seconds on, so times taken from here differ clearly from the zeros
        // that the player's fields start with.
        clock->advanceUs(kStart);
        settings->__setPresetValue("vl_ds_retry_sleep", "0");
        source = std::make_shared<FFmpegDataSource>(
            (*dir / "av.mp4").string(), settings,
            sourcetest::recordingTrackFactory(board, made, std::make_shared<std::mutex>()), clock);
        // The player has to be attached before init, which already writes the format and codec
        // figures into its statistics.
        if (withPlayer) source->setMediaPlayer(&player);
        ASSERT_EQ(source->init(), 0);
        // One video and one audio track, in that order: made[0] is video and made[1] is audio.
        ASSERT_EQ(made->size(), 2u);
    }

    // The start-up buffering, `ms` long, ended by full queues.
    void startUp(int64_t ms) {
        source->notifyDataSourceMsg(1004, 0, 0, std::string());
        clock->advanceUs(ms * 1000);
        source->notifyDataSourceMsg(1005, 5, 0, std::string());
        // Set only after the end message, so the whole buffering still counts as start-up and the
        // next 1004 is taken for a stall.
        player.firstPlay = true;
    }

    // Takes microseconds, unlike startUp. The start reason ends up in the key a_bs plus its
    // number, the end reason in a_be plus its number.
    void stall(int64_t startReason, int64_t us, int64_t endReason) {
        source->notifyDataSourceMsg(1004, startReason, 0, std::string());
        clock->advanceUs(us);
        source->notifyDataSourceMsg(1005, endReason, 0, std::string());
    }

    // Seeks and waits until every input landed (the tracks got their marker).
    void seekAndLand(int64_t timeUs) {
        ASSERT_TRUE(source->seekTrackTo(0, timeUs, false, false));
        std::unique_lock lock(board->mutex);
        // Hang guard only.
        ASSERT_TRUE(board->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            // One marker per track is enough, so this helper fits one seek per opened source; the
            // counts are not set back here.
            for (const auto& track : *made) {
                if (track->seekMarkers == 0) return false;
            }
            return true;
        }));
    }

    std::string committed(const std::string& key, bool isExit = false) {
        // A fresh object holds nothing but what this commit writes, so an empty string means that
        // the commit left the key out.
        auto stat = std::make_shared<VeloraStat>(3);
        source->statCommit(isExit, stat);
        return stat->get(key);
    }

    // Made and deleted by the suite hooks, so it is valid from before the first test until after
    // the last.
    static fs::path* dir;
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    // Members are built in the order they are declared, so the clock above has to stay ahead of
    // the player that takes it.
    StatPlayer player{clock};
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<SourceTestBoard> board = std::make_shared<SourceTestBoard>();
    std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made =
        std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
    std::shared_ptr<FFmpegDataSource> source;
};

fs::path* DataSourceStatTest::dir = nullptr;

TEST_F(DataSourceStatTest, StallsCountByReasonAndShortOnesAreTakenBack) {
    open();
    // Taken after open() moved the clock, so the 1200 ms of start-up are exactly what lies between
    // this moment and the first stall, as an_fu_bs expects below.
    player.stat->setUserPlayBeginTimeUs(clock->nowUs());
    // Before the first play a buffering is start-up, never a stall.
    startUp(1200);
    // A count of zero is left out of the commit, not written as 0.
    EXPECT_EQ(committed("an_buf_s_c"), "");
    player.positionUs = 7300000;
    stall(4, 2000, 4);      // 2 ms: a hiccup
    stall(6, 400000, 5);    // counted
    stall(4, 3000, 3);      // exactly 3 ms: still a hiccup
    stall(2, 1250000, 14);  // counted
    auto stat = std::make_shared<VeloraStat>(3);
    source->statCommit(false, stat);
    EXPECT_EQ(stat->get("an_buf_s_c"), "2");
    EXPECT_EQ(stat->get("an_buf_c_c"), "2");
    EXPECT_EQ(stat->get("an_buf_e_c"), "2");
    // The stalls of 2 and 3 ms leave no time behind: 400 + 1250 = 1650.
    EXPECT_EQ(stat->get("an_buf_t_dur"), "1650");
    // The position when the first stall began, even though it was taken back.
    EXPECT_EQ(stat->get("a_ptwb"), "7300");
    // Both stalls that started for reason 4 were short, so their count is back at zero and the key
    // is missing. The same holds for end reasons 4 and 3 below.
    EXPECT_EQ(stat->get("a_bs4"), "");
    EXPECT_EQ(stat->get("a_bs6"), "1");
    EXPECT_EQ(stat->get("a_bs2"), "1");
    EXPECT_EQ(stat->get("a_be5"), "1");
    EXPECT_EQ(stat->get("a_be14"), "1");
    EXPECT_EQ(stat->get("a_be4"), "");
    EXPECT_EQ(stat->get("a_be3"), "");
    // The player's own record: every stall's time, hiccups included, and
    // the first stall's moment once, since the player's birth (0 here).
    EXPECT_EQ(player.stat->get("an_buf_dur"), "2|400|3|1250");
    StatMap all;
    player.stat->getStat(all);
    EXPECT_EQ(all["an_fu_bs"], "1200");
    const std::string events = player.stat->get("an_event_track");
    EXPECT_NE(events.find("bs:"), std::string::npos) << events;
    EXPECT_NE(events.find("be:tp@1^"), std::string::npos) << events;
}

TEST_F(DataSourceStatTest, SeekBufferingsCountApartAndOnlyTheSeekEndKeepsSeeking) {
    open();
    startUp(500);
    seekAndLand(1000000);
    // The seek must be under way when 1004 arrives, for that is what makes the next bufferings
    // count as seek bufferings.
    ASSERT_TRUE(source->isSeeking());
    // Ended by a newer seek: no count, and the seek goes on.
    stall(0, 900000, 15);
    EXPECT_TRUE(source->isSeeking());
    stall(0, 700000, 5);
    EXPECT_FALSE(source->isSeeking());
    stall(3, 500000, 5);
    auto stat = std::make_shared<VeloraStat>(3);
    source->statCommit(false, stat);
    EXPECT_EQ(stat->get("a_sbe5"), "1");
    EXPECT_EQ(stat->get("a_sbe15"), "");
    // Only the buffering after the seek was a stall.
    EXPECT_EQ(stat->get("an_buf_s_c"), "1");
    EXPECT_EQ(stat->get("a_bs3"), "1");
    EXPECT_EQ(stat->get("a_bs0"), "");
    EXPECT_EQ(stat->get("a_be5"), "1");
    // The 900 and 700 ms spent inside the seek are not part of the stall time.
    EXPECT_EQ(stat->get("an_buf_t_dur"), "500");
    const std::string events = player.stat->get("an_event_track");
    EXPECT_NE(events.find("be:tp@0^"), std::string::npos) << events;
}

TEST_F(DataSourceStatTest, StartUpTimeRunsFromThePlayersBirthToTheFirstBufferEnd) {
    // open() will advance the clock by kStart, so this puts the birth 300 ms before init. With
    // 1200 ms of start-up the expected T3 is 1500 ms.
    player.bornUs = clock->nowUs() + kStart - 300000;
    player.stat->setPlayerBornTimeUs(player.bornUs);
    open();
    // -1 stands until the first buffering has ended; the later stall of 800 ms must not change the
    // value any more.
    EXPECT_EQ(source->getT3Ms(), -1);
    startUp(1200);
    EXPECT_EQ(source->getT3Ms(), 1500);
    stall(6, 800000, 5);
    EXPECT_EQ(source->getT3Ms(), 1500);
    std::lock_guard guard(player.mutex);
    ASSERT_EQ(player.t3s.size(), 1u);
    // The clock has run on through the stall, so its 800 ms are taken off to get back to the end
    // of the start-up.
    const int64_t endMs = clock->nowUs() / 1000 - 800;
    EXPECT_EQ(player.t3s[0], (std::vector<int64_t>{1500, endMs - 1500, endMs}));
    // Recorded once, as time since the player's birth.
    EXPECT_EQ(player.stat->get("an_f_be"), "1500");
}

TEST_F(DataSourceStatTest, WithoutAPlayerTheStartUpRunsFromInit) {
    open(false);
    clock->advanceUs(700000);
    source->notifyDataSourceMsg(1004, 0, 0, std::string());
    clock->advanceUs(250000);
    source->notifyDataSourceMsg(1005, 5, 0, std::string());
    // The 700 ms before the buffering began count too: 700 + 250 = 950.
    EXPECT_EQ(source->getT3Ms(), 950);
}

// A play that ends inside a wait reports how long that wait had lasted.
TEST_F(DataSourceStatTest, ExitInsideAWaitReportsItsDuration) {
    struct Case {
        const char* name;
        bool firstPlay;
        bool seeking;
        // How long before the commit the seek began; 0 leaves the player without a seek start
        // time.
        int64_t seekStartAgoUs;
        int64_t waitUs;
        // The expected texts of the four commit keys; an empty one means the key is not written.
        const char* t3;
        const char* seek;
        const char* buffer;
        const char* all;
    };
    // In the seek case the buffering has lasted 250 ms but 300 is expected, so the wait counts
    // from the player's seek start. In the last case 999 us are 0 whole milliseconds, and nothing
    // is reported.
    const Case cases[] = {
        {"start-up", false, false, 0, 2500000, "2500", "", "", "2500"},
        {"stall", true, false, 0, 800000, "", "", "800", "800"},
        {"seek", true, true, 300000, 250000, "", "300", "", "300"},
        {"seek just begun", true, true, 999, 250000, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock per case. The player's statistics keep the first one, which does not matter
        // here because the test reads the committed object only.
        clock = std::make_shared<turbo::testkit::FakeClock>();
        // open() expects exactly two tracks and seekAndLand walks this list, so the tracks of the
        // previous case have to go.
        made->clear();
        // startUp() in an earlier case left this true, which would turn a start-up wait into a
        // stall.
        player.firstPlay = false;
        open();
        if (c.firstPlay) startUp(100);
        if (c.seeking) seekAndLand(500000);
        // No 1005 follows, so the wait is still open when the exit commit comes.
        source->notifyDataSourceMsg(1004, 6, 0, std::string());
        clock->advanceUs(c.waitUs);
        // Worked out after the clock moved, so that the distance is measured from the commit
        // itself.
        player.seekStartUs = c.seekStartAgoUs > 0 ? clock->nowUs() - c.seekStartAgoUs : 0;
        auto stat = std::make_shared<VeloraStat>(3);
        source->statCommit(true, stat);
        EXPECT_EQ(stat->get("an_t3_ed"), c.t3);
        EXPECT_EQ(stat->get("an_seek_ed"), c.seek);
        EXPECT_EQ(stat->get("an_buf_ed"), c.buffer);
        EXPECT_EQ(stat->get("an_all_ed"), c.all);
        source->stop();
        source.reset();
    }
}

TEST_F(DataSourceStatTest, AnExitNotInsideAWaitWritesNoWait) {
    open();
    startUp(400);
    auto stat = std::make_shared<VeloraStat>(3);
    source->statCommit(true, stat);
    EXPECT_EQ(stat->get("an_t3_ed"), "");
    EXPECT_EQ(stat->get("an_buf_ed"), "");
    EXPECT_EQ(stat->get("an_all_ed"), "");
    // The playable time is a running figure, left out of the final commit.
    EXPECT_EQ(stat->get("an_playable_tm"), "");
    EXPECT_NE(committed("an_playable_tm", false), "");
}

TEST_F(DataSourceStatTest, CommitCarriesNetworkDropGopAndPageFigures) {
    settings->__setPresetValue("rw.instance.page_uri", "https://pages.example.org/watch/42?t=9");
    settings->__setPresetValue("rw.instance.page_title", "Sample page");
    // The network type is process-wide, so the old values are kept and put back right after the
    // commit has read the new ones.
    const int32_t oldType = NetworkUtil::getNetworkType();
    const int32_t oldSubType = NetworkUtil::getNetworkSubType();
    NetworkUtil::setNetworkType(1);
    NetworkUtil::setNetworkSubType(13);
    open();
    // Nothing measured yet: none of the figures appear.
    auto before = std::make_shared<VeloraStat>(3);
    source->statCommit(false, before);
    for (const char* key :
         {"a_min_ts_time", "a_max_m3u8_time", "an_drop_pkg_c", "an_avg_gop_t", "an_bd_min", "an_ib_c", "a_ave_speed"}) {
        EXPECT_EQ(before->get(key), "") << key;
    }
    // A zero argument means no measurement of that kind and stays out of the averages: (300 + 120)
    // / 2 = 210 and (80 + 40) / 2 = 60.
    source->onNetWorkTsTime(300, 0);
    source->onNetWorkTsTime(120, 0);
    source->onNetWorkTsTime(0, 80);
    source->onNetWorkTsTime(0, 40);
    // Two drops with 3 + 5 = 8 packets and 320 ms in all; an_drop_rtd holds the mean per drop, 160
    // ms.
    source->onTrackDropPacketsInRawBuffer(3, 120000);
    source->onTrackDropPacketsInRawBuffer(5, 200000);
    source->onNetworkSpeed(1000, 0);
    clock->advanceUs(500000);
    // 2000 bytes over half a second make the 4000 expected in a_ave_speed.
    source->onNetworkSpeed(1000, 0);
    // Route the whole file: key frames a second apart.
    ASSERT_TRUE(source->start());
    ASSERT_TRUE(board->waitEnds(2));
    auto stat = std::make_shared<VeloraStat>(3);
    source->statCommit(false, stat);
    NetworkUtil::setNetworkType(oldType);
    NetworkUtil::setNetworkSubType(oldSubType);
    EXPECT_EQ(stat->get("a_min_ts_time"), "120");
    EXPECT_EQ(stat->get("a_max_ts_time"), "300");
    EXPECT_EQ(stat->get("a_ave_ts_time"), "210");
    EXPECT_EQ(stat->get("a_max_m3u8_time"), "80");
    EXPECT_EQ(stat->get("a_ave_m3u8_time"), "60");
    EXPECT_EQ(stat->get("a_ave_speed"), "4000");
    EXPECT_EQ(stat->get("an_drop_pkg_c"), "2");
    EXPECT_EQ(stat->get("an_drop_pkg_n"), "8");
    EXPECT_EQ(stat->get("an_drop_rtd"), "160");
    EXPECT_EQ(stat->get("an_avg_gop_t"), "1000");
    EXPECT_EQ(stat->get("a_nwk_typ"), "1");
    EXPECT_EQ(stat->get("a_nwk_sbtyp"), "13");
    EXPECT_EQ(stat->get("a_page_host"), "pages.example.org");
    EXPECT_EQ(stat->get("an_pg_url"), "https://pages.example.org/watch/42?t=9");
    EXPECT_EQ(stat->get("an_title"), "Sample page");
}

TEST_F(DataSourceStatTest, LowestBufferedLevelAfterStartUpIsReported) {
    open();
    // Audio level first, then video. The check is run by hand here, so the source decides on its
    // own when a buffering starts and ends.
    auto set = [&](int64_t a, int64_t v) {
        (*made)[1]->bufferedUs = a;
        (*made)[0]->bufferedUs = v;
        source->checkBufferingState();
    };
    // Start-up levels do not count.
    set(0, 0);
    set(100000, 100000);
    set(2500000, 2500000);
    ASSERT_TRUE(source->isFirstBufferEnd());
    ASSERT_EQ(source->getCurrentMaxBufferTimeUs(), 5000000);
    // 80 % and 60 % of the 5 s target: 70 %, 3.5 s.
    set(4000000, 3000000);
    set(5000000, 5000000);
    // The later reading at the full 5 s does not lift the low mark again.
    EXPECT_EQ(committed("an_bd_min"), "3500");
}

TEST_F(DataSourceStatTest, OpenRecordsFormatCodecsCountsAndBitRateAsFfprobeSees) {
    open();
    const std::string path = (*dir / "av.mp4").string();
    // ffprobe serves as the independent reference. Its output ends in a line break, which is cut
    // off so that the texts can be compared whole.
    auto probe = [&](const std::string& entries) {
        std::string text = testsupport::CommandOutput("ffprobe -v error -show_entries " + entries +
                                                      " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    };
    EXPECT_EQ(player.stat->get("a_format"), probe("format=format_name"));
    EXPECT_EQ(player.stat->get("an_vc_n"), probe("stream=codec_name -select_streams v:0"));
    EXPECT_EQ(player.stat->get("an_ac_n"), probe("stream=codec_name -select_streams a:0"));
    EXPECT_EQ(player.stat->get("an_sc_n"), "");
    // The profile as its number: Main is 77.
    EXPECT_EQ(probe("stream=profile -select_streams v:0"), "Main");
    EXPECT_EQ(player.stat->get("an_vc_p"), "77");
    EXPECT_EQ(player.stat->get("an_vs_c"), "1");
    EXPECT_EQ(player.stat->get("an_as_c"), "1");
    EXPECT_EQ(player.stat->get("an_s_c"), "2");
    EXPECT_EQ(player.stat->get("a_bitrate"), probe("format=bit_rate"));
    // The bit rate is also published as an option, in the same form as in the statistics.
    EXPECT_EQ(settings->get("ro.instance.info_media_bitrate"), probe("format=bit_rate"));
}

}  // namespace
}  // namespace velora
