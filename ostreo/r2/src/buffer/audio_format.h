#pragma once

// Description of PCM audio (sample format, channel layout, rate), its mapping
// to FFmpeg's values and the picks of a preferred output format. Value types
// and pure functions: callable from any thread.

#include <cstdint>

namespace velora {

class AudioFormat {
public:
    // Values equal FFmpeg's sample formats 0 to 9.
    enum AudioSampleFormat : int32_t {
        SAMPLE_FMT_NONE = -1,
        SAMPLE_FMT_U8 = 0,
        SAMPLE_FMT_S16 = 1,
        SAMPLE_FMT_S32 = 2,
        SAMPLE_FMT_FLT = 3,
        SAMPLE_FMT_DBL = 4,
        SAMPLE_FMT_U8P = 5,
        SAMPLE_FMT_S16P = 6,
        SAMPLE_FMT_S32P = 7,
        SAMPLE_FMT_FLTP = 8,
        SAMPLE_FMT_DBLP = 9,
    };

    // Follows FFmpeg's list of standard layouts; masks in audio_format.cpp.
    enum AudioChannelLayout : int32_t {
        CHANNEL_LAYOUT_NONE = -1,
        CHANNEL_LAYOUT_MONO = 0,
        CHANNEL_LAYOUT_STEREO,
        CHANNEL_LAYOUT_2POINT1,
        CHANNEL_LAYOUT_2_1,
        CHANNEL_LAYOUT_SURROUND,
        CHANNEL_LAYOUT_3POINT1,
        CHANNEL_LAYOUT_4POINT0,
        CHANNEL_LAYOUT_4POINT1,
        CHANNEL_LAYOUT_2_2,
        CHANNEL_LAYOUT_QUAD,
        CHANNEL_LAYOUT_5POINT0,
        CHANNEL_LAYOUT_5POINT1,
        CHANNEL_LAYOUT_5POINT0_BACK,
        CHANNEL_LAYOUT_5POINT1_BACK,
        CHANNEL_LAYOUT_6POINT0,
        CHANNEL_LAYOUT_6POINT0_FRONT,
        CHANNEL_LAYOUT_HEXAGONAL,
        CHANNEL_LAYOUT_6POINT1,
        CHANNEL_LAYOUT_6POINT1_BACK,
        CHANNEL_LAYOUT_6POINT1_FRONT,
        CHANNEL_LAYOUT_7POINT0,
        CHANNEL_LAYOUT_7POINT0_FRONT,
        CHANNEL_LAYOUT_7POINT1,
        CHANNEL_LAYOUT_7POINT1_WIDE,
        CHANNEL_LAYOUT_7POINT1_WIDE_BACK,
        CHANNEL_LAYOUT_OCTAGONAL,
    };

    AudioFormat() = default;
    AudioFormat(AudioSampleFormat sampleFormat, AudioChannelLayout channelLayout, uint32_t sampleRate);
    // Copies keep format, layout and rate; the explicit channel count is not carried.
    AudioFormat(const AudioFormat& other);
    AudioFormat& operator=(const AudioFormat& other);
    virtual ~AudioFormat() = default;

    bool operator==(const AudioFormat& other) const;
    bool operator!=(const AudioFormat& other) const { return !(*this == other); }
    explicit operator bool() const;

    bool isPlanar() const;
    void set(AudioSampleFormat sampleFormat, AudioChannelLayout channelLayout, uint32_t sampleRate);
    // The layout's channel count, or `_channels` when no layout is set.
    uint32_t channelCount() const;
    uint32_t sampleSize() const { return getSampleSizeBySampleFormat(_sampleFormat); }

    static uint32_t getSampleSizeBySampleFormat(int32_t sampleFormat);
    static uint32_t getNumberOfChannelsOfChannelLayout(int32_t channelLayout);
    static AudioSampleFormat getPreferredSampleFormat(AudioSampleFormat a, AudioSampleFormat b);
    static AudioChannelLayout getPreferredChannelLayout(AudioChannelLayout a, AudioChannelLayout b);
    static uint32_t getPreferredSampleRate(uint32_t a, uint32_t b);

    AudioSampleFormat _sampleFormat = SAMPLE_FMT_NONE;
    AudioChannelLayout _channelLayout = CHANNEL_LAYOUT_NONE;
    uint32_t _sampleRate = 0;
    uint64_t _channels = 0;
};

// Mapping between the enumerations above and FFmpeg's numbers (sample
// formats as AVSampleFormat values, layouts as channel masks).
struct FFmpegAudioFormat {
    static AudioFormat::AudioSampleFormat toAudioSampleFormat(int32_t avSampleFormat);
    static int32_t fromAudioSampleFormat(int32_t sampleFormat);
    static AudioFormat::AudioChannelLayout toAudioChannelLayout(uint64_t mask);
    static uint64_t fromAudioChannelLayout(int32_t channelLayout);
};

}  // namespace velora
