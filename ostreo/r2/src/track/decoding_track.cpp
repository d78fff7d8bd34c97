/*
 * Moves one stream's data from packets to frames: queueRawDataBuffer fills the raw queue, passes
 * of the decode loop on the decode queue feed the decoder and fill the decoded queue, and
 * readMediaBuffer takes from there. init has to succeed first, as it builds the codec context, the
 * packet intake and the loop; start then creates the decoder and posts the first pass, and stop
 * ends the work for good. Reader, feeder and decode threads meet in the two queues and in atomic
 * flags such as _selected and _stopping. A track in smooth-switch mode keeps taking packets while
 * unselected and trims itself to the playing position.
 */
#include "ostreo/r2/src/track/decoding_track.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
}

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/sei/h264_sei_parser.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/track/decoder_choice.h"
#include "ostreo/r2/src/track/track_setup.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {

// Holds a bare reference to the track, which owns this object through _loopHost. The loop that
// uses it is declared after _loopHost and so is destroyed before it.
class FFmpegDecodingTrack::LoopHost : public DecodeLoopHost {
public:
    explicit LoopHost(FFmpegDecodingTrack& track) : _track(track) {}
    void onTrackDropPacketsInRawBuffer(int32_t count, int64_t lagUs) override {
        _track._source.onTrackDropPacketsInRawBuffer(count, lagUs);
    }
    void onAVTrackDroppingFinished() override { _track._source.onAVTrackDroppingFinished(); }
    void notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) override {
        _track._source.notifyFirstDecodedFrameTimeUs(timeUs, isVideo);
    }
    bool seekToInner(int64_t timeUs) override { return _track._source.seekToInner(timeUs); }
    bool hasPlayer() const override { return _track._source.hasPlayer(); }
    // shared_from_this() needs the track to be owned by a shared_ptr, so this can't run from the
    // constructor or destructor.
    std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder() override {
        return velora::createAndInitFFmpegDecoder(_track.shared_from_this(), _track._codecContext, _track._codec,
                                                  _track._loopFilter, _track._index);
    }
    std::shared_ptr<VeloraStat> stat() override { return nullptr; }
    // Without a decode queue the task is dropped, not run in place; a caller can't count on it
    // having run.
    void postToDecodeQueue(std::function<void()> task) override {
        if (_track._decodeQueue) _track._decodeQueue->post(TURBO_HERE, std::move(task));
    }
    void setConsumerFlushed() override { _track.setConsumerFlushed(); }
    int64_t streamStartUs() const override { return _track.assistantGetStreamStartTimeUs(); }

private:
    FFmpegDecodingTrack& _track;
};

// Lives on the stack of start() for one createDecoder call, so nothing may keep a pointer to it
// afterwards.
class FFmpegDecodingTrack::CreationHost : public DecoderCreationHost {
public:
    explicit CreationHost(FFmpegDecodingTrack& track) : _track(track) {}
    bool hasPlayer() const override { return _track._source.hasPlayer(); }
    std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<MediaDecoderAssistant>& assistant) override {
        return _track._source.createVideoHardwareDecoder(assistant, _track._codecContext, _track._codec);
    }
    // Reads the flag afresh at each call, so a stop() on another thread shows up while a decoder
    // is still being created.
    bool isStopping() const override { return _track._stopping; }

private:
    FFmpegDecodingTrack& _track;
};

namespace {

const char* trackKindName(int codecType) {
    switch (codecType) {
        case AVMEDIA_TYPE_VIDEO:
            return "VTrack";
        case AVMEDIA_TYPE_AUDIO:
            return "ATrack";
        case AVMEDIA_TYPE_SUBTITLE:
            return "STrack";
        default:
            return "UnkTrack";
    }
}

}  // namespace

