#pragma once

// One demuxed stream as a track: set up from its AVStream (metadata, codec
// context, queue limits), fed packets by the data source's read thread,
// decoded on a task queue named after its kind and data source (one pass
// per packet, each pass posting the next), read by its track player. The
// data source side is reached through TrackSource. Created under shared
// ownership; tasks hold only weak references. Thread-safe as MediaTrack says.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/media_buffer_queue.h"
#include "ostreo/r2/src/media_track.h"
#include "ostreo/r2/src/track/decode_loop.h"
#include "ostreo/r2/src/track/decoder_creation.h"
#include "ostreo/r2/src/track/raw_packet_intake.h"
#include "ostreo/turbo/task_queue.h"

struct AVCodec;
struct AVCodecContext;
struct AVStream;

namespace velora {

class FFmpegDecodingTrack;
class FFmpegSEIParser;
class VeloraSettings;

// What a track uses of its data source (and, through it, of the player).
class TrackSource {
public:
    virtual ~TrackSource() = default;
    virtual std::shared_ptr<VeloraSettings> getVeloraSettings() const = 0;
    // The number that names the decode loopers of this source.
    virtual int64_t sourceId() const = 0;
    virtual int64_t formatDurationUs() const = 0;
    // The demuxer's input format name ("hls" for HLS); empty when unknown.
    virtual std::string inputFormatName() const = 0;
    virtual bool hasPlayer() const = 0;
    virtual std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(AVCodecContext* ctx, const AVCodec* codec) = 0;
    virtual void onTrackDropPacketsInRawBuffer(int32_t count, int64_t lagUs) = 0;
    virtual void onAVTrackDroppingFinished() = 0;
    virtual void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) = 0;
    virtual bool seekToInner(int64_t timeUs) = 0;
    virtual void setTrackStopped(uint64_t trackIndex) = 0;
    // The data source's seek of this track; its answer.
    virtual bool seekTrackTo(uint64_t trackIndex, int64_t timeUs, bool precise) = 0;
    // A value of the demux stream's FFmpeg options; empty when unset.
    virtual std::string getFFmpegOptionValue(const std::string& key) const = 0;
    // Passed on to the player, when there is one.
    virtual void notifyDetectNoiseResult(float result) = 0;
    // The renderer's frame-rate calculator for an all-intra stream; may be empty.
    virtual std::shared_ptr<RenderFpsCalculator> createRenderFpsCalculator() = 0;
    // The selected and initialised track of a media type (1 video, 2 audio,
    // 3 subtitle), or empty.
    virtual std::shared_ptr<FFmpegDecodingTrack> getSelectedTrack(int32_t mediaType) = 0;
    virtual bool isSeeking() const = 0;
    virtual int64_t getCurrentPositionUs() const = 0;
    // The demux stream's media time (ms) of a byte position; -1 unknown.
    virtual int64_t findMatchPositionMs(const void* demuxStream, int64_t bytePosition) = 0;
    // How far (µs) downloading may run ahead of what the player took.
    virtual int64_t getDLBufferLimitMaxUs() const = 0;
    // The player took video up to `lastGetTimeUs`; downloading may resume.
    virtual void onCheckDLBufferLimitResume(int64_t lastGetTimeUs, bool force) = 0;
    // The track's consumer flushed after a seek (the player hears it too).
    virtual void setTrackFlushed(uint64_t trackIndex, int codecType) = 0;
};

