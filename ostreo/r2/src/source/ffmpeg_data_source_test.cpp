// The data source over media made by ffmpeg at test time, with recording
// tracks in place of decoding ones: tracks and their indexes for a main and a
// separate audio input, every packet routed to its track as ffprobe lists it,
// per-input start times, the full-raw-queue breaker, the download speed sum,
// plug-in subtitles and their character sets, and interruption of init.

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/download/demux/dl_data_source_bridge.h"
#include "ostreo/r2/src/source/ffmpeg_build_hooks.h"
#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/media_reference.h"

namespace velora {
namespace {

using sourcetest::RecordingTrack;
using sourcetest::SourceTestBoard;
using sourcetest::SourceTestStreamingServer;
namespace fs = std::filesystem;

// A command's standard output; its errors are not wanted in the test log.
std::string sourceTestRun(const std::string& command) { return testsupport::CommandOutput(command + " 2>/dev/null"); }

// An input's total, downloaded and header-written bytes.
struct StubSourceSizes {
    // Negative values are handed on unchanged; leaving them out of a sum is the data source's
    // work.
    int64_t total, downloaded, header;
};

// Stands in for the download side of one input. Only the speed and the three sizes can be chosen,
// the other answers are constants, so a sum over several inputs is made of numbers the test
// supplied.
class StubObserver final : public r2::MediaDataSourceObserver {
public:
    using Sizes = StubSourceSizes;
    explicit StubObserver(int64_t speed, Sizes sizes = Sizes{0, 0, 0}) : _speed(speed), _sizes(sizes) {}
    void onContainerFormat(const char*) override {}
    int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
    void onPlayMessage(r2::MediaPlayMessage, int64_t, int64_t, const std::string&) override {}
    void getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& header) override {
        total = _sizes.total;
        downloaded = _sizes.downloaded;
        header = _sizes.header;
    }
    int32_t getSupportRangeDetectResult() override { return 1; }
    bool isHttpLiveSingleStream() override { return false; }
    // The length of the time window is ignored. A speed of -1 plays an input that has measured
    // nothing.
    int64_t getRecentDownloadAvgSpeed(int64_t) override { return _speed; }
    void onSetSwitchSameSource(const std::string&, bool) override {}
    int64_t getTotalReadBytes() override { return -1; }
    bool isFileCacheCompleted() override { return false; }
    int64_t getInitFileCachedBytes() override { return -1; }
    bool isDLBufferLimitPaused() override { return false; }

private:
    int64_t _speed;
    Sizes _sizes;
};

class RecordingPlayer final : public DataSourcePlayer {
public:
    void seekFinished() override { ++seekFinishedCount; }
    void seekCompleted(int codecType) override {
        std::lock_guard guard(mutex);
        // Keeps the order of the calls, so that a test can check which track reported first.
        completedSeekTypes.push_back(codecType);
    }
    std::vector<int> completedSeekTypes;
    bool isPlaying() override { return playing; }
    void setPlaybackSpeed(float speed, bool) override { speeds.push_back(speed); }
    std::atomic<bool> playing{false};
    std::vector<float> speeds;
    void onDataSourceMessage(int32_t code, int64_t ext1, int64_t, const std::string&) override {
        std::lock_guard guard(mutex);
        // Keeps the code and the first number only. The tests pick out 1008 for the cached percent
        // and 1009 for the download speed.
        messages.emplace_back(code, ext1);
    }
    void bufferingStateUpdate(bool start, int64_t reason) override {
        std::lock_guard guard(mutex);
        // Start and end go into one list, so a test compares the whole history of bufferings and
        // also notices one that was told twice.
        states.emplace_back(start, reason);
    }
    void bufferingUpdate(int32_t percent) override {
        std::lock_guard guard(mutex);
        percents.push_back(percent);
    }
    void onT3(int64_t t3Ms, int64_t beginMs, int64_t endMs) override {
        std::lock_guard guard(mutex);
        t3s.push_back({t3Ms, beginMs, endMs});
    }
    std::vector<std::array<int64_t, 3>> t3s;
    void onCachedPositionsUpdate(std::shared_ptr<std::map<int, int>> positions, bool complete) override {
        std::lock_guard guard(mutex);
        // Copies the map instead of keeping the shared pointer, so that a later change by the
        // sender cannot alter the record.
        cachedMaps.emplace_back(*positions, complete);
    }
    std::shared_ptr<VeloraControlCmd> getCurrentBufferControlCmd() override { return controlCmd; }
    std::shared_ptr<VeloraControlCmd> controlCmd;
    std::vector<std::pair<std::map<int, int>, bool>> cachedMaps;
    std::mutex mutex;
    std::vector<std::pair<int32_t, int64_t>> messages;
    std::vector<std::pair<bool, int64_t>> states;
    std::vector<int32_t> percents;
    void onDownloadedBytesUpdate(int64_t bytes) override {
        std::lock_guard guard(mutex);
        downloadedBytes.push_back(bytes);
    }
    std::vector<int64_t> downloadedBytes;
    int64_t getVideoDurationUs() override { return videoDurationUs; }
    std::atomic<int> seekFinishedCount{0};
    int64_t videoDurationUs = 0;
};

class FFmpegDataSourceTest : public ::testing::Test {
protected:
    // Two inputs of four seconds: one with video and audio, one with audio alone for the tests
    // with a separate audio input. Without B frames the video packets are stored in the order of
    // their time stamps.
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("data_source_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        sourceTestRun(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 4 "
            "-c:v libx264 -bf 0 -g 25 -c:a aac '" +
            (*dir / "av.mp4").string() + "'");
        sourceTestRun("ffmpeg -y -v error -f lavfi -i sine=frequency=660 -t 4 -c:a aac '" + (*dir / "a.m4a").string() +
                      "'");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    void TearDown() override {
        // The tests that open several sources in a loop reset the last one themselves, so the
        // pointer may be null.
        if (source) source->stop();
    }

    // Creates the source but leaves init to the test, which can attach a player or set options
    // first. Real time is the default; tests that measure durations pass a fake clock.
    std::shared_ptr<FFmpegDataSource> makeSource(const std::string& uri,
                                                 std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock()) {
        auto factory = [this](TrackSource& owner, const std::shared_ptr<FFmpegMediaStream>& stream, AVStream* avStream,
                              int32_t index, int32_t) {
            auto track = std::make_shared<RecordingTrack>(owner, stream, avStream, index, board);
            // init may run on a thread of its own, as in the interruption test, so the list is
            // filled under a lock.
            std::lock_guard guard(tracksMutex);
            // Tracks are added in the order they are made and the list is not emptied here. A test
            // that makes several sources and looks at tracks[0] has to clear it in between.
            tracks.push_back(track);
            return std::static_pointer_cast<FFmpegMediaTrack>(track);
        };
        settings->__setPresetValue("vl_ds_retry_sleep", "0");
        source = std::make_shared<FFmpegDataSource>(uri, settings, factory, clock);
        return source;
    }

    // ffprobe's "pts,size" lines of one stream.
    static std::string probePackets(const std::string& path, int streamIndex) {
        std::istringstream lines(sourceTestRun("ffprobe -v error -select_streams " + std::to_string(streamIndex) +
                                               " -show_entries packet=pts,size -of csv=p=0 '" + path + "'"));
        std::ostringstream out;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string pts;
            std::string size;
            // A line without both fields is skipped and further fields are ignored, which leaves
            // the same text form that the recording tracks give out in routed().
            if (std::getline(fields, pts, ',') && std::getline(fields, size, ',')) out << pts << "," << size << "\n";
        }
        return out.str();
    }