// `stream` must not be null: its time base is read in the initializer list and its codec type in
// the body. The decode queue is created here but not started, and no codec work happens before
// init().
FFmpegDecodingTrack::FFmpegDecodingTrack(TrackSource& source, std::shared_ptr<FFmpegMediaStream> demuxStream,
                                         AVStream* stream, uint64_t trackIndex, int32_t loopFilter)
    : _source(source),
      _demuxStream(std::move(demuxStream)),
      _stream(stream),
      _index(trackIndex),
      _loopFilter(loopFilter),
      _packetTimes(stream->time_base.num, stream->time_base.den) {
    // A video track of source 7 gets "velora_VTrack7". The track index isn't part of the name, so
    // two tracks of one kind in the same source share it.
    _looperName =
        std::string("velora_") + trackKindName(stream->codecpar->codec_type) + std::to_string(source.sourceId());
    _decodeQueue.emplace(turbo::TaskQueueHelper::getInstance().createTaskQueue(_looperName, true, false));
    VLOGD("this:%p", static_cast<void*>(this));
}

// The order matters: the decode queue goes first so that no pass uses the loop, and the loop goes
// before the codec context whose pointer it was given.
FFmpegDecodingTrack::~FFmpegDecodingTrack() {
    stop();
    _decodeQueue.reset();
    _loop.reset();
    if (auto d = decoder()) d->stop();
    avcodec_free_context(&_codecContext);
}

// Each failure returns before _initialized is set, so start() refuses the track. _intake and _loop
// stay null until the end of this method, which is why other methods test them before use.
int32_t FFmpegDecodingTrack::init() {
    _readStrategy = 0;
    _codecContext = avcodec_alloc_context3(nullptr);
    if (_codecContext == nullptr) return velora::status::kErrorNoMemory;
    if (avcodec_parameters_to_context(_codecContext, _stream->codecpar) < 0) {
        avcodec_free_context(&_codecContext);
        return velora::status::kErrorDecoderParameters;
    }
    // The codec parameters carry no time base, so it is set by hand; FFmpeg decoders use it to
    // interpret packet timestamps.
    _codecContext->pkt_timebase = _stream->time_base;
    std::shared_ptr<VeloraSettings> settings = _source.getVeloraSettings();
    _codec = findDecoder(_stream->codecpar, settings.get());
    const char* codecName = avcodec_get_name(_stream->codecpar->codec_id);
    if (_codec == nullptr) {
        VLOGW("avcodec_find_decoder failed for stream:%lu, codecID:%d, codecName:%s",
              static_cast<unsigned long>(_index), static_cast<int>(_stream->codecpar->codec_id), codecName);
        _initialized = false;
        return velora::status::kErrorNoDecoder;
    }
    // From here on, checks on the context, such as the H.264 test below, see the id of the chosen
    // decoder.
    _codecContext->codec_id = _codec->id;
    _durationUs = trackDurationUs(_stream, _source.formatDurationUs(_demuxStream.get()));
    // On failure the codec context stays allocated and is freed by the destructor.
    const int32_t filled = fillTrackMetaData(_stream, _codecContext, _index, _durationUs, _metaData);
    if (filled < 0) return filled;
    const bool video = _stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    bool seiOnKeyOnly = false;
    if (video) {
        int32_t rotation = 0;
        _metaData.getInt32(kMetaRotation, rotation);
        _creation.rotation = rotation;
        if (settings) {
            settings->__setPresetValue("ro.instance.video.orientation", std::to_string(rotation));
            // The key-frame-only setting also turns the parser on by itself; the general setting
            // need not be "1" as well.
            seiOnKeyOnly = settings->get("rw.instance.enable_sei_parser_only_i_frame") == "1";
            if ((settings->get("rw.instance.enable_sei_parser") == "1" || seiOnKeyOnly) &&
                _codecContext->codec_id == AV_CODEC_ID_H264) {
                _seiParser = std::make_unique<FFmpegSEIParser>();
                _seiParser->init(_stream->codecpar, _codecContext->extradata, _codecContext->extradata_size);
            }
            // A duration below 1 us is treated as live. The thread count is then the smaller of
            // the setting and the CPU count: with the default "4", 8 cores give 4 threads and 2
            // cores give 2.
            if (_durationUs < 1) {
                int limit = std::atoi(settings
                                          ->getSettingValue("vl_live_max_decode_thread_c",
                                                            "rw.instance.live_max_decode_thread_c", "", "4")
                                          .c_str());
                _codecContext->thread_count = std::min(limit, av_cpu_count());
            }
        }
    }
    const TrackQueueLimits limits = trackQueueLimits(
        _stream, _codecContext, settings ? settings->get("rw.global.raw_queue_buffer_time_ms").c_str() : nullptr);
    _rawQueue.setMaxSizeBytes(limits.rawBytes);
    _rawQueue.setMaxTimeUs(limits.rawTimeUs);
    _decodedQueue.setMaxLength(limits.decodedCount);
    _decodedQueue.setMaxTimeUs(limits.decodedTimeUs);
    // The options are a snapshot. Later changes of the stream start or the jump threshold reach
    // the intake through its setters, not through this struct. The SEI parser is passed as a raw
    // pointer and stays owned by the track.
    RawPacketIntake::Options options;
    options.isVideo = video;
    options.timeBaseNum = _stream->time_base.num;
    options.timeBaseDen = _stream->time_base.den;
    options.streamStartUs = assistantGetStreamStartTimeUs();
    options.seiParser = _seiParser.get();
    options.seiOnKeyPacketsOnly = seiOnKeyOnly;
    options.jumpThresholdUs = _jumpThresholdUs;
    _intake = std::make_unique<RawPacketIntake>(_rawQueue, options);
    // The host has to exist before the loop, which is constructed with a reference to it.
    _loopHost = std::make_unique<LoopHost>(*this);
    _loop = std::make_unique<DecodeLoop>(*_loopHost, _stream, _codecContext, _rawQueue, _decodedQueue, _metaData);
    _loop->setDurationUs(_durationUs);
    const std::string format = _source.inputFormatName(_demuxStream.get());
    // The test is on the first three characters, so each format name beginning with "hls" goes
    // without the helper, as does an empty name.
    if (video && !format.empty() && format.compare(0, 3, "hls") != 0) {
        _loop->setNalHelper(std::make_unique<NalHelper>(_codecContext));
    }
    // Without settings, or for other media types, useHwByRule and nativeRender keep their default
    // of false.
    if (video && settings) {
        HwDecoderQuery q;
        q.isVideo = true;
        q.isPictureTrack = isPictureTrack();
        q.nativeRenderPreferred = isNativeRenderPreferred(settings.get(), true, q.isPictureTrack);
        q.durationUs = _durationUs;
        q.width = _codecContext->width;
        q.height = _codecContext->height;
        q.codedWidth = _codecContext->coded_width;
        q.codedHeight = _codecContext->coded_height;
        _creation.useHwByRule = shouldUseHwDecoder(settings.get(), q);
        _creation.nativeRender = q.nativeRenderPreferred;
    }
    _initialized = true;
    return 0;
}

