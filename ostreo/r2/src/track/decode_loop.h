#pragma once

// One media track's decode loop: each pass takes one packet or marker from
// the raw queue, skips what cannot be shown (seek target, lag behind
// playback), hands the rest to the decoder and puts the result into the
// decoded queue; markers flush, drain at the end and pass on in order. A
// hardware decoder that fails to decode, or whose frames the renderer keeps
// failing to show, is replaced in place by a software decoder.
// pass() runs on the track's decode queue only and answers whether the next
// pass is to be posted; seekTo, setPlaybackSpeed and onRenderError come from
// other threads as noted.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <set>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/r2/src/track/raw_queue_policies.h"

struct AVCodecContext;
struct AVStream;

namespace velora {

class AudioFormatConverter;
class NalHelper;
class VeloraStat;

// Frame pacing of all-intra streams (the renderer's frame-rate calculator):
// whether a frame can still be shown in time. Called on the decode queue.
class RenderFpsCalculator {
public:
    virtual ~RenderFpsCalculator() = default;
    virtual void onRenderStart(int64_t frameTimeUs) = 0;
    virtual bool checkDropFrame() = 0;
    virtual void onRenderEnd(bool dropped) = 0;
    virtual void setPlaybackSpeed(float speed) = 0;
};

// What the loop asks of the data source and the player core.
class DecodeLoopHost {
public:
    virtual ~DecodeLoopHost() = default;
    virtual void onTrackDropPacketsInRawBuffer(int32_t count, int64_t lagUs) = 0;
    virtual void onAVTrackDroppingFinished() = 0;
    virtual void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) = 0;
    // The player core's seek; false without a player.
    virtual bool seekToInner(int64_t timeUs) = 0;
    virtual bool hasPlayer() const = 0;
    // A new opened software decoder for the track, or empty.
    virtual std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder() = 0;
    virtual std::shared_ptr<VeloraStat> stat() = 0;
    // Posts work to the decode queue (the software-downgrade notice).
    virtual void postToDecodeQueue(std::function<void()> task) = 0;
    // The track's queues are flushed at a seek marker: the data source may
    // read again once every track said so.
    virtual void setConsumerFlushed() {}
    // What the track's decoders take off each stamp: the stream's start.
    virtual int64_t streamStartUs() const { return 0; }
};

class DecodeLoop : public RenderEventListener {
public:
    static constexpr int32_t kRenderErrorTextureCache = -18;
    static constexpr int32_t kNoDecoder = velora::status::kErrorNoDecoder;
    static constexpr int64_t kLagDropThresholdUs = 500000;
    // Without a usable time base a picture stamped this close short of a
    // precise target still counts as on it.
    static constexpr int64_t kPreciseSeekSlackUs = 1;
    // More than any decoder's frame threads hold back.
    static constexpr int32_t kMaxAudioDrainPasses = 64;

    // `stream` and `codecContext` outlive the loop; the queues are the track's.
    DecodeLoop(DecodeLoopHost& host, AVStream* stream, AVCodecContext* codecContext, MediaBufferQueue& rawQueue,
               MediaBufferQueue& decodedQueue, MediaMetaData& metaData);
    ~DecodeLoop();

    void setDecoder(std::shared_ptr<MediaDecoder> decoder);
    std::shared_ptr<MediaDecoder> decoder() const;
    void setNalHelper(std::unique_ptr<NalHelper> helper);
    void setVideoCheckPoint(MediaTrack::VideoCheckPoint* checkPoint) { _videoCheckPoint = checkPoint; }
    MediaTrack::VideoCheckPoint* videoCheckPoint() const { return _videoCheckPoint; }
    void setAudioCheckPoint(MediaTrack::AudioCheckPoint* checkPoint) { _audioCheckPoint = checkPoint; }
    void setRunning(bool started, bool selected) {
        _started = started;
        _selected = selected;
    }
    void setDurationUs(int64_t us) { _durationUs = us; }
    void setMinDecodingBufferCount(int32_t n) { _minDecodingBufferCount = n; }
    // Any thread: the all-intra stream's pacing; frames it cannot show are
    // not decoded. Takes the current playback speed.
    void setFrameRateCalculator(std::shared_ptr<RenderFpsCalculator> calculator);