    // One start time is expected for a whole input, so the earliest of its streams is the
    // reference. With streams starting at 0.5 and 0.2 s the result is 200000.
    static int64_t probeMinStartUs(const std::string& path) {
        std::istringstream lines(
            sourceTestRun("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + path + "'"));
        double best = 1e18;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) best = std::min(best, std::stod(line));
        }
        // The cast cuts off fractions, which is why the tests compare with a tolerance of 1 us.
        return static_cast<int64_t>(best * 1e6);
    }

    static fs::path* dir;
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<SourceTestBoard> board = std::make_shared<SourceTestBoard>();
    // Guards the list of tracks below while the factory adds to it.
    std::mutex tracksMutex;
    std::vector<std::shared_ptr<RecordingTrack>> tracks;
    std::shared_ptr<FFmpegDataSource> source;
};

fs::path* FFmpegDataSourceTest::dir = nullptr;

TEST_F(FFmpegDataSourceTest, MainAndSeparateAudioInputsRouteEveryPacketToItsTrack) {
    const std::string main = (*dir / "av.mp4").string();
    // The audio input is itself a video+audio file: its video is skipped.
    settings->set("rw.instance.set_audio_play_url", main);
    makeSource(main);
    ASSERT_EQ(source->init(), 0);
    // Two tracks come from the main input and one from the second, whose video is left out.
    ASSERT_EQ(source->getTrackCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(source->getTrack(i), nullptr);
        EXPECT_EQ(source->getTrack(i)->getTrackIndex(), i);
    }
    const auto streams = source->getStreams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(source->getTrack(2)->getStream(), streams[1]);
    EXPECT_EQ(source->getTrack(2)->getTrackType(), FFmpegMediaTrack::kTypeAudio);
    int32_t otherInput = 0;
    EXPECT_TRUE(source->getTrack(2)->getMetaData().getInt32(FFmpegMediaTrack::kMetaKeyOtherInput, otherInput));
    EXPECT_EQ(otherInput, 1);
    // The stream number is the input's own: its stream 1 is track 2 of the source. Its stream 0 is
    // the skipped video and gives -1, as does a number the input does not have.
    EXPECT_EQ(source->findTrackIndex(streams[1], 1), 2);
    EXPECT_EQ(source->findTrackIndex(streams[1], 0), -1);
    EXPECT_EQ(source->findTrackIndex(streams[0], 5), -1);

    ASSERT_TRUE(source->start());
    // Waits for one end of stream per track, so that the packet lists below are complete before
    // they are compared.
    ASSERT_TRUE(board->waitEnds(3));
    EXPECT_EQ(tracks[0]->routed(), probePackets(main, 0));
    EXPECT_EQ(tracks[1]->routed(), probePackets(main, 1));
    EXPECT_EQ(tracks[2]->routed(), probePackets(main, 1));
    const int64_t startUs = probeMinStartUs(main);
    for (const auto& track : tracks) EXPECT_NEAR(track->getStreamStartTimeUs(), startUs, 1);
    EXPECT_TRUE(source->getPrepareStatus());
    EXPECT_FALSE(source->isLiveSource());
    EXPECT_EQ(source->getLiveControlParam(), nullptr);
    EXPECT_EQ(source->getMetaData("ro.metadata.format"), "merge");
    EXPECT_EQ(source->getMetaData("ro.metadata.is_hdr"), "0");
    // The same file is open twice and the rates of the inputs are added, hence the factor of two.
    EXPECT_EQ(source->getMetaData("ro.metadata.bitrate"), std::to_string(2 * streams[0]->getBitRate()));
    // Without this check the comparison above would also pass if both rates were 0.
    EXPECT_GT(streams[0]->getBitRate(), 0);
}

TEST_F(FFmpegDataSourceTest, EachInputGetsItsOwnStartTime) {
    const std::string main = (*dir / "av.mp4").string();
    const std::string audio = (*dir / "a.m4a").string();
    settings->set("rw.instance.set_audio_play_url", audio);
    makeSource(main);
    ASSERT_EQ(source->init(), 0);
    ASSERT_EQ(source->getTrackCount(), 3u);
    ASSERT_TRUE(source->start());
    ASSERT_TRUE(board->waitEnds(3));
    EXPECT_NEAR(tracks[0]->getStreamStartTimeUs(), probeMinStartUs(main), 1);
    // Track 2 is compared with its own file alone, where it is stream 0, and not with the main
    // input.
    EXPECT_NEAR(tracks[2]->getStreamStartTimeUs(), probeMinStartUs(audio), 1);
    EXPECT_EQ(tracks[2]->routed(), probePackets(audio, 0));
}

// Key-frame times of the video stream in us, as ffprobe lists them.
std::vector<int64_t> probeKeyFrameTimesUs(const std::string& path) {
    std::istringstream lines(
        sourceTestRun("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                      "-of csv=p=0 '" +
                      path + "'"));
    std::vector<int64_t> keys;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        // The K has to stand in the flags behind the comma: a line such as 1.000000,K__ is a key
        // frame, one without a K there is skipped.
        if (comma == std::string::npos || line.find('K', comma) == std::string::npos) continue;
        // Rounds instead of cutting, as a decimal time times a million may come out just below the
        // whole number.
        keys.push_back(static_cast<int64_t>(std::llround(std::stod(line.substr(0, comma)) * 1e6)));
    }
    return keys;
}

TEST_F(FFmpegDataSourceTest, SeekOverTwoInputsLandsOnTheKeyFrameAndFinishesAtTheLastFlush) {
    const std::string main = (*dir / "av.mp4").string();
    settings->set("rw.instance.set_audio_play_url", (*dir / "a.m4a").string());
    makeSource(main);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->start());
    // The whole file is read before the seek, so any further end of stream counted later belongs
    // to the reading after it.
    ASSERT_TRUE(board->waitEnds(3));
    const int32_t before = source->getSeekNo();
    const int64_t target = 2500000;
    ASSERT_TRUE(source->seekTrackTo(0, target, false, false));
    // The inputs' seeks may already have landed on the reading threads;
    // the flush lasts until the tracks report it below.
    EXPECT_TRUE(source->isSeekFlushing());
    // The marker reaches every selected track once both inputs landed.
    {
        std::unique_lock lock(board->mutex);
        // Hang guard only.
        ASSERT_TRUE(board->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            // Exactly one marker each; a second one for the same seek would make the wait run into
            // its limit.
            return tracks[0]->seekMarkers == 1 && tracks[1]->seekMarkers == 1 && tracks[2]->seekMarkers == 1;
        }));
    }
    EXPECT_EQ(source->getSeekNo(), before + 1);
    EXPECT_EQ(source->getLastSeekTimeUs(), target);
    // The selected video track hands out from the seek time on.
    EXPECT_EQ(tracks[0]->lastGetUs.load(), target);
    EXPECT_EQ(tracks[0]->lastGetSeekUs.load(), target);
    // -1 is the recorder's untouched value: the audio track is not given a time to hand out from.
    EXPECT_EQ(tracks[1]->lastGetUs.load(), -1);
    // The decoded queues that a precise drop closed open again once every
    // selected audio and video track (all three here) finished dropping.
    for (const auto& track : tracks) track->decodedGetStopped = true;
    source->onAVTrackDroppingFinished();
    source->onAVTrackDroppingFinished();
    // Two of three tracks have reported, so the decoded queues must still be closed.
    for (const auto& track : tracks) EXPECT_TRUE(track->decodedGetStopped.load());
    source->onAVTrackDroppingFinished();
    for (const auto& track : tracks) EXPECT_FALSE(track->decodedGetStopped.load());
    // An outdated completion changes nothing.
    source->onStreamSeekCompleted(source->getStreams()[0], before, 1000000);
    // The completion above carried the seek number from before this seek. It no longer matches, so
    // no second marker is sent.
    EXPECT_EQ(tracks[0]->seekMarkers, 1);
    // Reading resumes at the third flush, not before.
    const int endsBefore = board->endOfStreams;
    source->setTrackFlushed(0, AVMEDIA_TYPE_VIDEO);
    source->setTrackFlushed(1, AVMEDIA_TYPE_AUDIO);
    // Two flushes are in and one is missing, so the player must not yet hear that the seek is
    // finished.
    EXPECT_EQ(player.seekFinishedCount.load(), 0);
    source->setTrackFlushed(2, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(player.seekFinishedCount.load(), 1);
    {
        std::lock_guard guard(player.mutex);
        EXPECT_EQ(player.completedSeekTypes,
                  (std::vector<int>{AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}));
    }
    // All three tracks reach their end once more, which shows that both inputs read on after the
    // flushes.
    ASSERT_TRUE(board->waitEnds(endsBefore + 3));
    // A plain seek starts video at the last key frame at or before the target.
    const auto keys = probeKeyFrameTimesUs(main);
    int64_t expectedKeyUs = 0;
    for (int64_t k : keys) {
        // With key frames at 2 s and 3 s and a target of 2.5 s, the one at 2 s is expected.
        if (k <= target) expectedKeyUs = std::max(expectedKeyUs, k);
    }
    AVStream* video = tracks[0]->getAVStream();
    // The first time stamp after the seek is recorded on a reading thread, so it is read under the
    // board's lock.
    std::lock_guard guard(board->mutex);
    // Stream units become microseconds: with a time base of 1/12800, 25600 turns into 2000000. The
    // tolerance of 1 ms below takes up rounding.
    const int64_t firstUs = av_rescale_q(tracks[0]->firstPtsAfterSeek, video->time_base, AVRational{1, 1000000});
    EXPECT_NEAR(firstUs, expectedKeyUs, 1000);
    // A key frame at 0 would not show whether the source had moved at all or just begun again.
    EXPECT_GT(expectedKeyUs, 0);
    // Plain seek: no drop-until time for the decoders.
    EXPECT_EQ(tracks[0]->dropUntilUs.load(), -1);
}

