/*
 * Pins the numeric ids that tie AudioFormat's sample formats and channel layouts to FFmpeg's
 * constants, and the rules for choosing between two formats. The mapping tests walk their tables
 * in both directions, since a shifted id would silently relabel samples. The last test fixes how
 * an explicit channel count behaves on copy and comparison, which AudioBuffer's constructors
 * depend on.
 */
#include "ostreo/r2/src/buffer/audio_format.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace velora {
namespace {

using Fmt = AudioFormat::AudioSampleFormat;
using Layout = AudioFormat::AudioChannelLayout;

TEST(AudioFormatTest, SampleFormatMapping) {
    struct Case {
        int32_t av;
        int32_t ours;
        uint32_t bytes;
        bool planar;
    };
    // The 64-bit integer formats, an out-of-range value and NONE all collapse to -1, which has
    // sample size 0 and counts as packed.
    const std::vector<Case> cases = {
        {AV_SAMPLE_FMT_U8, 0, 1, false},      {AV_SAMPLE_FMT_S16, 1, 2, false},   {AV_SAMPLE_FMT_FLT, 3, 4, false},
        {AV_SAMPLE_FMT_DBL, 4, 8, false},     {AV_SAMPLE_FMT_S16P, 6, 2, true},   {AV_SAMPLE_FMT_FLTP, 8, 4, true},
        {AV_SAMPLE_FMT_DBLP, 9, 8, true},     {AV_SAMPLE_FMT_S64, -1, 0, false},  {AV_SAMPLE_FMT_S64P, -1, 0, false},
        {AV_SAMPLE_FMT_NB + 3, -1, 0, false}, {AV_SAMPLE_FMT_NONE, -1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.av);
        EXPECT_EQ(FFmpegAudioFormat::toAudioSampleFormat(c.av), c.ours);
        EXPECT_EQ(AudioFormat::getSampleSizeBySampleFormat(c.ours), c.bytes);
        EXPECT_EQ(AudioFormat(static_cast<Fmt>(c.ours), AudioFormat::CHANNEL_LAYOUT_STEREO, 1).isPlanar(), c.planar);
        // Several FFmpeg values share -1, so only real ids can be mapped back.
        if (c.ours >= 0) {
            EXPECT_EQ(FFmpegAudioFormat::fromAudioSampleFormat(c.ours), c.av);
        }
    }
    // 10 is one past 9, the highest id in the table.
    EXPECT_EQ(FFmpegAudioFormat::fromAudioSampleFormat(10), AV_SAMPLE_FMT_NONE);
}

TEST(AudioFormatTest, LayoutMasksAreExact) {
    struct Case {
        uint64_t mask;
        int32_t layout;
        uint32_t channels;
    };
    // A mask has to match as a whole: FRONT_LEFT alone is one channel but no layout, and the two
    // 5.1 masks get separate ids because they place the same six channels on different speakers.
    const std::vector<Case> cases = {
        {AV_CH_LAYOUT_STEREO, 1, 2},
        {AV_CH_LAYOUT_MONO, 0, 1},
        {AV_CH_LAYOUT_5POINT1, 11, 6},
        {AV_CH_LAYOUT_5POINT1_BACK, 13, 6},
        {AV_CH_LAYOUT_OCTAGONAL, 25, 8},
        {AV_CH_FRONT_LEFT, -1, 0},
        {0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(FFmpegAudioFormat::toAudioChannelLayout(c.mask), c.layout);
        EXPECT_EQ(AudioFormat::getNumberOfChannelsOfChannelLayout(c.layout), c.channels);
        if (c.layout >= 0) {
            EXPECT_EQ(FFmpegAudioFormat::fromAudioChannelLayout(c.layout), c.mask);
        }
    }
    // Every layout's count is the number of bits of its mask.
    for (int32_t layout = 0; layout <= 25; ++layout) {
        EXPECT_EQ(static_cast<uint32_t>(__builtin_popcountll(FFmpegAudioFormat::fromAudioChannelLayout(layout))),
                  AudioFormat::getNumberOfChannelsOfChannelLayout(layout))
            << layout;
    }
    EXPECT_EQ(FFmpegAudioFormat::fromAudioChannelLayout(26), 0u);
}

TEST(AudioFormatTest, PreferredPicks) {
    struct FormatCase {
        int32_t a, b, picked;
    };
    // The larger sample wins, as in {4, 6} with 8 bytes against 2; at equal size, as in {8, 3},
    // the first argument stays. An unknown id loses on either side.
    for (const auto& c : std::vector<FormatCase>{{1, 8, 8}, {8, 3, 8}, {-1, 1, 1}, {1, -1, 1}, {4, 6, 4}, {0, 12, 0}}) {
        EXPECT_EQ(AudioFormat::getPreferredSampleFormat(static_cast<Fmt>(c.a), static_cast<Fmt>(c.b)), c.picked)
            << c.a << "," << c.b;
    }
    // 30 is no known layout, so it loses to 2 although its number is larger.
    for (const auto& c : std::vector<FormatCase>{{1, 11, 11}, {-1, 1, 1}, {1, -1, 1}, {11, 1, 11}, {30, 2, 2}}) {
        EXPECT_EQ(AudioFormat::getPreferredChannelLayout(static_cast<Layout>(c.a), static_cast<Layout>(c.b)), c.picked)
            << c.a << "," << c.b;
    }
    EXPECT_EQ(AudioFormat::getPreferredSampleRate(44100, 48000), 48000u);
}

TEST(AudioFormatTest, ValueSemantics) {
    AudioFormat stereo(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 44100);
    EXPECT_TRUE(static_cast<bool>(stereo));
    EXPECT_FALSE(static_cast<bool>(AudioFormat()));
    EXPECT_FALSE(static_cast<bool>(AudioFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 0)));
    // An explicit count takes precedence in channelCount, but the copy constructor leaves it at 0
    // and comparison ignores it.
    AudioFormat counted;
    counted._channels = 3;
    EXPECT_EQ(counted.channelCount(), 3u);
    AudioFormat copy(counted);
    EXPECT_EQ(copy._channels, 0u);
    EXPECT_EQ(copy, counted);
    copy.set(AudioFormat::SAMPLE_FMT_FLT, AudioFormat::CHANNEL_LAYOUT_MONO, 8000);
    EXPECT_NE(copy, counted);
}

}  // namespace
}  // namespace velora
