/*
 * Describes audio by sample format, channel layout and rate, and translates the first two to and
 * from FFmpeg's values. One table, indexed by layout, serves the channel counts and both mask
 * conversions, while sample formats share FFmpeg's numbers 0 to 9 and need no table for
 * conversion. The range helpers guard the table lookups, so values outside the tables give zero or
 * a "none" value instead of an invalid read. The preference functions pick one of two candidates
 * for each property.
 */
#include "ostreo/r2/src/buffer/audio_format.h"

#include <array>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace velora {
namespace {

// The position of a row is the layout's number, so reordering or inserting rows changes the
// meaning of every later value unless the enum changes with them.
struct LayoutRow {
    uint64_t mask;
    uint32_t channels;
};

// Indexed by AudioChannelLayout.
constexpr std::array<LayoutRow, 26> kAudioLayoutRows{{
    {AV_CH_LAYOUT_MONO, 1},
    {AV_CH_LAYOUT_STEREO, 2},
    {AV_CH_LAYOUT_2POINT1, 3},
    {AV_CH_LAYOUT_2_1, 3},
    {AV_CH_LAYOUT_SURROUND, 3},
    {AV_CH_LAYOUT_3POINT1, 4},
    {AV_CH_LAYOUT_4POINT0, 4},
    {AV_CH_LAYOUT_4POINT1, 5},
    {AV_CH_LAYOUT_2_2, 4},
    {AV_CH_LAYOUT_QUAD, 4},
    {AV_CH_LAYOUT_5POINT0, 5},
    {AV_CH_LAYOUT_5POINT1, 6},
    {AV_CH_LAYOUT_5POINT0_BACK, 5},
    {AV_CH_LAYOUT_5POINT1_BACK, 6},
    {AV_CH_LAYOUT_6POINT0, 6},
    {AV_CH_LAYOUT_6POINT0_FRONT, 6},
    {AV_CH_LAYOUT_HEXAGONAL, 6},
    {AV_CH_LAYOUT_6POINT1, 7},
    {AV_CH_LAYOUT_6POINT1_BACK, 7},
    {AV_CH_LAYOUT_6POINT1_FRONT, 7},
    {AV_CH_LAYOUT_7POINT0, 7},
    {AV_CH_LAYOUT_7POINT0_FRONT, 7},
    {AV_CH_LAYOUT_7POINT1, 8},
    {AV_CH_LAYOUT_7POINT1_WIDE, 8},
    {AV_CH_LAYOUT_7POINT1_WIDE_BACK, 8},
    {AV_CH_LAYOUT_OCTAGONAL, 8},
}};

// Bytes per sample of one channel, indexed by sample format: 0 to 4 are the packed formats and 5
// to 9 their planar forms, with the same sizes in the same order.
constexpr std::array<uint32_t, 10> kAudioSampleBytes{1, 2, 4, 4, 8, 1, 2, 4, 4, 8};

bool audioLayoutInRange(int32_t layout) {
    return layout >= 0 && layout < static_cast<int32_t>(kAudioLayoutRows.size());
}
bool audioSampleFormatInRange(int32_t format) { return format >= 0 && format <= 9; }

}  // namespace

AudioFormat::AudioFormat(AudioSampleFormat sampleFormat, AudioChannelLayout channelLayout, uint32_t sampleRate)
    : _sampleFormat(sampleFormat), _channelLayout(channelLayout), _sampleRate(sampleRate) {}

AudioFormat::AudioFormat(const AudioFormat& other)
    : _sampleFormat(other._sampleFormat), _channelLayout(other._channelLayout), _sampleRate(other._sampleRate) {}

AudioFormat& AudioFormat::operator=(const AudioFormat& other) {
    _sampleFormat = other._sampleFormat;
    _channelLayout = other._channelLayout;
    _sampleRate = other._sampleRate;
    return *this;
}

bool AudioFormat::operator==(const AudioFormat& other) const {
    return _sampleFormat == other._sampleFormat && _channelLayout == other._channelLayout &&
           _sampleRate == other._sampleRate;
}

// One missing property is enough to make the format false.
AudioFormat::operator bool() const {
    return _sampleFormat != SAMPLE_FMT_NONE && _channelLayout != CHANNEL_LAYOUT_NONE && _sampleRate != 0;
}

