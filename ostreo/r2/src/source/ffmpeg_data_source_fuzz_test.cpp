// Damaged plug-in subtitles: mutations of SRT, ASS and WebVTT text added in
// memory to a playing data source, and of the JSON that describes a plug-in
// subtitle. Each subtitle is either refused or joins as a track whose input
// reads to an end or an error marker; nothing crashes or hangs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "tests/support/command_output.h"
#include "tests/support/fuzz_input.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
namespace fuzz = testsupport::fuzzinput;
using sourcetest::RecordingTrack;
using sourcetest::SourceTestBoard;

const std::vector<std::string>& SubtitleSeeds() {
    static const std::vector<std::string> seeds = {
        "1\n00:00:00,100 --> 00:00:00,400\nOne <i>line</i>\n\n2\n00:00:00,500 --> 00:00:00,900\nTwo\nlines\n\n",
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\nFormat: Name, Fontname, "
        "Fontsize, PrimaryColour, Bold, Italic, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: "
        "Default,Arial,20,&H00FFFFFF,0,0,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
        "MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.10,0:00:00.40,Default,,0,0,0,,{\\b1}One{\\b0}\\NTwo\n",
        "WEBVTT\n\n00:00.100 --> 00:00.400 align:start\nOne\n\n00:00.500 --> 00:00.900\n<b>Two</b>\n\n",
    };
    return seeds;
}

class DataSourceFuzzTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("data_source_fuzz_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        testsupport::CommandOutput(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440 -t 1 "
            "-c:v libx264 -g 10 -c:a aac '" +
            (*dir / "av.mp4").string() + "' 2>/dev/null");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    void TearDown() override {
        if (source) source->stop();
    }

    void Restart() {
        if (source) source->stop();
        board = std::make_shared<SourceTestBoard>();
        made = std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
        auto settings = std::make_shared<VeloraSettings>();
        settings->__setPresetValue("vl_ds_retry_sleep", "0");
        settings->__setPresetValue("vl_ds_retry_count", "0");
        source = std::make_shared<FFmpegDataSource>((*dir / "av.mp4").string(), settings,
                                                    sourcetest::recordingTrackFactory(board, made, madeMutex));
        ASSERT_EQ(source->init(), 0);
        ASSERT_TRUE(source->start());
    }

    static fs::path* dir;
    std::shared_ptr<SourceTestBoard> board;
    std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made;
    std::shared_ptr<std::mutex> madeMutex = std::make_shared<std::mutex>();
    std::shared_ptr<FFmpegDataSource> source;
};

fs::path* DataSourceFuzzTest::dir = nullptr;

TEST_F(DataSourceFuzzTest, MutatedPluginSubtitleTextIsRefusedOrReadToAnEnd) {
    // Every subtitle opens an input of its own: a fresh source now and then
    // keeps the track list short.
    constexpr int kPerSource = 50;
    int inSource = 0;
    int added = 0;
    int refused = 0;
    auto finishSource = [&] {
        if (!source) return;
        // The two media tracks and every added subtitle end one way or the other.
        ASSERT_TRUE(board->waitEndsOrErrors(static_cast<int>(source->getTrackCount())));
    };
    Restart();
    // Each input waits on its own open (about 70 ms here, mostly idle): a
    // twentieth of the usual mutations keeps the run brief; FUZZ_ITERATIONS
    // still scales it.
    const std::vector<std::string>& seeds = SubtitleSeeds();
    std::vector<std::string> inputs = seeds;
    std::mt19937_64 rng(fuzz::RandomSeed());
    for (std::size_t i = std::max<std::size_t>(fuzz::Iterations() / 20, 1); i > 0; --i) {
        inputs.push_back(fuzz::Mutate(seeds[rng() % seeds.size()], seeds, rng));
    }
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const std::string& text = inputs[n];
        if (inSource == kPerSource) {
            finishSource();
            Restart();
            if (HasFatalFailure()) return;
            inSource = 0;
        }
        ++inSource;
        auto subtitle = std::make_shared<PluginSubtitle>();
        subtitle->type = text.starts_with("[Script") ? "ass" : text.starts_with("WEBVTT") ? "vtt" : "srt";
        subtitle->id = "fuzz";
        subtitle->content = std::make_shared<std::string>(text);
        const size_t before = source->getTrackCount();
        if (source->addPluginSubtitle(subtitle)) {
            ++added;
            EXPECT_EQ(source->getTrackCount(), before + 1);
        } else {
            // The seeds themselves are good subtitles.
            EXPECT_GE(n, seeds.size()) << text;
            ++refused;
            EXPECT_EQ(source->getTrackCount(), before);
        }
    }
    finishSource();
    RecordProperty("added", added);
    RecordProperty("refused", refused);
}

TEST(PluginSubtitleFuzzTest, MutatedDescriptionsGiveAnObject) {
    const std::vector<std::string> seeds = {
        R"({"lang":"en","type":"srt","content":"1\n00:00:01,000 --> 00:00:02,000\nHi\n","context":"c","id":"i"})",
        R"({"url":"http://127.0.0.1/s.ass","type":"ass","sub_type":2,"lang":"fr"})",
        R"({"type":"vtt","content":"","id":7,"context":null})",
    };
    fuzz::ForEachInput(seeds, [](const std::string& json) {
        const auto subtitle = PluginSubtitle::pluginSubtitleObjectFromJson(json);
        ASSERT_NE(subtitle, nullptr);
        EXPECT_LE(subtitle->rawBase64.size(), 4 * ((512 + 2) / 3));
        const auto map = PluginSubtitle::pluginSubtitleToMap(subtitle);
        EXPECT_TRUE(map.contains("subtitle_id"));
    });
}

}  // namespace
}  // namespace velora