// The download-buffer limit's options, and the pause question that the
// selected video track of the asking input answers.
TEST_F(FFmpegDataSourceTest, DownloadBufferLimitAsksTheInputsVideoTrack) {
    struct Case {
        // The three options as text, with an empty one standing for a value that is not given,
        // followed by the limits that should come out.
        const char* open;
        const char* maxUs;
        const char* minUs;
        bool wantOpen;
        int64_t wantMaxUs;
        int64_t wantMinUs;
    };
    // The options "1" and "2" open the limit, "0" and an empty one do not. A maximum of 4 s is not
    // taken and 5 s stays, while 8 s is. A minimum of 4 s under a maximum of 8 s is taken, but 7 s
    // and 2 s are not; the value then lies 1.5 s below the maximum, at 6.5 s, just as an empty one
    // gives 3.5 s under 5 s.
    for (const Case& c : {Case{"", "", "", false, 5000000, 3500000}, Case{"1", "4000000", "", true, 5000000, 3500000},
                          Case{"1", "8000000", "4000000", true, 8000000, 4000000},
                          Case{"2", "8000000", "7000000", true, 8000000, 6500000},
                          Case{"0", "8000000", "2000000", false, 8000000, 6500000}}) {
        auto options = std::make_shared<VeloraSettings>();
        options->set("rw.instance.dl_buffer_limit_open", c.open);
        options->set("rw.instance.dl_buffer_max_time_us", c.maxUs);
        options->set("rw.instance.dl_buffer_min_time_us", c.minUs);
        // The limits can be asked without init, so this part needs no media and no track factory.
        FFmpegDataSource limits("unused", options, nullptr);
        EXPECT_EQ(limits.isDLBufferLimitOpen(), c.wantOpen) << c.open;
        EXPECT_EQ(limits.getDLBufferLimitMaxUs(), c.wantMaxUs) << c.maxUs;
        EXPECT_EQ(limits.getDLBufferLimitMinUs(), c.wantMinUs) << c.minUs;
    }

    const std::string main = (*dir / "av.mp4").string();
    settings->set("rw.instance.set_audio_play_url", (*dir / "a.m4a").string());
    settings->set("rw.instance.dl_buffer_limit_open", "1");
    makeSource(main);
    ASSERT_EQ(source->init(), 0);
    ASSERT_EQ(tracks.size(), 3u);
    ASSERT_EQ(tracks[0]->getTrackType(), FFmpegMediaTrack::kTypeVideo);
    const auto streams = source->getStreams();
    EXPECT_EQ(source->onCheckDLBufferLimitPause(streams[0], 1234), 0);
    // The position in the question reaches the track unchanged, which proves that the track was
    // asked and the 0 above is its answer.
    EXPECT_EQ(tracks[0]->dlPauseAskedAt.load(), 1234);
    tracks[0]->dlPause = true;
    EXPECT_EQ(source->onCheckDLBufferLimitPause(streams[0], 5678), 1);
    // The audio input has no video track to decide.
    EXPECT_EQ(source->onCheckDLBufferLimitPause(streams[1], 5678), 0);
    // An unselected video track does not decide either.
    tracks[0]->setSelected(false);
    EXPECT_EQ(source->onCheckDLBufferLimitPause(streams[0], 5678), 0);
    // Selected again and still asking for a pause, so the 0 after stop() can only come from the
    // stop.
    tracks[0]->setSelected(true);
    // Stopping closes the limit.
    source->stop();
    EXPECT_EQ(source->onCheckDLBufferLimitPause(streams[0], 5678), 0);
}

TEST_F(FFmpegDataSourceTest, PreciseSeekRules) {
    struct Case {
        const char* disable;
        const char* instance;
        bool force;
        bool expected;
    };
    // A disable option of "1" wins even over a forced seek, while "11" does not disable. Without
    // force the instance option has to be "1"; "2" does not count.
    const std::vector<Case> cases = {
        {"", "", false, false},   {"", "", true, true},    {"1", "1", true, false},
        {"11", "1", false, true}, {"", "2", false, false}, {"", "1", false, true},
    };
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    for (const auto& c : cases) {
        settings->__setPresetValue("vl_disable_precise_seek", c.disable);
        settings->set("rw.instance.precise_seek", c.instance);
        // The options change after init, and the seek picks them up: the answer below belongs to
        // the latest seek.
        source->seekTrackTo(0, 0, false, c.force);
        EXPECT_EQ(source->isPreciseSeekEnabled(), c.expected) << c.disable << "/" << c.instance << "/" << c.force;
    }
}

TEST_F(FFmpegDataSourceTest, DownloadSpeedIsToldOncePerSecondWindow) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    auto speedMessages = [&] {
        std::lock_guard guard(player.mutex);
        // Copies the matching values under the lock, so the comparisons run on a list that no
        // longer changes.
        std::vector<int64_t> out;
        for (const auto& [code, value] : player.messages) {
            if (code == 1009) out.push_back(value);
        }
        return out;
    };
    clock->advanceUs(300000);
    source->onNetworkSpeed(1000, 0);
    clock->advanceUs(600000);
    source->onNetworkSpeed(1000, 0);
    // 900 ms have passed, so the window of one second is still open and its 2000 bytes are kept
    // back.
    EXPECT_TRUE(speedMessages().empty());
    EXPECT_FALSE(source->isNetworkSpeedTimerOn());
    clock->advanceUs(200000);
    source->onNetworkSpeed(1000, 0);
    // The window closes at 1100 ms, and the speed is taken over that real length, not over a full
    // second: 3000 bytes give 2727 a second.
    EXPECT_EQ(speedMessages(), (std::vector<int64_t>{3000LL * 1000000 / 1100000}));
    EXPECT_TRUE(source->isNetworkSpeedTimerOn());
    EXPECT_EQ(settings->get("rw.instance.net_speed"), std::to_string(3000LL * 1000000 / 1100000));
    EXPECT_EQ(source->getDownloadNetworkBytes(), 3000);
    // A quiet window tells 0.
    clock->advanceUs(1000000);
    // An empty report is enough to close the next window, so a download that has come to rest
    // shows as 0 and not as the old speed.
    source->onNetworkSpeed(0, 0);
    EXPECT_EQ(speedMessages().back(), 0);
}