// INT64_MIN marks a start time not worked out yet; a value given to setStreamStartTimeUs replaces
// it and is returned as is. A start_time of 126000 in a 1/90000 time base gives 126000 * 1 *
// 1000000 / 90000 = 1400000 us. A stream without a start time counts as starting at 0.
int64_t FFmpegDecodingTrack::assistantGetStreamStartTimeUs() const {
    const int64_t cached = _streamStartUs;
    if (cached != INT64_MIN) return cached;
    const int64_t us = _stream == nullptr || _stream->start_time == AV_NOPTS_VALUE
                           ? 0
                           : _stream->start_time * _stream->time_base.num * 1000000 / _stream->time_base.den;
    _streamStartUs = us;
    return us;
}

bool FFmpegDecodingTrack::isPictureTrack() const {
    if (_stream == nullptr || _stream->codecpar == nullptr) return false;
    const AVCodecID id = _stream->codecpar->codec_id;
    return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_BMP;
}

// Counts what has left the raw queue but has not been read: 3 pending in the decoder and 5 decoded
// buffers give 8. Packets still in the raw queue are not included.
int32_t FFmpegDecodingTrack::getHeldBufferCount() {
    const int32_t inDecoder = _loop ? _loop->pendingDecodeCount() : 0;
    return inDecoder + static_cast<int32_t>(_decodedQueue.getDataBufferCount());
}