    // One pass; true when the next one is to be posted.
    bool pass();

    // Set by the data source: frames ending before the target are dropped.
    void updateNeedDropBufferThresholdTimeUs(int64_t targetUs, bool precise);
    // Caller's thread: prepares for a seek (flush marker follows).
    void prepareSeek(int64_t timeUs);
    void onRenderError(VideoRenderErrorCode code) override;
    void onReadStrategyChanged(int32_t strategy);
    // Caller's thread: the format decoded audio is converted to (unset: none).
    void setDesiredTargetAudioFormat(const AudioFormat& format);
    // Caller's thread; speeds below 0.01 are ignored.
    void setPlaybackSpeed(float speed);

    void setLagFrameCount(int32_t n) { _lagFrameCount = n; }
    int32_t pendingDecodeCount() const { return _pendingDecodeCount; }
    int64_t droppedNonRefPackets() const { return _droppedNonRefPackets; }
    int32_t hwDecodeErrorCode() const { return _hwDecodeErrorCode; }
    int32_t hwInitResult() const { return _hwInitResult; }
    void setHwInitResult(int32_t r) { _hwInitResult = r; }
    int32_t decodeErrorCount() const { return _decodeErrorCount; }
    int32_t firstDecodeErrorCode() const { return _firstDecodeErrorCode; }
    int64_t firstFrameTimeAfterSeekUs() const { return _firstFrameTimeAfterSeekUs; }
    int32_t seekBackStartCount() const { return _seekBackStartCount; }
    int32_t seekBackFailCount() const { return _seekBackFailCount; }
    int32_t videoSizeChangeCount() const { return _videoSizeChangeCount; }
    int32_t decodedFrameCount() const { return _decodedFrameCount; }
    int64_t firstDecodeErrorTimeUs() const { return _firstDecodeErrorTimeUs; }
    int32_t decoderHeldMax() const { return _decoderHeldMax; }
    int32_t minDecodingBufferCount() const { return _minDecodingBufferCount; }
    bool isVideo() const { return _codecType == 0; }
    bool isAudio() const { return _codecType == 1; }
    // Drops raw packets up to the next key packet; the count.
    uint32_t dropPacketsUntilNextKeyPacket();
    // Pictures were left out (here or in the raw queue) to catch up: the
    // pictures after them carry a new skip count. Any thread.
    void noteSkippedPictures() { _skipCount.fetch_add(1); }

private:
    turbo::refcount_ptr<MediaBuffer> doDecodeBuffer();
    void flushTrackBuffers();
    bool shouldDropFrame(const turbo::refcount_ptr<MediaBuffer>& buffer);
    bool pictureBeforePreciseTarget(int64_t pictureUs, int64_t targetUs) const;
    bool seekBackOnInvalidKeyPacketIfNeeded(const AVPacket* packet);
    void processDecodedVideoBufferRotationAndSize(VideoBuffer* frame);
    // Steps after decoding: the hardware fall-back, then output. The answer
    // is whether the next pass is posted.
    bool fallBackOrOutput(const turbo::refcount_ptr<MediaBuffer>& packet, turbo::refcount_ptr<MediaBuffer> decoded);
    bool output(const turbo::refcount_ptr<MediaBuffer>& packet, turbo::refcount_ptr<MediaBuffer> decoded);
    turbo::refcount_ptr<MediaBuffer> makeDrainPacket() const;
    // What the audio converter still holds at the end of the stream: the
    // resampler's and the tempo changer's tails, in play order.
    std::vector<turbo::refcount_ptr<MediaBuffer>> takeAudioTails();
    turbo::refcount_ptr<MediaBuffer> checkAudioFormatConversion(const turbo::refcount_ptr<MediaBuffer>& buffer);