TEST_F(FFmpegDataSourceTest, BufferingStartsRisesAndEndsThenTargetsTheNextBuffer) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    // Before the first buffering ends the target is the first-buffer time, 2 s by default.
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), 2000000);
    auto video = tracks[0];
    auto audio = tracks[1];
    // Audio level first, then video, followed by one check run by hand, so each call stands for
    // one moment of the play.
    auto set = [&](int64_t a, int64_t v) {
        audio->bufferedUs = a;
        video->bufferedUs = v;
        source->checkBufferingState();
    };
    set(0, 0);
    EXPECT_TRUE(source->isBuffering());
    set(1000000, 500000);
    set(400000, 400000);
    set(2000000, 2200000);
    // Both tracks have reached the 2 s target; in the two checks before at least one was below it.
    EXPECT_FALSE(source->isBuffering());
    EXPECT_TRUE(source->isFirstBufferEnd());
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), 5000000);
    {
        std::lock_guard guard(player.mutex);
        // Reason 6 stands for a start with both tracks empty, while video alone gives 4 further
        // down. Reason 5 means enough was buffered. The 37 among the percents is the mean of 1 s
        // and 0.5 s against the 2 s target, 37.5, cut to a whole number.
        EXPECT_EQ(player.states, (std::vector<std::pair<bool, int64_t>>{{true, 6}, {false, 5}}));
        // 0 at the start, 37 rising; 20 is lower and not told; 100 at the end.
        EXPECT_EQ(player.percents, (std::vector<int32_t>{37, 100}));
    }
    // Rebuffering: video empty alone, then both full enough; the target doubles.
    set(3000000, 0);
    // Audio still holds 3 s, so one empty track is enough to start a buffering.
    EXPECT_TRUE(source->isBuffering());
    set(5000000, 5000000);
    EXPECT_FALSE(source->isBuffering());
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), 10000000);
    // A quick fill ends the buffering early: 1 s buffered in 0.5 s.
    set(0, 0);
    // A full second is gathered in half a second. That is far below the 10 s target, so the end
    // comes for reason 14 and not 5.
    clock->advanceUs(500000);
    set(1000000, 1000000);
    EXPECT_FALSE(source->isBuffering());
    std::lock_guard guard(player.mutex);
    EXPECT_EQ(player.states, (std::vector<std::pair<bool, int64_t>>{
                                 {true, 6}, {false, 5}, {true, 4}, {false, 5}, {true, 6}, {false, 14}}));
    // Every buffering start reached the selected tracks as a marker.
    EXPECT_EQ(tracks[0]->otherMarkers, 3);
    // Only the end of the start-up buffering is the T3 moment.
    ASSERT_EQ(player.t3s.size(), 1u);
    // The entry holds T3, its begin and its end, in that order, and they have to agree with each
    // other.
    EXPECT_EQ(player.t3s[0][0], player.t3s[0][2] - player.t3s[0][1]);
    EXPECT_GE(player.t3s[0][0], 0);
}

// A process-wide option set for one test and put back after it.
struct GlobalOption {
    // The old value is read in the initializer list, before the body overwrites it. An option that
    // was not set comes back as an empty text.
    GlobalOption(const char* key, const char* value) : key(key), old(VeloraSettings::getGlobal(key, "")) {
        VeloraSettings::setGlobal(key, value);
    }
    ~GlobalOption() { VeloraSettings::setGlobal(key, old); }
    std::string key;
    std::string old;
};