bool FFmpegDecodingTrack::isUseHardwareDecoder() const {
    auto d = decoder();
    return d && d->isHardwareDecoder();
}

int32_t FFmpegDecodingTrack::getVideoCodecId() const { return _stream->codecpar->codec_id; }

std::string FFmpegDecodingTrack::getStreamCodecName() const {
    return _codec != nullptr && _codec->name != nullptr ? _codec->name : "";
}

std::string FFmpegDecodingTrack::getStreamCodecProfileName() const {
    if (_codec == nullptr || _codec->profiles == nullptr || _codec->profiles[0].name == nullptr) return "";
    return _codec->profiles[0].name;
}

void FFmpegDecodingTrack::setFilterStr(const std::string& filter) {
    if (auto d = decoder()) d->setFilterStr(filter);
}

void FFmpegDecodingTrack::setDetectNoiseArgs(const std::string& args) {
    if (auto d = decoder()) d->setDetectNoiseArgs(args);
}

std::shared_ptr<VeloraSettings> FFmpegDecodingTrack::assistantGetVeloraSettings() const {
    return _source.getVeloraSettings();
}

// Returns a shared_ptr by value, so a caller's decoder stays alive even if the loop replaces it
// during the call. Null before init and until a decoder has been set.
std::shared_ptr<MediaDecoder> FFmpegDecodingTrack::decoder() const { return _loop ? _loop->decoder() : nullptr; }

// With no decoder yet, only the latest surface is kept, and a null one clears an earlier one. With
// a decoder, a successful change to a real surface seeks to the last read time, so that a picture
// is drawn on it without waiting for playback to move on.
void FFmpegDecodingTrack::onUpdateSurface(void* surface) {
    std::lock_guard guard(_surfaceMutex);
    const auto d = decoder();
    if (!d) {
        _pendingSurface = surface;
        return;
    }
    if (d->updateOutputSurface(surface) && surface != nullptr && _source.hasPlayer()) {
        _source.seekToInner(_lastGetTimeUs);
    }
}

// Returns true at once when already started. After a failed attempt the decoder may already be in
// the loop; the next call then reuses it and doesn't create another.
bool FFmpegDecodingTrack::start() {
    if (_started) return true;
    if (!_initialized || !_loop) return false;
    std::shared_ptr<MediaDecoder> d = decoder();
    if (!d) {
        CreationHost host(*this);
        d = createDecoder(host, shared_from_this(), _codecContext, _codec, _loopFilter, _index, _creation);
        // The loop gets the creation results before the decoder itself, and all of them before the
        // first pass is posted.
        _loop->setHwInitResult(_creation.hwInitResult);
        _loop->setMinDecodingBufferCount(_creation.minDecodingBufferCount);
        if (d) _loop->setDecoder(d);
    }
    if (!d || !d->start()) {
        VLOGW("track %lu decoder's start() failed", static_cast<unsigned long>(_index));
        return false;
    }
    {
        // Same mutex as onUpdateSurface: a surface that came before the decoder was set is waiting
        // here, and a later one goes straight to the decoder. Without the lock, one arriving in
        // between could be lost.
        std::lock_guard guard(_surfaceMutex);
        if (_pendingSurface != nullptr) d->updateOutputSurface(_pendingSurface);
        _pendingSurface = nullptr;
    }
    if (!_decodeQueue->start()) return false;
    _started = true;
    // The loop's running state is set before the first pass is posted, so that pass doesn't see
    // the stopped state.
    _loop->setRunning(true, _selected);
    _rawQueue.setWorkingStopped(false);
    _decodedQueue.setWorkingStopped(false);
    postDecodeMessage();
    // The player learns the size it starts with, not only later changes.
    if (MediaTrack::VideoCheckPoint* checkPoint = _loop->videoCheckPoint()) {
        int32_t width = 0;
        int32_t height = 0;
        getMetaData().getInt32(MediaMetaData::KEY_DISPLAY_WIDTH, width);
        getMetaData().getInt32(MediaMetaData::KEY_DISPLAY_HEIGHT, height);
        checkPoint->onVideoSizeChanged(width, height);
    }
    return true;
}