// The range test relies on the planar formats being contiguous in the enum.
bool AudioFormat::isPlanar() const { return _sampleFormat >= SAMPLE_FMT_U8P && _sampleFormat <= SAMPLE_FMT_DBLP; }

void AudioFormat::set(AudioSampleFormat sampleFormat, AudioChannelLayout channelLayout, uint32_t sampleRate) {
    _sampleFormat = sampleFormat;
    _channelLayout = channelLayout;
    _sampleRate = sampleRate;
}

// Without a layout, the separately stored channel count is the answer; otherwise the count comes
// from the layout table.
uint32_t AudioFormat::channelCount() const {
    if (_channelLayout == CHANNEL_LAYOUT_NONE) return static_cast<uint32_t>(_channels);
    return getNumberOfChannelsOfChannelLayout(_channelLayout);
}

uint32_t AudioFormat::getSampleSizeBySampleFormat(int32_t sampleFormat) {
    return audioSampleFormatInRange(sampleFormat) ? kAudioSampleBytes[sampleFormat] : 0;
}

uint32_t AudioFormat::getNumberOfChannelsOfChannelLayout(int32_t channelLayout) {
    return audioLayoutInRange(channelLayout) ? kAudioLayoutRows[channelLayout].channels : 0;
}

// Picks the higher-ranked format, ignoring whether it is packed or planar. S16P (6) against FLT
// (3) compares 1 with 3 and gives FLT; FLTP (8) against FLT is a tie, which keeps a. If only one
// argument is in range it wins, and if neither is, a is returned.
AudioFormat::AudioSampleFormat AudioFormat::getPreferredSampleFormat(AudioSampleFormat a, AudioSampleFormat b) {
    if (!audioSampleFormatInRange(b)) return a;
    if (!audioSampleFormatInRange(a)) return b;
    // Compare the packed equivalents: U8 < S16 < S32 < FLT < DBL.
    int32_t packedA = a >= SAMPLE_FMT_U8P ? a - 5 : a;
    int32_t packedB = b >= SAMPLE_FMT_U8P ? b - 5 : b;
    return packedB > packedA ? b : a;
}

// The larger layout number wins, which is not always the one with more channels: quad (9, four
// channels) is preferred to 4.1 (7, five channels).
AudioFormat::AudioChannelLayout AudioFormat::getPreferredChannelLayout(AudioChannelLayout a, AudioChannelLayout b) {
    if (!audioLayoutInRange(b)) return a;
    if (audioLayoutInRange(a)) return a > b ? a : b;
    return b;
}

uint32_t AudioFormat::getPreferredSampleRate(uint32_t a, uint32_t b) { return a > b ? a : b; }

// FFmpeg's formats above 9, such as its 64-bit integers, have no counterpart here and become
// SAMPLE_FMT_NONE.
AudioFormat::AudioSampleFormat FFmpegAudioFormat::toAudioSampleFormat(int32_t avSampleFormat) {
    static_assert(AV_SAMPLE_FMT_U8 == 0 && AV_SAMPLE_FMT_DBLP == 9, "sample formats 0 to 9 match FFmpeg's");
    if (avSampleFormat >= AV_SAMPLE_FMT_U8 && avSampleFormat <= AV_SAMPLE_FMT_DBLP) {
        return static_cast<AudioFormat::AudioSampleFormat>(avSampleFormat);
    }
    return AudioFormat::SAMPLE_FMT_NONE;
}

int32_t FFmpegAudioFormat::fromAudioSampleFormat(int32_t sampleFormat) {
    return audioSampleFormatInRange(sampleFormat) ? sampleFormat : AV_SAMPLE_FMT_NONE;
}

AudioFormat::AudioChannelLayout FFmpegAudioFormat::toAudioChannelLayout(uint64_t mask) {
    for (size_t i = 0; i < kAudioLayoutRows.size(); ++i) {
        if (kAudioLayoutRows[i].mask == mask) return static_cast<AudioFormat::AudioChannelLayout>(i);
    }
    return AudioFormat::CHANNEL_LAYOUT_NONE;
}

uint64_t FFmpegAudioFormat::fromAudioChannelLayout(int32_t channelLayout) {
    return audioLayoutInRange(channelLayout) ? kAudioLayoutRows[channelLayout].mask : 0;
}

}  // namespace velora