TEST(MergeCachedDurationMapTest, RangesOfTwoInputsMerge) {
    using Map = std::map<int, int>;
    struct Case {
        const char* name;
        // The full length of the shorter input, which decides where the longer one begins to count
        // alone.
        int shorterMs;
        // Each map goes from the start of a cached range to its end, in milliseconds.
        Map longer, shorter, want;
    };
    // In the first case both inputs hold 0 to 40000, and the tail of the longer one starts at
    // 50001, one past the shorter end. In the second the shorter one is cached right up to 50000,
    // so the tail adjoins it and a single range up to 60000 comes out.
    const Case cases[] = {
        // Past the shorter input's end only the longer one counts.
        {"shorter cached less", 50000, {{0, 60000}}, {{0, 40000}}, {{0, 40000}, {50001, 60000}}},
        {"shorter whole joins the tail", 50000, {{0, 60000}}, {{0, 50000}}, {{0, 60000}}},
        {"overlaps only", 50000, {{0, 10000}, {20000, 30000}}, {{5000, 25000}}, {{5000, 10000}, {20000, 25000}}},
        {"nothing in the shorter", 50000, {{0, 30000}}, {}, {}},
        {"longer range past the end", 50000, {{55000, 58000}}, {{0, 50000}}, {{55000, 58000}}},
    };
    for (const auto& c : cases) {
        // A static call on copies of the maps, so neither a source nor a file is needed.
        auto got = FFmpegDataSource::mergeCachedDurationMap(c.shorterMs, std::make_shared<Map>(c.longer),
                                                            std::make_shared<Map>(c.shorter));
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST_F(FFmpegDataSourceTest, CachedRangesReachThePlayerWithTheWholeFilePercent) {
    makeSource((*dir / "av.mp4").string());
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    auto stream = source->getStreams().at(0);
    const int64_t durMs = stream->getDurationMs();
    // The first report covers 1000 ms, so a longer file is needed for its percent to stay below
    // 100.
    ASSERT_GT(durMs, 1000);
    auto ranges = std::make_shared<std::map<int32_t, int32_t>>(std::map<int32_t, int32_t>{{0, 1000}});
    // Called on the stream, so the report takes the stream's own way through the source to the
    // player.
    stream->onCachedPositionsUpdate(ranges, 1000, false, true);
    // Whole duration cached but not complete: 99 until the download says so.
    stream->onCachedPositionsUpdate(ranges, static_cast<int32_t>(durMs), false, true);
    stream->onCachedPositionsUpdate(ranges, static_cast<int32_t>(durMs), true, true);
    std::vector<int64_t> percents;
    {
        std::lock_guard guard(player.mutex);
        ASSERT_EQ(player.cachedMaps.size(), 3u);
        EXPECT_EQ(player.cachedMaps[0].first, (std::map<int, int>{{0, 1000}}));
        EXPECT_FALSE(player.cachedMaps[1].second);
        EXPECT_TRUE(player.cachedMaps[2].second);
        for (const auto& [code, ext1] : player.messages) {
            if (code == 1008) percents.push_back(ext1);
        }
    }
    // With a duration of 4000 ms the first value would be 25. The 99 comes from the report that
    // covers the whole file with its complete flag still false.
    EXPECT_EQ(percents, (std::vector<int64_t>{1000 * 100 / durMs, 99, 100}));
    // The player sits at 0: the cached range ends at 1 s.
    EXPECT_EQ(source->getPlayableTimeUsByCacheMap(), 1000000);
    // The same second once more in milliseconds, and below again in microseconds.
    EXPECT_EQ(source->getPlayableDurMsAfterCurPos(), 1000);
    EXPECT_EQ(source->getPlayableTimeUs(), 1000000);
    EXPECT_TRUE(source->isFileCacheCompleted());
}

TEST_F(FFmpegDataSourceTest, StartWaitHoldsTheEndAndStandsStillWithoutBytes) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    clock->advanceUs(10000000);
    settings->__setPresetValue("vl_start_wait_time_ms", "1000");
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    // The play-begin time is set before init, ten seconds into the fake clock, so it differs from
    // 0.
    source->setUserPlayBeginTimeUs(clock->nowUs());
    ASSERT_EQ(source->init(), 0);
    // The option's 1000 ms are in force as soon as init is done, before any buffering has begun.
    EXPECT_EQ(source->getBufferWaitTimeMs(), 1000);
    EXPECT_EQ(source->getBufferWaitType(), 1);
    auto video = tracks[0];
    auto audio = tracks[1];
    auto set = [&](int64_t a, int64_t v) {
        audio->bufferedUs = a;
        video->bufferedUs = v;
        source->checkBufferingState();
    };
    set(0, 0);
    ASSERT_TRUE(source->isBuffering());
    // Enough media, and even both queues full, end nothing while the wait runs.
    set(3000000, 3000000);
    audio->full = true;
    video->full = true;
    set(3000000, 3000000);
    audio->full = false;
    video->full = false;
    // Three seconds in both tracks would be past the 2 s target, and full queues are a way out of
    // their own, so only the wait can be holding the buffering.
    EXPECT_TRUE(source->isBuffering());
    // Half the wait passes with no bytes: the wait stands still.
    clock->advanceUs(500000);
    // Time that passes before any bytes have come does not count toward the wait.
    EXPECT_EQ(source->checkBufferWaitPercent(), 0);
    source->onNetworkSpeed(1000, 0);
    // With the first bytes in, the 500 ms since the start are counted: half of the 1000 ms.
    EXPECT_EQ(source->checkBufferWaitPercent(), 50);
    set(3000000, 3000000);
    EXPECT_TRUE(source->isBuffering());
    // Past the whole wait it ends even without more data (slowly enough
    // filled for the normal end: 3 s in 2.5 s).
    clock->advanceUs(2000000);
    set(3000000, 3000000);
    EXPECT_FALSE(source->isBuffering());
    std::lock_guard guard(player.mutex);
    EXPECT_EQ(player.states, (std::vector<std::pair<bool, int64_t>>{{true, 6}, {false, 5}}));
    // While the wait runs, the percent follows the wait and not the media level, which was past
    // its target from early on.
    EXPECT_EQ(player.percents, (std::vector<int32_t>{50, 100}));
}

TEST_F(FFmpegDataSourceTest, ShortStallsNeverReachThePlayerWhenReportsWait) {
    // Set before the source is made. The value is so large that the report cannot fall due while
    // the test runs.
    const GlobalOption reportWait("rw.global.bufmsgque_waittime", "600000");
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    auto set = [&](int64_t a, int64_t v) {
        tracks[1]->bufferedUs = a;
        tracks[0]->bufferedUs = v;
        source->checkBufferingState();
    };
    // The end comes long before the start's report is due: neither is told.
    set(0, 0);
    // The source's own state changes at once; only the report to the player is held back.
    EXPECT_TRUE(source->isBuffering());
    set(3000000, 3000000);
    EXPECT_FALSE(source->isBuffering());
    std::lock_guard guard(player.mutex);
    EXPECT_EQ(player.states, (std::vector<std::pair<bool, int64_t>>{}));
}

TEST_F(FFmpegDataSourceTest, LongStallsReachThePlayerAfterTheWait) {
    // The smallest delay, so that the report of the start comes due while the buffering is still
    // going on.
    const GlobalOption reportWait("rw.global.bufmsgque_waittime", "1");
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    tracks[0]->bufferedUs = 0;
    tracks[1]->bufferedUs = 0;
    source->checkBufferingState();
    ASSERT_TRUE(source->isBuffering());
    const auto guardEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The delay runs in real time, since the fake clock is not moved here. The loop looks again
    // and again until the start has come, with 60 seconds as the limit.
    for (;;) {
        {
            // The lock is held for this look only and is gone before the sleep, so the reporting
            // thread can get in.
            std::lock_guard guard(player.mutex);
            if (!player.states.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), guardEnd) << "the held-back start never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The tracks are filled only after the start was told, so this end is reported as well and not
    // dropped with its start.
    tracks[0]->bufferedUs = 3000000;
    tracks[1]->bufferedUs = 3000000;
    source->checkBufferingState();
    std::lock_guard guard(player.mutex);
    EXPECT_EQ(player.states, (std::vector<std::pair<bool, int64_t>>{{true, 6}, {false, 5}}));
}

TEST_F(FFmpegDataSourceTest, RawQueueLimitsDoubleUpToTheCapAndResetOnSeekTarget) {
    // The cap: "rw.global.raw_queue_max_buffer_time_ms", 30 s by default.
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    // From 8 s the limit doubles to 16 s; the next step would be 32 s and is cut to 30 s. The
    // third call finds no limit left to raise and returns false.
    for (auto& track : tracks) track->rawLimitUs = 8000000;
    EXPECT_TRUE(source->onBufferTimeUnableIncrease());
    EXPECT_EQ(tracks[0]->rawLimitUs.load(), 16000000);
    EXPECT_TRUE(source->onBufferTimeUnableIncrease());
    EXPECT_EQ(tracks[1]->rawLimitUs.load(), 30000000);
    EXPECT_FALSE(source->onBufferTimeUnableIncrease());
    // A seek's target resets the limits of a single input to the buffer maximum.
    source->adjustMaxBufferTimeIfNeed(1011, -1.0f);
    EXPECT_EQ(tracks[0]->rawLimitUs.load(), source->getMaxBufferTimeUs());
    EXPECT_EQ(tracks[1]->rawLimitUs.load(), source->getMaxBufferTimeUs());
}

TEST_F(FFmpegDataSourceTest, OnlyABufferingSingleFlvLiveInputSwitches) {
    auto clock = std::make_shared<turbo::testkit::FakeClock>();
    makeSource((*dir / "av.mp4").string(), clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    StreamAutoAdapter::StreamInfo target;
    // The target is an FLV address over HTTP, so a refusal has its cause in the state of the
    // source and not in the target.
    target.url = "http://h/low.flv";
    target.id = "low";
    // Not buffering.
    EXPECT_FALSE(source->switchStream(1, 1, target));
    tracks[0]->bufferedUs = 0;
    tracks[1]->bufferedUs = 0;
    source->checkBufferingState();
    // Rules out the first reason for a refusal, so the second call fails for the kind of input
    // alone.
    ASSERT_TRUE(source->isBuffering());
    // Buffering, but an MP4 file without a download side.
    EXPECT_FALSE(source->switchStream(1, 1, target));
    EXPECT_EQ(source->getAdaptiveVideoCodecName(), "h264");
    // Enabled without variants: no adapter.
    settings->set("rw.instance.enable_adaptive_stream", "1");
    source->initStreamAdapterIfNeed();
    EXPECT_FALSE(source->hasStreamAdapter());
}

TEST_F(FFmpegDataSourceTest, LiveFlvOverHttpCatchesUpByDroppingAndSpeedingUp) {
    const std::string flv = (*dir / "live.flv").string();
    // The FLV header is written without duration and file size, as a stream without a known end
    // has neither.
    sourceTestRun(
        "ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
        "-c:v libx264 -g 25 -c:a aac -f flv -flvflags no_duration_filesize '" +
        flv + "'");
    SourceTestStreamingServer server(flv);
    ASSERT_GT(server.port, 0);
    auto clock = std::make_shared<turbo::testkit::FakeClock>(1000000);
    settings->set("rw.instance.vl_cache3", "0");
    settings->set("rw.instance.enable_live_catch_up_frame", "1");
    makeSource("http://127.0.0.1:" + std::to_string(server.port) + "/live.flv", clock);
    RecordingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->isLiveSource());
    ASSERT_NE(source->getLiveControlParam(), nullptr);
    // Taken from the source, so that the levels below follow its own thresholds instead of
    // repeating numbers.
    const LiveControlParam param = *source->getLiveControlParam();
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), param.firstUs);
    // The order of the tracks in an FLV input is not relied on; video is picked by its type and
    // audio is the other one.
    RecordingTrack* video =
        tracks[0]->getTrackType() == FFmpegMediaTrack::kTypeVideo ? tracks[0].get() : tracks[1].get();
    RecordingTrack* audio = video == tracks[0].get() ? tracks[1].get() : tracks[0].get();
    // End the first buffering, then play.
    audio->bufferedUs = param.firstUs;
    video->bufferedUs = param.firstUs;
    source->checkBufferingState();
    source->checkBufferingState();
    ASSERT_FALSE(source->isBuffering());
    player.playing = true;
    // Above the speed-up threshold but below the drop one: play faster.
    audio->bufferedUs = param.speedupUs + 100000;
    video->bufferedUs = param.speedupUs + 100000;
    source->checkBufferingState();
    // A level 100 ms above the speed-up threshold is enough for faster play, with no packet
    // dropped.
    EXPECT_TRUE(source->isSpeedingUp());
    ASSERT_EQ(player.speeds.size(), 1u);
    EXPECT_FLOAT_EQ(player.speeds[0], static_cast<float>(param.speedupSpeed));
    // 2.4 s each, more than five seconds after the last drop: drop video to
    // the play threshold and cut audio to the first video packet left.
    clock->advanceUs(6000000);
    // The time of the first video packet that is left after the drop. Audio is cut to it, so that
    // both tracks go on from the same moment.
    video->firstRawUs = 7000000;
    audio->bufferedUs = 2400000;
    video->bufferedUs = 2400000;
    source->checkBufferingState();
    EXPECT_EQ(source->getCatchUpCount(), 1);
    EXPECT_EQ(video->dropToMaxUs.load(), param.playUs);
    EXPECT_EQ(audio->dropToTimeUs.load(), 7000000);
    // The video track gets the same 7 s as its drop-until time, which keeps it in step with the
    // audio.
    EXPECT_EQ(video->dropUntilUs.load(), 7000000);
    // Back at the play threshold: the speed-up ends.
    audio->bufferedUs = param.playUs;
    video->bufferedUs = param.playUs;
    source->checkBufferingState();
    EXPECT_FALSE(source->isSpeedingUp());
    // The end of the speed-up has to tell the player to go back to normal speed, not just clear
    // the flag.
    EXPECT_FLOAT_EQ(player.speeds.back(), 1.0f);
}