// Runs one pass per task and posts the next only if pass() returns true, so other tasks on the
// queue get their turn in between. When it returns false the chain ends until start() or
// onSelectionChanged() posts again. The weak reference keeps a queued task from prolonging the
// track's life.
void FFmpegDecodingTrack::postDecodeMessage() {
    std::weak_ptr<FFmpegDecodingTrack> weak = weak_from_this();
    _decodeQueue->post(TURBO_HERE, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->_loop->pass()) self->postDecodeMessage();
    });
}

// Takes effect once: _stopping is set here and not cleared in this class, so later calls,
// including the destructor's, return early.
void FFmpegDecodingTrack::stop() {
    std::lock_guard lock(_stopMutex);
    if (_stopping.exchange(true)) return;
    _started = false;
    if (_loop) _loop->setRunning(false, _selected);
    // The queues are stopped before the decode queue is detached, so that a running pass isn't
    // left waiting on them. The decoder is stopped only after the detach, when passes no longer
    // use it.
    _decodedQueue.setWorkingStopped(true);
    _rawQueue.setWorkingStopped(true);
    if (_decodeQueue) _decodeQueue->detachFromLooper(TURBO_HERE);
    // Detached outside the lock: a running drop task may be waiting for it.
    turbo::TaskQueue* dropQueue = nullptr;
    {
        std::lock_guard dropLock(_dropQueueMutex);
        if (_dropQueue) dropQueue = &*_dropQueue;
    }
    if (dropQueue != nullptr) dropQueue->detachFromLooper(TURBO_HERE);
    if (auto d = decoder()) d->stop();
    _source.setTrackStopped(_index);
}

// For video, also records the reading position. With _lastGetSeekTimeUs at 5000000, a frame at
// 4800000 is recorded as 5000000, so the position doesn't fall back behind the seek target; the
// first frame at or past 5000000 clears the target and is recorded with its own time. The buffer's
// own timestamp is not changed.
turbo::refcount_ptr<MediaBuffer> FFmpegDecodingTrack::readMediaBuffer(bool blocking, MediaBufferQueue::Filter filter) {
    turbo::refcount_ptr<MediaBuffer> b = blocking ? _decodedQueue.get(filter) : _decodedQueue.getNoBlock(filter);
    if (b && b->isDataBuffer() && _stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        int64_t t = b->getTimeUs();
        const int64_t seekTime = _lastGetSeekTimeUs;
        if (t >= seekTime) {
            _lastGetSeekTimeUs = 0;
        } else {
            t = seekTime;
        }
        _lastGetTimeUs = t;
        _source.onCheckDLBufferLimitResume(t, false);
    }
    return b;
}

// Only a hardware video decoder is told; for the rest this does nothing and still returns true.
// pause() follows the same rule.
bool FFmpegDecodingTrack::play() {
    if (auto d = decoder(); d && d->isHardwareDecoder() && _stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        d->play();
    }
    return true;
}

bool FFmpegDecodingTrack::pause() {
    if (auto d = decoder(); d && d->isHardwareDecoder() && _stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        d->pause();
    }
    return true;
}

void FFmpegDecodingTrack::interruptBlockingCalls() {
    if (auto d = decoder()) d->interruptBlockingCalls();
}

void FFmpegDecodingTrack::setConsumerFlushed() { _source.setTrackFlushed(_index, _stream->codecpar->codec_type); }

// The loop is prepared before the source seeks, so it already knows the target when data from the
// new position arrives.
bool FFmpegDecodingTrack::seekTo(int64_t timeUs, bool precise) {
    if (_loop) _loop->prepareSeek(timeUs);
    return _source.seekTrackTo(_index, timeUs, true, precise);
}

// Stored as well as forwarded: before init there is no intake, and init then copies the stored
// value into its options.
void FFmpegDecodingTrack::setPacketJumpThresholdUs(int64_t thresholdUs) {
    _jumpThresholdUs = thresholdUs;
    if (_intake) _intake->setJumpThresholdUs(thresholdUs);
}