class FFmpegDecodingTrack : public MediaTrack,
                            public MediaDecoderAssistant,
                            public std::enable_shared_from_this<FFmpegDecodingTrack> {
public:
    FFmpegDecodingTrack(TrackSource& source, AVStream* stream, uint64_t trackIndex, int32_t loopFilter);
    ~FFmpegDecodingTrack() override;

    // 0, or -2017, -2000, -2004, -2005.
    int32_t init();

    // MediaTrack
    bool start() override;
    void stop() override;
    bool play() override;
    bool pause() override;
    void interruptBlockingCalls();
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
    std::string getOptionValue(const std::string& key) const override { return _source.getFFmpegOptionValue(key); }

    // Queries.
    bool isPictureTrack() const;
    int64_t getStreamStartTimeUs() const { return assistantGetStreamStartTimeUs(); }
    int32_t getHwDecodeErrorCode() const { return _loop ? _loop->hwDecodeErrorCode() : 0; }
    int64_t getFirstFrameTimeUsAfterSeek() const { return _loop ? _loop->firstFrameTimeAfterSeekUs() : -1; }
    bool isUseHardwareDecoder() const;
    uint64_t getTrackIndex() const { return _index; }
    int64_t getTrackDurationUs() const { return _durationUs; }
    int32_t getVideoCodecId() const;
    std::string getStreamCodecName() const;
    std::string getStreamCodecProfileName() const;
    void setFilterStr(const std::string& filter);
    void setDetectNoiseArgs(const std::string& args);

    // Data source side.
    // The demuxer feeding this track (tracks of one demuxer share it).
    void setDemuxStream(const void* demuxStream) { _demuxStream = demuxStream; }
    const void* demuxStream() const { return _demuxStream; }
    // Kept warm for a smooth switch while not selected (subtitle tracks).
    void setSmoothSwitch(bool on) { _smoothSwitch = on; }
    bool isInitialized() const { return _initialized; }
    // Whether playback really runs; a warm track's full queue is then
    // trimmed to the playing position every 200 ms on the default looper.
    void notifyRealPlayState(bool playing);
    void setLastGetTime(int64_t us) { _lastGetTimeUs = us; }
    void setLastGetSeekTime(int64_t us) { _lastGetSeekTimeUs = us; }
    // Whether the download that reached `bytePosition` runs too far ahead.
    bool onCheckDLBufferLimitPause(int64_t bytePosition);
    void waitForRawQueueNotFull();
    void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noJumpCheck);
    bool rawDataQueueIsFull();
    void updateRawQueueMaxBufferTimeUs(int64_t us) { _rawQueue.setMaxTimeUs(us); }
    int64_t getBufferTimeUs() { return _rawQueue.getBufferTimeUs() + _decodedQueue.getBufferTimeUs(); }
    // Seeks and stops: empties both queues; an unselected track's decoder is
    // flushed here (a selected one's by the flush marker).
    void clearAllDataBuffers(bool stopPut, bool stopDecodedGet);
    // Drops what ends before the time; an estimate of the dropped duration.
    int64_t dropBufferToTimeUs(int64_t timeUs, bool alsoDecoded);
    static uint32_t dropBufferToTimeUs(MediaBufferQueue& queue, int64_t timeUs);
    // A raw queue that stays full: one audio packet, or video up to the next key.
    void dropPacketsInRawBufferQueue();
    // Live catch-up; the dropped duration.
    int64_t dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool includeDecoded, MediaBufferQueue::Mode mode);
    uint32_t droppedRawPacketCount() const { return _droppedRawPackets; }
    MediaBufferQueue& rawQueue() { return _rawQueue; }
    MediaBufferQueue& decodedQueue() { return _decodedQueue; }
    DecodeLoop* decodeLoop() { return _loop.get(); }
    std::shared_ptr<MediaDecoder> decoder() const;
    int64_t durationUs() const { return _durationUs; }
    const std::string& looperName() const { return _looperName; }

private:
    class LoopHost;
    class CreationHost;
    void postDecodeMessage();

    TrackSource& _source;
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
    DecoderCreationState _creation;
    std::unique_ptr<FFmpegSEIParser> _seiParser;
    std::unique_ptr<RawPacketIntake> _intake;
    std::unique_ptr<LoopHost> _loopHost;
    std::unique_ptr<DecodeLoop> _loop;
    std::string _looperName;
    std::atomic<uint32_t> _droppedRawPackets{0};
    mutable std::atomic<int64_t> _streamStartUs{INT64_MIN};
    const void* _demuxStream = nullptr;
    std::atomic<bool> _smoothSwitch{false};
    void trimToCurrentPositionIfWarm();
    void delayDropBufferToCurrentPosIfNeeded();
    std::atomic<bool> _realPlaying{false};
    std::atomic<int64_t> _lastGetTimeUs{0};
    std::atomic<int64_t> _lastGetSeekTimeUs{0};
    std::mutex _dropQueueMutex;
    std::optional<turbo::TaskQueue> _dropQueue;
    std::mutex _stopMutex;
    // Last member: its tasks capture a weak reference to this track.
    std::optional<turbo::TaskQueue> _decodeQueue;
};

}  // namespace velora