TEST_F(FFmpegDataSourceTest, SegmentTimeFigures) {
    makeSource((*dir / "av.mp4").string());
    // Two zeros are no measurement, so the count stays at 0.
    source->onNetWorkTsTime(0, 0);
    EXPECT_EQ(source->getSegmentTimeFigures().tsCount, 0);
    source->onNetWorkTsTime(300, 0);
    auto f = source->getSegmentTimeFigures();
    EXPECT_EQ(f.minTs, 300);
    EXPECT_EQ(f.maxTs, 300);
    EXPECT_EQ(f.aveTs, 300);
    source->onNetWorkTsTime(100, 0);
    source->onNetWorkTsTime(500, 0);
    f = source->getSegmentTimeFigures();
    EXPECT_EQ(f.minTs, 100);
    EXPECT_EQ(f.maxTs, 500);
    // (300 + 100 + 500) / 3 = 300, while the smallest and largest values have moved apart.
    EXPECT_EQ(f.aveTs, 300);
    EXPECT_EQ(f.tsCount, 3);
    source->onNetWorkTsTime(0, 40);
    source->onNetWorkTsTime(0, 80);
    f = source->getSegmentTimeFigures();
    EXPECT_EQ(f.maxM3u8, 80);
    // The zeros passed as playlist times in the earlier calls are left out: (40 + 80) / 2 = 60.
    EXPECT_EQ(f.aveM3u8, 60);
}

TEST_F(FFmpegDataSourceTest, ReportHooksReachTheInputsDataSource) {
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    const auto stream = source->getStreams()[0];
    // The address of the input's interrupt record is what the static hooks get, and by it they
    // find the data source the report belongs to.
    const AVIOInterruptCB* record = &stream->getFormatCtx()->interrupt_callback;
    FFmpegDataSource::MesureNetworkSpeed(4096, 0, record);
    FFmpegDataSource::MesureNetworkSpeed(4096, 0, nullptr);
    // One report counted: the one with a null record belongs to no input and is ignored.
    EXPECT_EQ(source->getDownloadNetworkBytes(), 4096);
    FFmpegDataSource::MesureNetworkTsTime(250, 0, record);
    EXPECT_EQ(source->getSegmentTimeFigures().minTs, 250);
    FFmpegDataSource::ReceiveStringOption("ro.instance.cdn_node", "edge-7", record);
    EXPECT_EQ(settings->get("ro.instance.cdn_node"), "edge-7");
    FFmpegDataSource::OnMovInfo("other", "0:10", record);
    // A name other than moof_info is passed over, so the input still has no such information.
    EXPECT_FALSE(stream->hasMoofInfo());
    FFmpegDataSource::OnMovInfo("moof_info", "0:10,1000:20", record);
    EXPECT_TRUE(stream->hasMoofInfo());
    // The same through the process-wide hook table that init filled.
    const auto& hooks = ffmpegBuildHooks();
    ASSERT_NE(hooks.networkSpeed, nullptr);
    EXPECT_EQ(hooks.dlRead, &DLDataSourceBridge::DLRead);
    EXPECT_EQ(hooks.movInfo, &FFmpegDataSource::OnMovInfo);
    hooks.networkSpeed(4096, 0, record);
    // The hook table leads to the same counter: 4096 bytes from the direct call and 4096 from this
    // one.
    EXPECT_EQ(source->getDownloadNetworkBytes(), 8192);
    unsigned char header[] = "HTTP/1.1 200 OK";
    hooks.responseHeader(header, record);
    EXPECT_EQ(settings->get("ro.instance.header"), "HTTP/1.1 200 OK");
    // An interrupted input's reports find nothing.
    source->interruptBlockingCalls();
    FFmpegDataSource::MesureNetworkSpeed(4096, 0, record);
    // The record's address is still the same, but after the interruption it leads to no source, so
    // the total stays.
    EXPECT_EQ(source->getDownloadNetworkBytes(), 8192);
}