void FFmpegDecodingTrack::setStreamStartTimeUs(int64_t timeUs) {
    _streamStartUs = timeUs;
    if (_intake) _intake->setStreamStartUs(timeUs);
}

int64_t FFmpegDecodingTrack::timeBaseValueToUs(int64_t value) const {
    return timeBaseToUs(value, _stream->time_base.num, _stream->time_base.den);
}

// This and the setters below that only forward to _loop have no effect before init, and the value
// isn't remembered for later.
void FFmpegDecodingTrack::setDropUntilTimeUs(int64_t timeUs, bool waitForAll) {
    if (_loop) _loop->updateNeedDropBufferThresholdTimeUs(timeUs, waitForAll);
}

void FFmpegDecodingTrack::setPlaybackSpeed(float speed) {
    if (_loop) _loop->setPlaybackSpeed(speed);
}

void FFmpegDecodingTrack::setDesiredTargetAudioFormat(const AudioFormat& format) {
    if (_loop) _loop->setDesiredTargetAudioFormat(format);
}

// 0 for a track that isn't video. An average rate with a zero denominator falls back to 30;
// 30000/1001 gives about 29.97.
float FFmpegDecodingTrack::getMediaFPS() {
    int32_t type = 0;
    _metaData.getInt32(kMetaMediaType, type);
    if (type != 1) return 0;
    const AVRational rate = _stream->avg_frame_rate;
    return rate.den == 0 ? 30.0f : static_cast<float>(rate.num) / static_cast<float>(rate.den);
}

// Looks the info up by the buffer's timestamp. The parser exists only for H.264 video with one of
// the SEI settings on, so null is a normal result.
std::shared_ptr<VideoSEIInfo> FFmpegDecodingTrack::getSEIInfo(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    if (!_seiParser || !buffer) return nullptr;
    return _seiParser->getSeiInfo(buffer->getTimeUs());
}

void FFmpegDecodingTrack::onReadStrategyChanged() {
    if (_loop) _loop->onReadStrategyChanged(_readStrategy);
}

void FFmpegDecodingTrack::setAudioCheckPoint(AudioCheckPoint* checkPoint) {
    if (_loop) _loop->setAudioCheckPoint(checkPoint);
}

void FFmpegDecodingTrack::setVideoCheckPoint(VideoCheckPoint* checkPoint) {
    if (_loop) _loop->setVideoCheckPoint(checkPoint);
}

// Expects _selected to be updated already; setSelected() only stores the flag, and this method
// applies it to the queues and the loop.
void FFmpegDecodingTrack::onSelectionChanged() {
    VLOGD("Track %u selected changed to %d", static_cast<unsigned>(_stream->index), _selected ? 1 : 0);
    _decodedQueue.setWorkingStopped(!_selected);
    if (_smoothSwitch) {
        // Packets keep coming while unselected; only taking them follows.
        _rawQueue.setGetStopped(!_selected);
        if (_selected) {
            // On becoming selected, a warm track first drops what lies before the playing
            // position, so its output begins near it. At position 0 there is nothing earlier to
            // drop.
            const int64_t position = _source.getCurrentPositionUs();
            if (position > 0) dropBufferToTimeUs(position, true);
        } else {
            delayDropBufferToCurrentPosIfNeeded();
        }
    } else {
        _rawQueue.setWorkingStopped(!_selected);
    }
    if (_loop) _loop->setRunning(_started, _selected);
    // The chain of passes may have ended while the track was unselected, so it is posted anew. The
    // detach test leaves a stopped track alone.
    if (_selected && _started && _decodeQueue && !_decodeQueue->isDetached()) postDecodeMessage();
}

// Acts only on an initialized smooth-switch track that is not selected, and not during a seek,
// when the current position is no sound limit for dropping.
void FFmpegDecodingTrack::trimToCurrentPositionIfWarm() {
    if (_smoothSwitch && !_selected && _initialized && !_source.isSeeking()) {
        dropBufferToTimeUs(_source.getCurrentPositionUs(), true);
    }
}

