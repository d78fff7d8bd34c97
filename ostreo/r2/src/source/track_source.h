#pragma once

// What a track asks of its data source (and, through it, of the player and
// the demux stream that feeds the track): settings, the stream's format
// answers, the player's position and services, and the reports of drops,
// flushes, stops and first frames. The data source implements it and hands
// itself to the track factory; tests put fakes in its place. Implementations
// must be thread-safe: tracks call from the data source's read threads, their
// decode queues, the default looper and the track players' threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct AVCodec;
struct AVCodecContext;

namespace velora {

class FFmpegMediaStream;
class FFmpegMediaTrack;
class MediaDecoder;
class MediaDecoderAssistant;
class RenderFpsCalculator;
class VeloraSettings;

class TrackSource {
public:
    virtual ~TrackSource() = default;

    // May be empty.
    virtual std::shared_ptr<VeloraSettings> getVeloraSettings() = 0;
    // The number that names the decode loopers of this source.
    virtual int64_t sourceId() const = 0;

    // Questions about the demux stream of a track (null: none; answers are
    // then the "unknown" ones).
    // The container's duration in µs, 0 or less when unknown.
    virtual int64_t formatDurationUs(FFmpegMediaStream* stream) = 0;
    // The demuxer's input format name ("hls" for HLS); empty when unknown.
    virtual std::string inputFormatName(FFmpegMediaStream* stream) = 0;
    // A value of the stream's FFmpeg options; empty when unset.
    virtual std::string getFFmpegOptionValue(FFmpegMediaStream* stream, const std::string& key) = 0;
    // The stream's media time (ms) of a byte position; -1 unknown.
    virtual int64_t findMatchPositionMs(FFmpegMediaStream* stream, int64_t bytePosition) = 0;

    // The player, when there is one.
    virtual bool hasPlayer() const = 0;
    // The hardware decoder of the track whose assistant is given, or empty.
    virtual std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<MediaDecoderAssistant>& assistant, AVCodecContext* ctx, const AVCodec* codec) = 0;
    // The renderer's frame-rate calculator for an all-intra stream; may be empty.
    virtual std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() = 0;
    virtual void notifyDetectNoiseResult(float result) = 0;
    // The player core's own seek; false without a player.
    virtual bool seekToInner(int64_t timeUs) = 0;
    // The opaque platform context of the player's host; null without a player.
    virtual void* getPlatformContext() { return nullptr; }
    // The playing position (0 without a player) and whether a seek runs.
    virtual int64_t getCurrentPositionUs() = 0;
    virtual bool isSeeking() const = 0;

    // The selected and initialised track of a media type (1 video, 2 audio,
    // 3 subtitle), or empty.
    virtual std::shared_ptr<FFmpegMediaTrack> getSelectedTrack(int32_t mediaType) = 0;
    // The data source's seek, led by this track; its answer.
    virtual bool seekTrackTo(size_t trackIndex, int64_t timeUs, bool wait, bool forcePreciseSeek) = 0;
    // The track's consumer flushed after a seek; the player hears that the
    // seek of `codecType` (FFmpeg media type) completed.
    virtual void setTrackFlushed(size_t trackIndex, int codecType) = 0;
    // The track stopped: deselected and its raw queue emptied and closed.
    virtual void setTrackStopped(size_t trackIndex) = 0;

    // Reports from the decode loops.
    virtual void onTrackDropPacketsInRawBuffer(int32_t count, int64_t lagUs) = 0;
    // Dropping decoded output up to a precise seek's target is done.
    virtual void onAVTrackDroppingFinished() = 0;
    virtual void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) = 0;

    // Download-buffer limit: how far (µs) downloading may run ahead of what
    // the player took, and the player having taken up to `lastGetTimeUs`.
    virtual int64_t getDLBufferLimitMaxUs() = 0;
    virtual void onCheckDLBufferLimitResume(int64_t lastGetTimeUs, bool force) = 0;
};

}  // namespace velora