    DecodeLoopHost& _host;
    AVStream* _stream;
    AVCodecContext* _codecContext;
    MediaBufferQueue& _rawQueue;
    MediaBufferQueue& _decodedQueue;
    MediaMetaData& _metaData;
    int _codecType;

    mutable std::mutex _decoderMutex;
    std::shared_ptr<MediaDecoder> _decoder;
    std::unique_ptr<NalHelper> _nalHelper;
    MediaTrack::VideoCheckPoint* _videoCheckPoint = nullptr;
    MediaTrack::AudioCheckPoint* _audioCheckPoint = nullptr;
    std::atomic<bool> _started{false};
    std::atomic<bool> _selected{false};
    int64_t _durationUs = 0;

    bool _firstPacketAfterSeek = false;
    bool _notifyFirstFrameAfterSeek = false;
    bool _recordFirstFrameTimeAfterSeek = false;
    std::atomic<int64_t> _firstFrameTimeAfterSeekUs{-1};
    std::atomic<int64_t> _dropTargetUs{-1};
    std::atomic<bool> _preciseDrop{true};
    int32_t _consecutiveDropped = 0;
    int32_t _takenPacketCount = 0;
    // Reset by prepareSeek on the caller's thread while the loop counts.
    std::atomic<int32_t> _pendingDecodeCount{0};
    std::atomic<int32_t> _consecutiveNoOutput{0};
    int32_t _decodedSinceFlush = 0;
    // Counters below are read by statistics on other threads while the
    // loop counts.
    std::atomic<int32_t> _firstDecodeErrorCode{0};
    std::atomic<int64_t> _firstDecodeErrorTimeUs{0};
    std::atomic<int32_t> _decodeErrorCount{0};
    std::atomic<int64_t> _decodeTimeSinceSeekUs{0};
    std::atomic<int32_t> _decodedFrameCount{0};
    bool _firstVideoOutput = false;
    bool _firstAudioOutput = false;
    int64_t _droppedNonRefPackets = 0;
    uint32_t _droppedRawPackets = 0;
    int32_t _hwInitResult = 0;
    int32_t _hwDecodeErrorCode = 0;
    std::atomic<bool> _seeking{false};
    std::atomic<int32_t> _pendingRenderError{0};
    std::mutex _renderErrorMutex;
    std::map<int32_t, int32_t> _renderErrorCounts;
    int64_t _lastDecodedTimeUs = 0;
    // After a switch to software: the group's packets the new decoder takes
    // before the raw queue, and the times of their pictures that were
    // already shown (decode queue only).
    std::deque<turbo::refcount_ptr<MediaBuffer>> _replay;
    std::set<int64_t> _replayShownUs;
    int32_t _lagFrameCount = 0;
    int32_t _decoderHeldCount = 0;
    std::atomic<int32_t> _decoderHeldMax{0};
    std::atomic<int32_t> _minDecodingBufferCount{0};
    std::atomic<int32_t> _seekBackInARow{0};
    std::atomic<int64_t> _lastSeekBackTargetUs{-1};
    std::atomic<int32_t> _seekBackStartCount{0};
    std::atomic<int32_t> _seekBackFailCount{0};
    std::atomic<int32_t> _videoSizeChangeCount{0};
    bool _ended = false;
    // The end of an audio stream drains the decoder (one frame per drain
    // packet) until it has nothing left; bounded in case drains are lost.
    bool _audioDrained = false;
    int32_t _audioDrainPasses = 0;
    // The video end was met: the decoder is being drained.
    bool _videoDraining = false;
    // Times pictures were left out to catch up; each picture carries it.
    std::atomic<uint32_t> _skipCount{0};
    std::atomic<float> _playbackSpeed{1.0f};
    std::mutex _calculatorMutex;
    std::shared_ptr<RenderFpsCalculator> _frameRateCalculator;
    std::mutex _audioMutex;
    AudioFormat _desiredAudioFormat;
    std::unique_ptr<AudioFormatConverter> _audioConverter;
};

}  // namespace velora