namespace {
const int32_t kTaskTagDropBufferToCurrentPos = turbo::TaskQueue::generateTaskId();
// Microseconds, so 200 ms.
constexpr int64_t kDelayedDropUs = 200000;
}  // namespace

// The download is ahead by its media time minus the last read time. If the byte position matches
// 12000 ms and the last read was at 2000000 us, the lead is 10000000 us, and the answer is true
// only if that exceeds the limit.
bool FFmpegDecodingTrack::onCheckDLBufferLimitPause(int64_t bytePosition) {
    const int64_t ms = _source.findMatchPositionMs(_demuxStream.get(), bytePosition);
    return ms * 1000 - _lastGetTimeUs > _source.getDLBufferLimitMaxUs();
}

// Setting this to false cancels nothing: a drop task already pending still trims once, then finds
// the flag off and doesn't post another.
void FFmpegDecodingTrack::notifyRealPlayState(bool playing) {
    _realPlaying = playing;
    delayDropBufferToCurrentPosIfNeeded();
}

// Posts one delayed trim whose task calls this method again, so trimming repeats for as long as
// all the conditions hold. Once one fails, such as the raw queue no longer being full, the chain
// ends; queueing a packet, a selection change or a play state change can begin it again.
void FFmpegDecodingTrack::delayDropBufferToCurrentPosIfNeeded() {
    if (_stopping || !rawDataQueueIsFull() || !_realPlaying || !_smoothSwitch || _selected || !_initialized) return;
    std::lock_guard lock(_dropQueueMutex);
    // Tested again under the lock because stop() sets _stopping before it takes this mutex. Either
    // this call sees the flag, or stop() sees the queue created here and detaches it.
    if (_stopping) return;
    if (!_dropQueue) _dropQueue.emplace(turbo::Looper::defaultLooper());
    if (_dropQueue->isDetached() || !_dropQueue->start()) return;
    // Removes the task posted before, so repeated calls, one for each queued packet, don't pile up
    // tasks. Each call also begins the delay anew.
    _dropQueue->removePendingTasks(kTaskTagDropBufferToCurrentPos);
    std::weak_ptr<FFmpegDecodingTrack> weak = weak_from_this();
    _dropQueue->postRepeatedInternal(TURBO_HERE, kTaskTagDropBufferToCurrentPos, kDelayedDropUs, 0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->trimToCurrentPositionIfWarm();
        self->delayDropBufferToCurrentPosIfNeeded();
    });
}

// May return with the queue still full, so a caller can't take the return as proof of free room.
void FFmpegDecodingTrack::waitForRawQueueNotFull() {
    if (!_selected && rawDataQueueIsFull()) {
        // A full unselected track must not stall a demuxer that also feeds a
        // selected track: it trims itself instead of waiting.
        for (int32_t type : {kTypeAudio, kTypeVideo, kTypeSubtitle}) {
            std::shared_ptr<FFmpegMediaTrack> selected = _source.getSelectedTrack(type);
            if (_demuxStream && selected && selected.get() != this && selected->getStream() == _demuxStream) {
                trimToCurrentPositionIfWarm();
                return;
            }
        }
    }
    _rawQueue.waitForNotFull();
}

// _isFull() is called with the queue's mutex held here, so this must not be called by code that
// already holds it.
bool FFmpegDecodingTrack::rawDataQueueIsFull() {
    std::lock_guard lock(_rawQueue._mutex);
    return _rawQueue._isFull();
}

void FFmpegDecodingTrack::clearAllDataBuffers(bool stopPut, bool stopDecodedGet) {
    // Input is closed before the clear, so that a packet offered in between doesn't remain from
    // before the seek.
    if (stopPut) _rawQueue.setPutStopped(true);
    _rawQueue.clear();
    _decodedQueue.setGetStopped(stopDecodedGet);
    _decodedQueue.clear();
    if (!_selected) {
        if (auto d = decoder()) d->flush();
    }
}