TEST_F(FFmpegDataSourceTest, ConfigurationUpdatesRereadOnlyTheNamedLimits) {
    makeSource((*dir / "av.mp4").string());
    settings->__setPresetValue("vl_max_buf", "3000");
    settings->__setPresetValue("vl_min_buf", "700");
    source->onVeloraStrUpdated("vl_max_buf=3000");
    EXPECT_EQ(source->getMaxBufferTimeUs(), 3000000);
    // vl_min_buf was changed as well but is not named in the update, so its old 500 ms stay in
    // force.
    EXPECT_EQ(source->getMinBufferTimeUs(), 500000);
    settings->__setPresetValue("vl_first_buf", "0");
    settings->set("rw.instance.first_buffer_time", "1500");
    source->onVeloraStrUpdated("vl_first_buf=0");
    // With vl_first_buf at "0" the value of the play's own option counts, 1500 ms turned into
    // microseconds.
    EXPECT_EQ(source->getFirstBufferTimeUsConfig(), 1500000);
    settings->set("rw.instance.first_buffer_time", "");
    settings->__setPresetValue("vl_first_buf", "");
    source->onVeloraStrUpdated("vl_first_buf=");
    // Neither option holds a value now, so the default of 2 s is back.
    EXPECT_EQ(source->getFirstBufferTimeUsConfig(), 2000000);
    settings->set("rw.instance.seek_buffer_time", "2500");
    source->onVeloraStrUpdated("vl_seek_buf=");
    // The update names the option but gives it no value, and the play's own 2500 ms apply.
    EXPECT_EQ(source->getSeekBufferTimeUs(), 2500000);
}

TEST_F(FFmpegDataSourceTest, FullRawQueueBreakerStopsWhenADropRemovesNothing) {
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    auto video = tracks[0];
    auto audio = tracks[1];
    ASSERT_EQ(video->getTrackType(), FFmpegMediaTrack::kTypeVideo);
    // Audio runs dry while video is full and has no later key packet.
    video->full = true;
    audio->bufferedUs = 0;
    source->onRawBufferQueueFull(video);
    // The first drop removed nothing and the queue is still full. Trying on would never end, so
    // one call is the limit.
    EXPECT_EQ(video->dropCalls.load(), 1);
    // Drops that make room go on until the queue has room.
    video->dropsThatRemove = 3;
    video->dropCalls = 0;
    source->onRawBufferQueueFull(video);
    // Each of the three drops removes something; the queue has room after the third, and the loop
    // stops there.
    EXPECT_EQ(video->dropCalls.load(), 3);
    EXPECT_FALSE(video->full.load());
    // Audio holding the threshold (a twentieth of the first buffer) drops nothing.
    video->full = true;
    video->dropCalls = 0;
    // The default first buffer of 2 s gives a threshold of 100 ms. Audio right at it does not
    // count as running dry.
    audio->bufferedUs = source->getFirstBufferTimeUsConfig() / 20;
    source->onRawBufferQueueFull(video);
    EXPECT_EQ(video->dropCalls.load(), 0);
}

TEST_F(FFmpegDataSourceTest, DownloadSpeedLeavesOutInputsThatMeasuredNothing) {
    const std::string main = (*dir / "av.mp4").string();
    settings->set("rw.instance.set_audio_play_url", (*dir / "a.m4a").string());
    makeSource(main);
    ASSERT_EQ(source->init(), 0);
    const auto streams = source->getStreams();
    ASSERT_EQ(streams.size(), 2u);
    streams[0]->setMediaDataSourceObserver(std::make_shared<StubObserver>(-1));
    streams[1]->setMediaDataSourceObserver(std::make_shared<StubObserver>(5000));
    // The -1 is left out and not added, or the result would be 4999.
    EXPECT_EQ(source->getRecentDownloadAvgSpeed(3000), 5000);
    streams[1]->setMediaDataSourceObserver(std::make_shared<StubObserver>(-1));
    // With no measured input at all the sum is 0, not a negative number.
    EXPECT_EQ(source->getRecentDownloadAvgSpeed(3000), 0);
}

// Totals and downloaded bytes add up over the inputs, unknown (negative)
// ones counting nothing; the header bytes are the first input's alone.
TEST_F(FFmpegDataSourceTest, SourceSizeSumsTheInputsAndTakesTheFirstHeader) {
    makeSource((*dir / "av.mp4").string());
    // 7 is a marker value: before init there is no input, and the three numbers must come back
    // untouched.
    int64_t total = 7, downloaded = 7, header = 7;
    source->getDataSourceSize(total, downloaded, header);
    EXPECT_EQ(std::vector<int64_t>({total, downloaded, header}), std::vector<int64_t>({7, 7, 7})) << "no input yet";
    source.reset();
    settings->set("rw.instance.set_audio_play_url", (*dir / "a.m4a").string());
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    const auto streams = source->getStreams();
    ASSERT_EQ(streams.size(), 2u);
    using Sizes = StubObserver::Sizes;
    struct Case {
        Sizes main, audio;
        std::vector<int64_t> want;
    };
    // In the first case 1000 + 500 = 1500 and 600 + 200 = 800, with the header of 40 from the
    // first input. In the second each sum has one unknown part, and the header is the first
    // input's 0 although the other one reports 70.
    for (const Case& c :
         {Case{{1000, 600, 40}, {500, 200, 70}, {1500, 800, 40}}, Case{{1000, -1, 0}, {-1, 300, 70}, {1000, 300, 0}},
          Case{{-1, -1, -1}, {-1, -1, -1}, {0, 0, 0}}}) {
        SCOPED_TRACE(::testing::PrintToString(c.want));
        streams[0]->setMediaDataSourceObserver(std::make_shared<StubObserver>(-1, c.main));
        streams[1]->setMediaDataSourceObserver(std::make_shared<StubObserver>(-1, c.audio));
        // Set back to the marker value, so that an expected 0 has to be written and cannot be left
        // over.
        total = downloaded = header = 7;
        source->getDataSourceSize(total, downloaded, header);
        EXPECT_EQ(std::vector<int64_t>({total, downloaded, header}), c.want);
    }
    // Without a download side an input leaves its share at 0.
    streams[0]->setMediaDataSourceObserver(nullptr);
    // The second input still reports the -1 values of the last case, so nothing is added and all
    // three come out as 0.
    source->getDataSourceSize(total, downloaded, header);
    EXPECT_EQ(std::vector<int64_t>({total, downloaded, header}), std::vector<int64_t>({0, 0, 0}));
}

TEST_F(FFmpegDataSourceTest, PluginSubtitleFromMemoryJoinsAsATrackAndIsRead) {
    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    // The source is already reading when the subtitle is added, which is the case the locks around
    // the shared lists are for.
    ASSERT_TRUE(source->start());
    auto subtitle = std::make_shared<PluginSubtitle>();
    subtitle->type = "srt";
    subtitle->id = "sub-1";
    subtitle->content = std::make_shared<std::string>(
        "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n2\n00:00:02,500 --> 00:00:03,000\nTwo\n\n");
    ASSERT_TRUE(source->addPluginSubtitle(subtitle));
    ASSERT_EQ(source->getTrackCount(), 3u);
    // The file's own tracks have the indexes 0 and 1, so the new one is the third.
    EXPECT_EQ(subtitle->index, 2);
    auto track = source->getTrack(2);
    EXPECT_EQ(track->getTrackType(), FFmpegMediaTrack::kTypeSubtitle);
    EXPECT_TRUE(track->isSmoothSwitch());
    std::string id;
    EXPECT_TRUE(track->getMetaData().getString(FFmpegMediaTrack::kMetaKeyResourceId, id));
    EXPECT_EQ(id, "sub-1");
    // The third end of stream can only come from the subtitle input, and it shows that reading
    // began without a further start().
    ASSERT_TRUE(board->waitEnds(3));
    // The text above holds two cues, and each arrives as one packet.
    EXPECT_EQ(tracks[2]->queued, 2);
    // Both URL and content: refused.
    subtitle->url = "/tmp/x.srt";
    EXPECT_FALSE(source->addPluginSubtitle(subtitle));
    // The content is still set from before, so the added URL makes two sources of text. The
    // refusal comes before a stream is opened, and the track count stays.
    EXPECT_EQ(source->getTrackCount(), 3u);
}

