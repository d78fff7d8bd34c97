#pragma once

// One demuxed stream as a track: set up from its AVStream (metadata, codec
// context, queue limits), fed packets by the data source's read thread,
// decoded on a task queue named after its kind and data source (one pass
// per packet, each pass posting the next), read by its track player. It is
// the data source's FFmpegMediaTrack and reaches the data source through
// TrackSource; decodingTrackFactory() makes the data source's tracks.
// Created under shared ownership; tasks hold only weak references. The data
// source outlives its tracks' use: it stops them before it goes.
// Thread-safe as FFmpegMediaTrack says.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/source/ffmpeg_media_track.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/track/decode_loop.h"
#include "ostreo/r2/src/track/decoder_creation.h"
#include "ostreo/r2/src/track/raw_packet_intake.h"
#include "ostreo/r2/src/track/raw_queue_policies.h"
#include "ostreo/r2/src/source/track_source.h"
#include "ostreo/turbo/task_queue.h"

struct AVCodec;
struct AVCodecContext;
struct AVStream;

namespace velora {

class FFmpegSEIParser;
class VeloraSettings;

class FFmpegDecodingTrack : public FFmpegMediaTrack,
                            public MediaDecoderAssistant,
                            public std::enable_shared_from_this<FFmpegDecodingTrack> {
public:
    // `demuxStream` may be null (a track fed by hand).
    FFmpegDecodingTrack(TrackSource& source, std::shared_ptr<FFmpegMediaStream> demuxStream, AVStream* stream,
                        uint64_t trackIndex, int32_t loopFilter);
    ~FFmpegDecodingTrack() override;

    // 0, or kErrorNoMemory, kErrorDecoderParameters, kErrorNoDecoder, kErrorNoAudioFormat.
    int32_t init() override;
    bool isValid() const override { return _initialized; }

    // MediaTrack
    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    void setConsumerFlushed();
    turbo::refcount_ptr<MediaBuffer> readMediaBuffer(bool blocking, MediaBufferQueue::Filter filter) override;
    bool isSeekable() override { return true; }
    bool seekTo(int64_t timeUs, bool precise) override;
    void setPlaybackSpeed(float speed) override;
    void setDesiredTargetAudioFormat(const AudioFormat& format) override;
    float getMediaFPS() override;
    std::shared_ptr<VideoSEIInfo> getSEIInfo(const turbo::refcount_ptr<MediaBuffer>& buffer) override;
    int32_t getReadStrategyLevel() const override { return _readStrategy; }
    void setReadStrategyLevel(int32_t level) override { _readStrategy = level; }
    void onReadStrategyChanged() override;
    void setAudioCheckPoint(AudioCheckPoint* checkPoint) override;
    void setVideoCheckPoint(VideoCheckPoint* checkPoint) override;
    bool isSelected() const override { return _selected; }
    void setSelected(bool selected) override { _selected = selected; }
    void onSelectionChanged() override;

    // MediaDecoderAssistant
    const MediaMetaData& assistantGetMetaData() const override { return _metaData; }
    AVStream* assistantGetAVStream() const override { return _stream; }
    int64_t assistantGetStreamStartTimeUs() const override;
    void assistantNotifyDetectNoiseResult(float result) override { _source.notifyDetectNoiseResult(result); }
    std::shared_ptr<VeloraSettings> assistantGetVeloraSettings() const override;
    std::string getOptionValue(const std::string& key) const override {
        return _source.getFFmpegOptionValue(_demuxStream.get(), key);
    }

    // FFmpegMediaTrack: identity and times.
    bool isSmoothSwitch() const override { return _smoothSwitch; }
    // Kept warm for a smooth switch while not selected.
    void setSmoothSwitch(bool on) override { _smoothSwitch = on; }
    uint64_t getTrackIndex() const override { return _index; }
    std::shared_ptr<FFmpegMediaStream> getStream() const override { return _demuxStream; }
    AVStream* getAVStream() const override { return _stream; }
    // Before or after init; 0 turns jump counting off.
    void setPacketJumpThresholdUs(int64_t thresholdUs) override;
    int64_t getStreamStartTimeUs() const override { return assistantGetStreamStartTimeUs(); }
    void setStreamStartTimeUs(int64_t timeUs) override;
    int64_t timeBaseValueToUs(int64_t value) const override;
    // On the data source's read thread (keeps the last packet time).
    int64_t getTimeUsFromPacket(const AVPacket* packet) override { return _packetTimes.getTimeUsFromPacket(packet); }
    int64_t getPtsUsFromPacket(const AVPacket* packet) const override {
        return _packetTimes.getPtsUsFromPacket(packet);
    }
    int64_t getDurationTimeUsFromPacket(const AVPacket* packet) const override {
        return _packetTimes.getDurationTimeUsFromPacket(packet);
    }
    int64_t getTrackDurationUs() const override { return _durationUs; }
    int64_t getBufferTimeUs() override { return _rawQueue.getBufferTimeUs() + _decodedQueue.getBufferTimeUs(); }

    // FFmpegMediaTrack: feeding and dropping.
    void waitForRawQueueNotFull() override;
    void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noJumpCheck) override;
    bool rawDataQueueIsFull() override;
    // A raw queue that stays full: one audio packet, or video up to the next key.
    void dropPacketsInRawBufferQueue() override;
    // Seeks and stops: empties both queues; an unselected track's decoder is
    // flushed here (a selected one's by the flush marker).
    void clearAllDataBuffers(bool stopPut, bool stopDecodedGet) override;
    void setDropUntilTimeUs(int64_t timeUs, bool waitForAll) override;
    void setDecodedQueueGetStopped(bool stopped) override { _decodedQueue.setGetStopped(stopped); }
    // Live catch-up; the dropped duration.
    int64_t dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool includeDecoded, MediaBufferQueue::Mode mode) override;
    // Drops what ends before the time; an estimate of the dropped duration.
    int64_t dropBufferToTimeUs(int64_t timeUs, bool alsoDecoded) override;
    static uint32_t dropBufferToTimeUs(MediaBufferQueue& queue, int64_t timeUs);
    int64_t getFirstRawBufferTimeUs() override { return _rawQueue.getFirstDataBufferTimeUs(); }
    void setLastGetTime(int64_t us) override { _lastGetTimeUs = us; }
    void setLastGetSeekTime(int64_t us) override { _lastGetSeekTimeUs = us; }
    // Whether the download that reached `bytePosition` runs too far ahead.
    bool onCheckDLBufferLimitPause(int64_t bytePosition) override;
    void interruptBlockingCalls() override;
    // Whether playback really runs; a warm track's full queue is then
    // trimmed to the playing position every 200 ms on the default looper.
    void notifyRealPlayState(bool playing) override;

    // The decoder's statistics, then the track's decode errors and stream
    // figures; the data source's queue, while decoding may go on.
    void onCollectStat(const std::shared_ptr<VeloraStat>& stat) override;

    // Queries.
    bool isPictureTrack() const override;
    int32_t getHwDecodeErrorCode() const { return _loop ? _loop->hwDecodeErrorCode() : 0; }
    int64_t getFirstFrameTimeUsAfterSeek() const { return _loop ? _loop->firstFrameTimeAfterSeekUs() : -1; }
    bool isUseHardwareDecoder() const;
    int32_t getVideoCodecId() const;
    std::string getStreamCodecName() const;
    std::string getStreamCodecProfileName() const;
    void setFilterStr(const std::string& filter);
    void setDetectNoiseArgs(const std::string& args);
    int32_t getHeldBufferCount() override;
    int64_t getRawQueueMaxBufferTimeUs() override { return _rawQueue.getMaxTimeUs(); }
    void updateRawQueueMaxBufferTimeUs(int64_t us) override { _rawQueue.setMaxTimeUs(us); }
    uint32_t droppedRawPacketCount() const { return _droppedRawPackets; }
    MediaBufferQueue& rawQueue() { return _rawQueue; }
    MediaBufferQueue& decodedQueue() { return _decodedQueue; }
    std::shared_ptr<MediaDecoder> decoder() const;
    // The platform reports a new output surface: the decoder takes it (and a
    // frame is shown on it again), or it waits for start without a decoder.
    void onUpdateSurface(void* surface);
    // The player host's opaque platform context; null without a player.
    void* getPlatformContext() const { return _source.getPlatformContext(); }
    int64_t durationUs() const { return _durationUs; }
    const std::string& looperName() const { return _looperName; }