uint32_t FFmpegDecodingTrack::dropBufferToTimeUs(MediaBufferQueue& queue, int64_t timeUs) {
    DropPacketInNoGopQueue drop{0, 0, timeUs};
    // The lambda refers to `drop` and doesn't copy it, so the count made during the iteration can
    // be read afterwards.
    queue.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
    return drop.count;
}

// Multiplies the number of buffers dropped by an average duration: 3 raw and 2 decoded at 33333 us
// give 166665. Only the raw ones are added to _droppedRawPackets. The loop is told whenever
// anything was dropped, because the sequence it sees now has a gap.
int64_t FFmpegDecodingTrack::dropBufferToTimeUs(int64_t timeUs, bool alsoDecoded) {
    const uint32_t d = alsoDecoded ? dropBufferToTimeUs(_decodedQueue, timeUs) : 0;
    const uint32_t r = dropBufferToTimeUs(_rawQueue, timeUs);
    _droppedRawPackets += r;
    if (r + d > 0 && _loop) _loop->noteSkippedPictures();
    std::shared_ptr<MediaDecoder> dec = decoder();
    const int64_t frame = dec ? dec->getAverageBufferDurationUs()
                              : defaultFrameDurationUs(_codecContext != nullptr ? _codecContext->codec_type : -1);
    return static_cast<int64_t>(r + d) * frame;
}

// Media type 2 is audio, where one packet can go by itself. Type 1 is video, where later packets
// may depend on the dropped one, so the loop drops up to the next key packet.
void FFmpegDecodingTrack::dropPacketsInRawBufferQueue() {
    int32_t type = 0;
    _metaData.getInt32(kMetaMediaType, type);
    if (type == 2) {
        DropPacketInNoGopQueue drop{0, 1, 0};
        _rawQueue.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
        _droppedRawPackets += drop.count;
    } else if (type == 1 && _loop) {
        const uint32_t dropped = _loop->dropPacketsUntilNextKeyPacket();
        _droppedRawPackets += dropped;
        if (dropped > 0) _loop->noteSkippedPictures();
    }
}

int64_t FFmpegDecodingTrack::dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool includeDecoded,
                                                              MediaBufferQueue::Mode mode) {
    int32_t type = 0;
    _metaData.getInt32(kMetaMediaType, type);
    // When decoded buffers are kept, they use up part of the allowance: with maxUs at 1000000 and
    // 300000 already decoded, the raw queue may keep 700000.
    const int64_t target = includeDecoded ? maxUs : maxUs - _decodedQueue.getBufferTimeUs();
    int64_t dropped = _rawQueue.dropBufferUntilMeetMaxDurationUs(target, type == 1, mode).second;
    if (includeDecoded) {
        // The duration has to be read before the clear, which would leave nothing to measure.
        dropped += _decodedQueue.getBufferTimeUs();
        _decodedQueue.clear();
    }
    if (dropped > 0 && _loop) _loop->noteSkippedPictures();
    return dropped;
}

// A warm track is trimmed before the packet goes in, to make room for it, and the delayed trim is
// considered afterwards, when this packet may have filled the queue. If the intake returns true,
// the loop gets a new frame rate calculator.
void FFmpegDecodingTrack::queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noJumpCheck) {
    trimToCurrentPositionIfWarm();
    if (_intake && _intake->queue(buffer, noJumpCheck) && _loop) {
        _loop->setFrameRateCalculator(_source.createRenderFpsCalculator());
    }
    delayDropBufferToCurrentPosIfNeeded();
}

// Uses make_shared because the track hands out shared and weak references to itself. The new track
// is not initialized: the caller still has to run init() and check its result.
FFmpegMediaTrackFactory decodingTrackFactory() {
    return [](TrackSource& source, const std::shared_ptr<FFmpegMediaStream>& stream, AVStream* avStream,
              int32_t trackIndex, int32_t loopFilter) -> std::shared_ptr<FFmpegMediaTrack> {
        return std::make_shared<FFmpegDecodingTrack>(source, stream, avStream, static_cast<uint64_t>(trackIndex),
                                                     loopFilter);
    };
}

}  // namespace velora