TEST_F(FFmpegDataSourceTest, LocalGbkSubtitleGetsItsCharacterSet) {
    const fs::path utf8 = *dir / "utf8.srt";
    const fs::path gbk = *dir / "gbk.srt";
    {
        std::ofstream out(utf8);
        // The number is also the last digit of the seconds, so it has to stay a single digit for
        // the times to be valid.
        for (int i = 1; i <= 6; ++i) {
            out << i << "\n00:00:0" << i << ",000 --> 00:00:0" << i
                << ",500\n\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82\xe8\xbf\x99\xe6\x98"
                   "\xaf"
                   "\xe4\xb8\x80\xe4\xb8\xaa\xe5\xad\x97\xe5\xb9\x95\xe6\xb5\x8b\xe8\xaf\x95\xe3\x80\x82\n\n";
        }
    }
    sourceTestRun("iconv -f UTF-8 -t GBK '" + utf8.string() + "' > '" + gbk.string() + "'");
    // Stops the test here if the conversion produced no file content, instead of failing later in
    // the detection.
    ASSERT_GT(fs::file_size(gbk), 0u);
    // A file recognized as UTF-8 gives an empty name, which means that no conversion is asked for.
    EXPECT_EQ(FFmpegDataSource::detectCharacterEncoding(utf8.string()), "");
    const std::string detected = FFmpegDataSource::detectCharacterEncoding(gbk.string());
    // The exact name is the detector's choice, so it is only required to be there; below, the
    // subtitle has to carry the same one.
    EXPECT_FALSE(detected.empty());
    EXPECT_EQ(FFmpegDataSource::detectCharacterEncoding((*dir / "missing.srt").string()), "");

    makeSource((*dir / "av.mp4").string());
    ASSERT_EQ(source->init(), 0);
    auto subtitle = std::make_shared<PluginSubtitle>();
    subtitle->type = "srt";
    subtitle->url = gbk.string();
    ASSERT_TRUE(source->addPluginSubtitle(subtitle));
    EXPECT_EQ(subtitle->charset, detected);
    // The file was opened with the detected character set and yields its single subtitle stream.
    EXPECT_EQ(source->getStreams().back()->getFormatCtx()->nb_streams, 1u);
}

TEST_F(FFmpegDataSourceTest, InterruptEndsInitWaitingForAnInput) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // The socket listens but no connection is ever accepted or answered, so a client can connect
    // and then waits for a reply that does not come.
    ASSERT_GE(server, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0 here, so the system picks a free one, which is read back after listen().
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    settings->set("rw.instance.vl_cache3", "0");
    makeSource("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.mp4");
    // Holds 1 until init has returned, so a 1 means that the call is still waiting.
    std::atomic<int> result{1};
    std::atomic<uint64_t> tid{0};
    std::thread initThread([&] {
        tid = static_cast<uint64_t>(::gettid());
        result = source->init();
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the kernel reports the init thread as asleep, so the interruption meets a call
    // that is really blocked. After 30 seconds the loop gives up.
    while ((tid == 0 || !turbo::testkit::kernelThreadAsleep(tid)) && std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
    }
    EXPECT_EQ(result.load(), 1);
    // Called from this thread while the other one sits inside init; join() below returns only if
    // that ends the wait.
    source->interruptBlockingCalls();
    initThread.join();
    EXPECT_EQ(result.load(), FFmpegDataSource::kErrorInterrupted);
    ::close(server);
}

TEST_F(FFmpegDataSourceTest, BufferingEndWaitsForVideoToHoldBuffers) {
    // Each way out of a buffering, first with a video decoder that holds
    // nothing (the buffering stays), then once it holds a buffer.
    struct Case {
        const char* name;
        bool full;           // both raw queues full
        int64_t bufferedUs;  // each track
        int64_t advanceUs;   // since the buffering started
        bool videoSelected;
        // What isBuffering() should say at the first check, when the levels allow an end but the
        // decoder has no buffer yet.
        bool heldBackWhenEmpty;
        int64_t endReason;
    };
    // Full queues end it for reason 1 even with nothing buffered. Three seconds gathered in three
    // pass the 2 s target and give 5, one second in half a second gives 14. With video not
    // selected its decoder is not asked, so the first check already ends the buffering, for reason
    // 3.
    const Case cases[] = {
        {"both queues full", true, 0, 0, true, true, 1},
        {"enough buffered", false, 3000000, 3000000, true, true, 5},
        {"filled fast", false, 1000000, 500000, true, true, 14},
        {"audio alone asks no video", false, 3000000, 3000000, false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(tracksMutex);
            // The factory adds to this list, so without clearing it tracks[0] would still be the
            // track of the previous source.
            tracks.clear();
        }
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        makeSource((*dir / "av.mp4").string(), clock);
        RecordingPlayer player;
        source->setMediaPlayer(&player);
        ASSERT_EQ(source->init(), 0);
        auto video = tracks[0];
        auto audio = tracks[1];
        video->setSelected(c.videoSelected);
        video->heldBuffers = 0;
        // Both tracks are empty at this check, which starts the buffering that the case then tries
        // to end.
        source->checkBufferingState();
        ASSERT_TRUE(source->isBuffering());
        clock->advanceUs(c.advanceUs);
        audio->bufferedUs = c.bufferedUs;
        video->bufferedUs = c.bufferedUs;
        audio->full = c.full;
        video->full = c.full;
        source->checkBufferingState();
        EXPECT_EQ(source->isBuffering(), c.heldBackWhenEmpty);
        // Nothing but the decoder's count changes, so an end at the next check is due to it alone.
        video->heldBuffers = 1;
        source->checkBufferingState();
        EXPECT_FALSE(source->isBuffering());
        std::lock_guard guard(player.mutex);
        // One start and one end: the second check must not report a further end when the first one
        // already did.
        ASSERT_EQ(player.states.size(), 2u);
        EXPECT_EQ(player.states[1], std::make_pair(false, c.endReason));
        // The player is detached before stop(), because it lives for this pass only and its mutex
        // is still held here; a callback during the stop would have to wait for that lock.
        source->setMediaPlayer(nullptr);
        source->stop();
        source.reset();
    }
}

TEST_F(FFmpegDataSourceTest, DownloadedBytesReachThePlayerOnlyWithoutTheCache) {
    struct Case {
        const char* cacheOption;
        std::vector<int64_t> told;
    };
    // Only "0" lets the totals through. An option that is not set behaves like "1".
    const Case cases[] = {
        {"0", {1000, 3000}},
        {"1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("vl_cache3=") + c.cacheOption);
        // New settings for each pass, so the option of the previous case does not stay in force
        // when the next one leaves it unset.
        settings = std::make_shared<VeloraSettings>();
        if (*c.cacheOption != '\0') settings->__setPresetValue("vl_cache3", c.cacheOption);
        auto clock = std::make_shared<turbo::testkit::FakeClock>();
        makeSource((*dir / "av.mp4").string(), clock);
        RecordingPlayer player;
        source->setMediaPlayer(&player);
        ASSERT_EQ(source->init(), 0);
        // Running totals; empty reports add nothing and tell nothing.
        source->onNetworkSpeed(1000, 0);
        source->onNetworkSpeed(0, 0);
        // The player is told running totals: 1000, then 1000 + 2000 = 3000. The reports of 0 and
        // -5 around it change nothing.
        source->onNetworkSpeed(2000, 0);
        source->onNetworkSpeed(-5, 0);
        {
            std::lock_guard guard(player.mutex);
            EXPECT_EQ(player.downloadedBytes, c.told);
        }
        // Detached before the stop, since the player goes away at the end of this pass while the
        // fixture would keep the source.
        source->setMediaPlayer(nullptr);
        source->stop();
        source.reset();
    }
}

}  // namespace
}  // namespace velora
