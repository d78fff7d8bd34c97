// Plug-in subtitle inputs join a data source while its inputs route packets,
// and a stop comes while reads are in flight: the lists the read path walks
// change only under its locks, and nothing outlives the stop.

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Each of the three rounds builds a fresh source on the same clip. One thread adds subtitles while
// the main thread queries tracks and download speed, so changes and reads of the track list
// overlap. The total is checked only after the join, when no add is left.
TEST(FFmpegDataSourceConcurrencyTest, SubtitlesJoinWhileInputsRouteAndStopEndsEverything) {
    const fs::path dir = fs::temp_directory_path() / ("source_race_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    // The shell has to find an ffmpeg with libx264 and aac; a non-zero exit ends the test before a
    // source exists.
    ASSERT_EQ(std::system(("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i "
                           "sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -c:a aac '" +
                           clip + "'")
                              .c_str()),
              0);
    for (int round = 0; round < 3; ++round) {
        auto settings = std::make_shared<VeloraSettings>();
        // The clip doubles as its own separate audio address, which brings the media tracks to
        // three: video and audio from the clip, plus one from this address.
        settings->set("rw.instance.set_audio_play_url", clip);
        auto board = std::make_shared<sourcetest::SourceTestBoard>();
        auto made = std::make_shared<std::vector<std::shared_ptr<sourcetest::RecordingTrack>>>();
        auto madeMutex = std::make_shared<std::mutex>();
        auto source = std::make_shared<FFmpegDataSource>(clip, settings,
                                                         sourcetest::recordingTrackFactory(board, made, madeMutex));
        ASSERT_EQ(source->init(), 0);
        ASSERT_TRUE(source->start());
        std::thread adder([&] {
            for (int i = 0; i < 4; ++i) {
                auto subtitle = std::make_shared<PluginSubtitle>();
                subtitle->type = "srt";
                subtitle->id = "s" + std::to_string(i);
                subtitle->content = std::make_shared<std::string>("1\n00:00:00,500 --> 00:00:01,000\nLine " +
                                                                  std::to_string(i) + "\n\n");
                // An ASSERT here would only return from the lambda and let the test run on.
                EXPECT_TRUE(source->addPluginSubtitle(subtitle));
            }
        });
        // Queries from another thread meanwhile.
        for (int i = 0; i < 200; ++i) {
            const size_t count = source->getTrackCount();
            // Tracks are only added while this loop runs, so an index from an older count stays in
            // range. At 0, count - 1 would wrap to a huge size_t.
            if (count > 0) (void)source->getTrack(count - 1);
            (void)source->getRecentDownloadAvgSpeed(1000);
        }
        adder.join();
        EXPECT_EQ(source->getTrackCount(), 7u);
        // Rounds 1 and 2 skip this wait and go straight to stop(), which can then meet inputs
        // still reading.
        if (round == 0) {
            // Every input reaches its end: 3 media tracks and 4 subtitles.
            ASSERT_TRUE(board->waitEndsOrErrors(7));
        }
        source->stop();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velora