private:
    class LoopHost;
    class CreationHost;
    void postDecodeMessage();
    void trimToCurrentPositionIfWarm();
    void delayDropBufferToCurrentPosIfNeeded();

    TrackSource& _source;
    const std::shared_ptr<FFmpegMediaStream> _demuxStream;
    AVStream* _stream;
    uint64_t _index;
    int32_t _loopFilter;
    MediaBufferQueue _rawQueue{0, 0, 0};
    MediaBufferQueue _decodedQueue{0, 0, 0};
    AVCodecContext* _codecContext = nullptr;
    const AVCodec* _codec = nullptr;
    int64_t _durationUs = 0;
    std::atomic<bool> _selected{false};
    std::atomic<bool> _initialized{false};
    std::atomic<bool> _started{false};
    std::atomic<bool> _stopping{false};
    std::atomic<int32_t> _readStrategy{0};
    // Only the data source's read thread converts packet times.
    PacketTimes _packetTimes;
    std::atomic<int64_t> _jumpThresholdUs{0};
    DecoderCreationState _creation;
    std::unique_ptr<FFmpegSEIParser> _seiParser;
    std::unique_ptr<RawPacketIntake> _intake;
    std::unique_ptr<LoopHost> _loopHost;
    std::unique_ptr<DecodeLoop> _loop;
    std::string _looperName;
    std::atomic<uint32_t> _droppedRawPackets{0};
    mutable std::atomic<int64_t> _streamStartUs{INT64_MIN};
    std::atomic<bool> _smoothSwitch{false};
    std::atomic<bool> _realPlaying{false};
    std::atomic<int64_t> _lastGetTimeUs{0};
    std::atomic<int64_t> _lastGetSeekTimeUs{0};
    std::mutex _dropQueueMutex;
    std::optional<turbo::TaskQueue> _dropQueue;
    std::mutex _stopMutex;
    std::mutex _surfaceMutex;
    void* _pendingSurface = nullptr;  // under _surfaceMutex
    // Last member: its tasks capture a weak reference to this track.
    std::optional<turbo::TaskQueue> _decodeQueue;
};

// Makes FFmpegDecodingTrack tracks for a data source.
FFmpegMediaTrackFactory decodingTrackFactory();

}  // namespace velora
