// A live source's thresholds and speed-up are changed by the player's thread
// (play and pause) while the buffering check runs on another: stalls raise
// the thresholds, pauses end speed-ups, playing schedules recovery steps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Both fields are atomic because two threads reach them: a pause ends a speed-up from the player's
// thread, while the buffering check runs on the main one. The test leaves playing at true
// throughout, so a pause is seen only through notifyRealPlayState.
class PlayingPlayer final : public DataSourcePlayer {
public:
    void seekFinished() override {}
    int64_t getVideoDurationUs() override { return 0; }
    bool isPlaying() override { return playing; }
    void setPlaybackSpeed(float, bool) override { ++speedChanges; }
    std::atomic<bool> playing{true};
    std::atomic<int> speedChanges{0};
};

TEST(FFmpegDataSourceLiveConcurrencyTest, PlayAndPauseRaceTheBufferingCheck) {
    const fs::path dir = fs::temp_directory_path() / ("live_race_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string flv = (dir / "live.flv").string();
    ASSERT_EQ(std::system(("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                           "sine=frequency=440:duration=2 -c:v libx264 -preset ultrafast -c:a aac -f flv "
                           "-flvflags no_duration_filesize '" +
                           flv + "'")
                              .c_str()),
              0);
    sourcetest::SourceTestStreamingServer server(flv);
    ASSERT_GT(server.port, 0);
    auto settings = std::make_shared<VeloraSettings>();
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
    settings->set("rw.instance.vl_cache3", "0");
    // Without catch-up, notifyRealPlayState skips the threshold work and
    // decreaseLiveBufferThreshold returns at once, leaving nothing to race.
    settings->set("rw.instance.enable_live_catch_up_frame", "1");
    settings->set("rw.instance.enable_lb_dec_opt", "1");
    auto board = std::make_shared<sourcetest::SourceTestBoard>();
    auto made = std::make_shared<std::vector<std::shared_ptr<sourcetest::RecordingTrack>>>();
    auto source = std::make_shared<FFmpegDataSource>(
        "http://127.0.0.1:" + std::to_string(server.port) + "/live.flv", settings,
        sourcetest::recordingTrackFactory(board, made, std::make_shared<std::mutex>()));
    PlayingPlayer player;
    source->setMediaPlayer(&player);
    ASSERT_EQ(source->init(), 0);
    ASSERT_TRUE(source->isLiveSource());
    ASSERT_EQ(made->size(), 2u);

    std::atomic<bool> done{false};
    std::thread playerThread([&] {
        for (int i = 0; !done; ++i) {
            // Even passes play and odd ones pause. Only pass 0 counts as a first play, so it alone
            // can schedule a decrease from here; later plays can schedule just recovery.
            source->notifyRealPlayState(i % 2 == 0, i == 0);
        }
    });
    // Empty, then speed-up levels, then empty again: stalls and speed-ups.
    const int64_t levels[] = {0, 3000000, 1800000, 600000, 0, 2500000};
    for (int round = 0; round < 300; ++round) {
        // The 6 is the length of levels. 300 rounds make 50 passes, and rounds 0 and 4 of each
        // pass are empty, which gives 100 empty checks.
        const int64_t level = levels[round % 6];
        for (const auto& track : *made) track->bufferedUs = level;
        source->checkBufferingState();
        // Called directly instead of waiting for the queue's interval, so it competes for the live
        // lock with the player's thread in each round.
        source->decreaseLiveBufferThreshold();
    }
    // This has to come before the join, since the player's loop has no other end. Joining before
    // stop() means no play or pause arrives after the stop.
    done = true;
    playerThread.join();
    source->stop();
    // Every stall after the first buffering raised the thresholds or hit
    // their maximum.
    const auto counts = source->getLiveThresholdCounts();
    // How the threads interleave differs between runs, so no exact count is expected.
    EXPECT_TRUE(counts.increases > 0 || counts.hitMax);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velora
