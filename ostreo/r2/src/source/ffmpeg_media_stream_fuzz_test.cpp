// Damaged input: mutations of small MP4, TS, FLV, SRT and ASS files served
// from memory under content URIs are opened, read to the end, sought and
// asked for positions; every run ends with a result code, never a crash or
// a hang. Movie-fragment reports are fuzzed the same way.

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/ffmpeg_media_stream.h"
#include "ostreo/r2/src/protocols/content_provider.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/source/stream_index.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
namespace fuzz = testsupport::fuzzinput;

// Runs each input through the public calls a data source would make, with a provider that supplies
// only settings and a listener that drives the reading. The first test makes seed files, opens
// each one unchanged and then opens mutated copies: init, read until the listener is done, seek,
// ask for positions, stop. The test thread blocks on the listener's condition while packets arrive
// through callbacks. The second test needs no stream and checks the fragment table functions
// directly.
class FuzzProvider final : public IMediaStreamInfoProvider {
public:
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
};

class FuzzListener final : public IFFmpegMediaStreamListener {
public:
    // The stream reads one packet per request, so asking for the next one inside this callback is
    // what keeps the loop going. The packet belongs to the listener and is freed at once, since
    // only its arrival matters here. A null packet, meaning the end or an error, falls through to
    // the block that wakes the test.
    void onReadCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int result, AVPacket* packet,
                         bool) override {
        if (packet != nullptr) {
            av_packet_free(&packet);
            // Bounded: a mutation may claim endless packets.
            if (++packets < 5000) {
                // Returning here leaves done unset, so the waiting test sleeps on until the last
                // callback.
                stream->readPacketAsync();
                return;
            }
        }
        std::lock_guard guard(mutex);
        finalResult = result;
        done = true;
        changed.notify_all();
    }
    bool waitDone() {
        // The predicate covers the case where the last callback ran before the wait began: done is
        // then already true and no notification is needed. A false answer means the time ran out.
        std::unique_lock lock(mutex);
        // Hang guard only.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int packets = 0;
    bool done = false;
    int finalResult = 0;
};

std::string fuzzFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the starting inputs by running the ffmpeg command line tool, whose exit status is
// ignored: a failed run leaves no file, the read gives an empty string, and the test's seed
// assertion catches it. The process id in the directory name keeps parallel runs apart.
std::vector<std::string> fuzzSeeds() {
    const fs::path dir = fs::temp_directory_path() / ("stream_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Half a second at 10 frames per second is 5 small pictures plus mono sound, enough to give
    // both streams samples while keeping each round short.
    const std::string input =
        "ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -f lavfi -i "
        "sine=frequency=440:sample_rate=8000:duration=0.5 -c:v libx264 -preset ultrafast -c:a aac -ac 1 ";
    std::vector<std::string> seeds;
    for (const char* name : {"s.mp4", "s.ts", "s.flv"}) {
        const fs::path out = dir / name;
        (void)std::system((input + "'" + out.string() + "' >/dev/null 2>&1").c_str());
        seeds.push_back(fuzzFileBytes(out));
    }
    seeds.push_back("1\n00:00:00,100 --> 00:00:00,400\nHello\n\n2\n00:00:00,500 --> 00:00:00,900\nWorld\n\n");
    seeds.push_back(
        "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\nStyle: "
        "Default,Arial,20\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.10,0:00:00.40,Default,Hi\n");
    // The files can go now because the seeds already hold their bytes in memory.
    fs::remove_all(dir);
    return seeds;
}

TEST(FFmpegMediaStreamFuzzTest, MutatedMediaFromMemoryEndsWithAResultCode) {
    FFmpegMediaStream::GlobalInitialize();
    const auto seeds = fuzzSeeds();
    for (const auto& seed : seeds) ASSERT_FALSE(seed.empty());
    av_log_set_level(AV_LOG_QUIET);
    auto provider = std::make_shared<FuzzProvider>();
    int opened = 0;
    auto check = [&](const std::string& bytes) {
        const std::string uri = r2::BufferContent::cacheBufferContent(std::make_shared<const std::string>(bytes));
        if (uri.empty()) return;
        auto listener = std::make_shared<FuzzListener>();
        auto stream = FFmpegMediaStream::create(provider, uri, 0, 0);
        stream->setListener(listener);
        // With a unit of 0 every scaled pause becomes zero, so damaged input fails fast instead of
        // sleeping between retries.
        stream->setPauseUnitMs(0);
        auto params = FFmpegMediaStream::createInitParams(uri, {}, provider->settings);
        params->retryCount = 0;
        params->retrySleepMs = 0;
        const int result = stream->init(params);
        if (result == 0) {
            ++opened;
            stream->readPacketAsync();
            ASSERT_TRUE(listener->waitDone());
            EXPECT_LT(listener->finalResult, 0);
            // Runs on the test thread after the read loop has ended. Request number 1 differs from
            // the 0 given at creation, and the target is 0.1 s in stream 0.
            stream->seekInternal(1, 0, 100000);
            (void)stream->findMatchPosition(static_cast<int64_t>(bytes.size() / 2), true,
                                            static_cast<int64_t>(bytes.size()));
            (void)stream->findMatchBytePosition(200, static_cast<int64_t>(bytes.size()), r2::kPositionTypeBefore);
            (void)stream->getPlayableTimeRanges({{0, static_cast<int64_t>(bytes.size())}});
            (void)stream->getMaxVideoAudioPositionDelta();
        } else {
            EXPECT_LT(result, 0);
        }
        stream->stop();
        // The stop removed the content handler.
        EXPECT_FALSE(r2::ContentProvider::removeContentHandler(uri));
    };
    for (const auto& seed : seeds) check(seed);
    // Must come before the mutated rounds, which raise the same counter. It proves that the
    // undamaged seeds open, so later failures come from the mutations.
    EXPECT_EQ(opened, static_cast<int>(seeds.size()));
    // Demuxing is costly under the sanitizers: a tenth of the usual rounds.
    std::mt19937_64 rng(fuzz::RandomSeed());
    // At least one round runs even when the division gives zero, as with 5 iterations.
    const size_t rounds = std::max<size_t>(fuzz::Iterations() / 10, 1);
    for (size_t i = 0; i < rounds; ++i) check(fuzz::Mutate(seeds[rng() % seeds.size()], seeds, rng));
    av_log_set_level(AV_LOG_INFO);
}

TEST(FFmpegMediaStreamFuzzTest, MutatedMoofReportsAnswerWithinTheFile) {
    // One well-formed report, one with a single zero pair, an empty one, and one with non-numeric,
    // missing and negative fields.
    const std::vector<std::string> seeds = {"0:1024,2000:530122,4000:990000", "0:0", "", "12:5,x:y,,:,-3:-7"};
    fuzz::ForEachInput(seeds, [](const std::string& text) {
        const auto table = parseMoofInfo(text);
        for (int type = 0; type < 3; ++type) {
            // For the first seed, 1500000 us lies between the fragments at 0 and 2000 ms, while
            // the last value lies far past every fragment.
            for (int64_t t : {int64_t{0}, int64_t{1500000}, INT64_MAX / 2}) {
                const int64_t pos = indexFindMoofPosition(table, t, 1000000, static_cast<IndexPositionType>(type));
                if (table.empty()) {
                    EXPECT_EQ(pos, -1);
                    continue;
                }
                // Always one of the reported offsets, or the last byte.
                bool known = pos == 999999;
                for (const auto& item : table) known = known || item.second == pos;
                EXPECT_TRUE(known) << text << " -> " << pos;
            }
        }
    });
}

}  // namespace
}  // namespace velora
