#pragma once

// What a media track learns about its stream when it is set up: duration,
// the metadata entries every reader of the track relies on (codec, media
// type, sizes with the sample aspect ratio and the display-matrix rotation
// and flips, audio format, frame rate, subtitle kind), and the limits of its
// raw and decoded queues. Pure functions over libavformat's stream; any thread.

#include <cstdint>

struct AVCodecContext;
struct AVStream;

namespace velora {

class MediaMetaData;

// Metadata keys of a track.
enum TrackMetaKey : uint32_t {
    kMetaDuration = 2,
    kMetaBitrate = 4,
    kMetaCodecName = 5,
    kMetaCodecId = 6,
    kMetaMediaType = 8,
    kMetaLanguage = 9,
    kMetaTitle = 10,
    kMetaTrackIndex = 11,
    kMetaWidth = 16,
    kMetaHeight = 17,
    kMetaColorFormat = 19,
    kMetaDisplayWidth = 21,
    kMetaDisplayHeight = 22,
    kMetaSampleRate = 32,
    kMetaChannels = 33,
    kMetaSampleFormat = 34,
    kMetaChannelLayout = 35,
    kMetaFps = 38,
    kMetaFrameDuration = 39,
    kMetaSampleAspectRatio = 42,
    kMetaPixelFormat = 259,
    kMetaRotation = 260,
    kMetaIsHdr = 275,
    kMetaSubtitleType = 278,
    kMetaHorizontalFlip = 280,
    kMetaVerticalFlip = 281,
    kMetaGopSize = 288,
};

struct VideoTransform {
    int32_t rotation = 0;
    bool hflip = false;
    bool vflip = false;
};

// Rotation and flips from the stream's display matrix, else its "rotate" tag.
VideoTransform parseVideoTransformInfo(const AVStream* stream);
// Display width and height (rotated) from the coded size, SAR and rotation.
void trackDisplaySize(int32_t width, int32_t height, int32_t sarNum, int32_t sarDen, int32_t rotation,
                      int32_t* displayWidth, int32_t* displayHeight);
// The stream's duration in µs; the format's when the stream has none; 0 unknown.
int64_t trackDurationUs(const AVStream* stream, int64_t formatDurationUs);

// Writes the entries of the key table for a stream whose codec context was
// filled from its parameters. 0, or kErrorNoAudioFormat for audio without a usable format.
int32_t fillTrackMetaData(const AVStream* stream, const AVCodecContext* ctx, uint64_t trackIndex, int64_t durationUs,
                          MediaMetaData& meta);

struct TrackQueueLimits {
    uint64_t rawBytes = 0;
    int64_t rawTimeUs = 0;
    uint64_t decodedCount = 0;
    int64_t decodedTimeUs = 0;
};

// `rawBufferTimeMs` is "rw.global.raw_queue_buffer_time_ms" (empty: 8 s).
TrackQueueLimits trackQueueLimits(const AVStream* stream, const AVCodecContext* ctx, const char* rawBufferTimeMs);

}  // namespace velora
