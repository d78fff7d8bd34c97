// The download side asks which sample each stream reads next from its own
// thread while the input reads and seeks on its looper: every answer names
// the sample asked about, and the reads end as they would alone.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/r2/src/source/testing/mov_sample_test_fixtures.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class SamplesRaceProvider final : public IMediaStreamInfoProvider {
public:
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
};

class SamplesRaceListener final : public IFFmpegMediaStreamListener {
public:
    void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int /*result*/, AVPacket* packet,
                         bool /*firstAfterError*/) override {
        if (packet == nullptr) {
            std::lock_guard guard(mutex);
            done = true;
            changed.notify_all();
            return;
        }
        ++packets;
        av_packet_free(&packet);
        stream->readPacketAsync();
    }
    // Reads start over once the seek is done, as the data source does.
    void onStreamSeekCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t /*seekNo*/,
                               int64_t /*seekTimeUs*/) override {
        stream->readPacketAsync();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> packets{0};
    bool done = false;
};

TEST(FFmpegMediaStreamSamplesConcurrencyTest, QueriesWhileTheInputReadsAndSeeks) {
    const fs::path dir = fs::temp_directory_path() / ("samples_race_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    movtest::MakeMovFixtures(dir);
    const std::string path = (dir / "av.mp4").string();
    const auto probed = movtest::ProbeFilePackets(path);
    ASSERT_GT(probed.size(), 100u);

    FFmpegMediaStream::GlobalInitialize();
    auto provider = std::make_shared<SamplesRaceProvider>();
    auto listener = std::make_shared<SamplesRaceListener>();
    auto stream = FFmpegMediaStream::create(provider, path, 0, 0);
    stream->setListener(listener);
    auto params = FFmpegMediaStream::createInitParams(path, {}, provider->settings);
    ASSERT_EQ(stream->init(params), 0);

    std::atomic<bool> reading{true};
    std::atomic<int> answered{0};
    std::thread asker([&] {
        size_t i = 0;
        do {
            const auto answer = stream->findMovStreamsReadingSampleEntry(probed[i].pos);
            if (answer) {
                EXPECT_EQ(answer->at(probed[i].stream)->pos, probed[i].pos);
                ++answered;
            }
            (void)stream->getAllStreamSampleEntries();
            i = (i + 7) % probed.size();
        } while (reading);
    });
    stream->seekAsync(1, 0, 2000000);
    {
        std::unique_lock lock(listener->mutex);
        // Hang guard only.
        EXPECT_TRUE(listener->changed.wait_for(lock, std::chrono::seconds(60), [&] { return listener->done; }));
    }
    reading = false;
    asker.join();
    EXPECT_GT(listener->packets.load(), 50);
    EXPECT_GT(answered.load(), 0);
    stream->stop();
    fs::remove_all(dir);
}

// A second player of one URL asks the shared input whether it is usable from
// the download thread while the input still opens on its looper: the answer
// turns from unusable to usable once, when the open is done.
TEST(FFmpegMediaStreamSamplesConcurrencyTest, ValidityAskedWhileTheInputOpens) {
    const fs::path dir = fs::temp_directory_path() / ("samples_open_race_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    movtest::MakeMovFixtures(dir);
    const std::string path = (dir / "av.mp4").string();

    FFmpegMediaStream::GlobalInitialize();
    auto provider = std::make_shared<SamplesRaceProvider>();
    auto listener = std::make_shared<SamplesRaceListener>();
    auto stream = FFmpegMediaStream::create(provider, path, 0, 0);
    stream->setListener(listener);
    std::atomic<bool> opened{false};
    std::atomic<int> changes{0};
    std::thread asker([&] {
        bool invalid = true;
        while (!opened.load()) {
            const bool now = stream->isStreamInValid();
            if (now != invalid) ++changes;
            invalid = now;
        }
    });
    EXPECT_EQ(stream->initAsync(FFmpegMediaStream::createInitParams(path, {}, provider->settings)), 0);
    EXPECT_EQ(stream->getInitResultCodeWithBlock(), 0);
    opened = true;
    asker.join();
    EXPECT_LE(changes.load(), 1);
    EXPECT_FALSE(stream->isStreamInValid());
    stream->stop();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velora
