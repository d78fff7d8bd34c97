/*
 * Plays a video track as a chain of short steps on the timed queue. A play step fetches one buffer
 * through prepareVideoBufferLocked, compares its time with the clock and hands it to the consumer;
 * the next step is posted from getMediaBuffer. A pre-render step takes the same path but keeps the
 * frame, so the play step after it hands in the same one. Markers and empty buffers end a step
 * early, with a retry or a posted event. _playMutex guards the current buffer and pause flag,
 * while _seekState goes from 1 (requested) through 2 (marker read) to 3 (first frame played).
 */
#include "ostreo/r2/src/trackplayer/default_video_player.h"

#include <algorithm>

#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {

// The base class holds the consumer as a plain MediaConsumer, and videoConsumer() casts it back
// unchecked, so the held object must be a VideoConsumer.
DefaultVideoPlayer::DefaultVideoPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<VideoConsumer> consumer,
                                       TrackPlayerContext context)
    : VideoTrackPlayer(std::move(track), turbo::refcount_ptr<MediaConsumer>(consumer), context),
      TimedTrackPlayerImpl(context) {}

DefaultVideoPlayer::~DefaultVideoPlayer() {
    detachConsumerListener();
    // No step may run once this part of the object is gone.
    detachTimedQueue();
    // The track is shared and may outlive this player, so its raw check-point pointer back to this
    // object is cleared.
    if (auto track = getTrack()) track->setVideoCheckPoint(nullptr);
}

// Binds the step to a bare this without taking a reference, which is why the destructor has to
// detach the queue. Arguments are copied, so a step sees the values from the time of posting.
template <class Method, class... Args>
void DefaultVideoPlayer::postStep(Method method, Args... args) {
    timedQueue().postInternal("DefaultVideoPlayer.cpp", __LINE__, 0, false, nullptr, method, this, args...);
}

// Copies the reference under the consumer's own mutex, so the buffer stays alive for the caller
// even if the consumer moves on to another frame. Null means no consumer or no frame yet.
turbo::refcount_ptr<MediaBuffer> DefaultVideoPlayer::consumerLastBuffer() const {
    ConsumerHold consumer = videoConsumer();
    if (!consumer) return nullptr;
    std::lock_guard lock(consumer->_bufferMutex);
    return consumer->_lastBuffer;
}

// Clears the clock anchors, and with full also the last played time and the base's values. play()
// and the seek marker call this with _playMutex held, so the lock order is _playMutex before
// _timeMutex; taking them the other way round could deadlock.
void DefaultVideoPlayer::resetTimeSourceValues(bool full) {
    {
        std::lock_guard lock(_timeMutex);
        if (full) _lastPlayedTimeUs = -1;
        _anchorMediaTimeUs = -1;
        _anchorSystemTimeUs = -1;
    }
    if (full) TimedTrackPlayerImpl::resetTimeSourceValues();
}

int32_t DefaultVideoPlayer::init() {
    _readStrategyLevel.store(0);
    TimedTrackPlayerImpl::init();
    updateVideoConsumerMetaData(_metaData);
    ConsumerHold consumer = videoConsumer();
    if (consumer) {
        {
            // The source is set before the consumer's init() so that it is in place for whatever
            // the consumer does from then on.
            std::lock_guard lock(consumer->_sourceMutex);
            consumer->_bufferSource = this;
        }
        const int32_t result = consumer->init();
        // A failing consumer ends init here, before the track learns of this check point and
        // before the frame duration is read.
        if (result != 0) return result;
    }
    if (auto track = getTrack()) track->setVideoCheckPoint(this);
    int64_t frameDuration = 0;
    if (_metaData.getInt64(MediaMetaData::KEY_FRAME_DURATION_US, frameDuration)) {
        std::lock_guard lock(_playMutex);
        _frameDurationUs = frameDuration;
    }
    return 0;
}

bool DefaultVideoPlayer::start() {
    if (!TimedTrackPlayerImpl::start()) {
        VLOGE("TimedTrackPlayerImpl failed to start");
        return false;
    }
    auto track = getTrack();
    // A missing track fails the start, whereas a missing consumer further down counts as success.
    if (!track || !track->start()) {
        VLOGE("VideoTrack failed to start");
        return false;
    }
    ConsumerHold consumer = videoConsumer();
    if (!consumer) return true;
    if (!consumer->start()) {
        VLOGE("VideoConsumer failed to start");
        return false;
    }
    return true;
}

void DefaultVideoPlayer::stop() {
    VLOGD("this:%p", static_cast<void*>(this));
    // Goes first: pause() waits on _playMutex, so a play step in progress finishes before the
    // queue, consumer and track are stopped.
    pause();
    TimedTrackPlayerImpl::stop();
    if (ConsumerHold consumer = videoConsumer()) consumer->stop(true);
    if (auto track = getTrack()) track->stop();
}

// Returns false when already playing, leaving everything as it was. A resume drops the old clock
// anchors but keeps the last played time, and takes over the level the track currently has.
bool DefaultVideoPlayer::play() {
    VLOGD("this:%p", static_cast<void*>(this));
    std::lock_guard lock(_playMutex);
    if (isTimedPlaying()) return false;
    resetTimeSourceValues(false);
    auto track = getTrack();
    if (track) {
        _readStrategyLevel.store(track->getReadStrategyLevel());
        track->play();
    }
    TimedTrackPlayerImpl::play();
    _paused = false;
    if (ConsumerHold consumer = videoConsumer()) consumer->resume();
    return true;
}

// Repeating a pause answers true, while pausing a player that was not playing answers false. Takes
// _playMutex, which is not recursive, so code already holding it must post a step that pauses
// instead of calling this.
bool DefaultVideoPlayer::pause() {
    VLOGD("this:%p", static_cast<void*>(this));
    std::lock_guard lock(_playMutex);
    if (_paused) return true;
    if (!isTimedPlaying()) return false;
    if (auto track = getTrack()) track->pause();
    _paused = TimedTrackPlayerImpl::pause();
    if (_paused) {
        if (ConsumerHold consumer = videoConsumer()) consumer->pause();
    }
    return _paused;
}

bool DefaultVideoPlayer::seekTo(int64_t timeUs, bool precise) {
    // Set before the track is asked to seek, since the marker moves the state to 2 only if it
    // finds 1. A new seek also restarts the state from 2 or 3.
    _seekState.store(1);
    if (_observer != nullptr) {
        // A frame waiting for its time is released at once.
        if (ConsumerHold consumer = videoConsumer()) consumer->interruptAVSync();
        _observer->seekStarted(this, timeUs);
    }
    auto track = getTrack();
    return track ? track->seekTo(timeUs, precise) : false;
}

// Posts the same kind of step again, so a pre-render that found no frame does not turn into
// playback.
void DefaultVideoPlayer::retryLocked(bool forPlay, int64_t delayUs) {
    if (forPlay) {
        postPlay(delayUs);
    } else {
        postPreRender(delayUs);
    }
}

// Fills _currentBuffer with a displayable frame or returns false after arranging what happens
// next. A buffer left by an earlier call is used before the track is read, which is how a
// pre-rendered frame or a held end marker comes back.
bool DefaultVideoPlayer::prepareVideoBufferLocked(bool forPlay) {
    if (!_currentBuffer) {
        ConsumerHold consumer = videoConsumer();
        // A frame whose long wait a pause cut short is taken back.
        if (consumer && consumer->getRemainingWaitTimeForRecentRenderUs() > 0) {
            turbo::refcount_ptr<MediaBuffer> last = consumerLastBuffer();
            if (last && !last->isInvalid()) _currentBuffer = last;
        }
    }
    if (!_currentBuffer) {
        if (auto track = getTrack()) _currentBuffer = track->readMediaBuffer(false, nullptr);
        if (!_currentBuffer) {
            retryLocked(forPlay, kNoDataRetryUs);
            return false;
        }
    }
    const uint32_t flags = _currentBuffer->getFlags();
    if ((flags & MediaBuffer::FLAG_NO_BUFFER) != 0) {
        const uint32_t count = _noDataCount.fetch_add(1) + 1;
        // The counter takes in every empty buffer, but the warning is written at most once per
        // second.
        const int64_t now = _context.nowUs();
        if (now - _lastNoDataLogUs >= 1000000) {
            VLOGW("NoData, count:%d", static_cast<int>(count));
            _lastNoDataLogUs = now;
        }
        _currentBuffer = nullptr;
        retryLocked(forPlay, kNoDataRetryUs);
        return false;
    }
    // The marker carries no picture. Its time becomes the last presented time at once, the old
    // clock values are dropped, and reading goes on without delay to reach the first frame after
    // the seek.
    if ((flags & MediaBuffer::FLAG_SEEK) != 0) {
        _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, _currentBuffer->getTimeUs());
        _remainingFrameUs = -1;
        _currentBuffer = nullptr;
        setResyncPending();
        resetTimeSourceValues(true);
        postStep(&DefaultVideoPlayer::onSeekCompleted);
        int32_t requested = 1;
        // Done here as well as in the posted onSeekCompleted, because the very next step may
        // already carry the landing frame and must find state 2.
        _seekState.compare_exchange_strong(requested, 2);
        retryLocked(forPlay, 0);
        return false;
    }
    if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0) {
        // The end marker stays in _currentBuffer during the hold, so each retry returns here
        // without reading the track. With 40000 us left, the delays are 16600, 16600 and 6800, and
        // the call after that reports the end. Frame durations up to one second skip the hold.
        if (_frameDurationUs >= 1000001 && _remainingFrameUs > 0) {
            // A long last frame stays on screen for the rest of its duration.
            const int64_t delay = std::min(_remainingFrameUs, kEndHoldStepUs);
            _remainingFrameUs = std::max<int64_t>(0, _remainingFrameUs - kEndHoldStepUs);
            retryLocked(forPlay, delay);
            return false;
        }
        _currentBuffer = nullptr;
        // Posted, not called: onEndOfStream pauses, and pause() locks the _playMutex held here. No
        // retry follows, so the chain of steps stops. The error case below works the same way.
        postStep(&DefaultVideoPlayer::onEndOfStream);
        return false;
    }
    if ((flags & MediaBuffer::FLAG_ERROR) != 0) {
        const int32_t code = _currentBuffer->getErrorCode();
        VLOGD(
            "VideoPlayer: Error of stream\xef\xbc\x8c"
            "errorCode:%d",
            code);
        _currentBuffer = nullptr;
        postStep(&DefaultVideoPlayer::onErrorOfStream, code);
        return false;
    }
    if (_currentBuffer->isInvalid()) {
        _currentBuffer = nullptr;
        retryLocked(forPlay, 0);
        return false;
    }
    // Prefers the frame's own duration over the stream's; the end-of-stream hold counts this value
    // down.
    _remainingFrameUs = _currentBuffer->getDurationUs() > 0 ? _currentBuffer->getDurationUs() : _frameDurationUs;
    return true;
}

// The track is told only when its level differs, and the change notice follows the new value.
void DefaultVideoPlayer::applyReadStrategyLevel(int32_t level) {
    _readStrategyLevel.store(level);
    auto track = getTrack();
    if (track && track->getReadStrategyLevel() != level) {
        track->setReadStrategyLevel(level);
        track->onReadStrategyChanged();
    }
}

// Needs _playMutex for the two run counters. From level 0, 21 late frames in a row give level 1
// and 21 more give level 2; at level 1, 11 frames in a row that are not late lead back to 0. A
// lateness of exactly 50000 us is not late.
void DefaultVideoPlayer::adaptReadStrategyLocked(int64_t latenessUs) {
    const int32_t level = _readStrategyLevel.load();
    if (latenessUs > kLateThresholdUs && level < 2) {
        _onTimeFrameCount = 0;
        if (++_lateFrameCount >= kLateFramesToStepUp) {
            _lateFrameCount = 0;
            applyReadStrategyLevel(level + 1);
        }
    } else if (level > 0) {
        _lateFrameCount = 0;
        if (++_onTimeFrameCount >= kFramesToStepDown) {
            _onTimeFrameCount = 0;
            applyReadStrategyLevel(level - 1);
        }
    } else {
        // Only late frames in a row step the level up.
        _lateFrameCount = 0;
    }
}

void DefaultVideoPlayer::onPlay() {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    std::lock_guard lock(_playMutex);
    // A step posted before the pause can still run after it; it must leave without taking a
    // buffer.
    if (_paused) {
        VLOGD("player is paused");
        return;
    }
    if (!prepareVideoBufferLocked(true)) return;
    // A pre-rendered frame is now played for real.
    _currentBuffer->_flags &= ~static_cast<uint32_t>(MediaBuffer::FLAG_PRE_RENDER);
    const int64_t frameTimeUs = _currentBuffer->getTimeUs();
    ConsumerHold consumer = videoConsumer();
    const int64_t presentationDelayUs = consumer ? consumer->getRemainingWaitTimeForRecentRenderUs() : 0;
    synchronizeWithTimeSourceIfNeeded(frameTimeUs, _frameDurationUs, presentationDelayUs);
    const int64_t referenceUs = getTimeSourceReferenceUs(frameTimeUs);
    // Positive when the clock is ahead of the frame: a reference of 1060000 and a frame at 1000000
    // give 60000 us, which counts as late.
    adaptReadStrategyLocked(referenceUs - frameTimeUs);

    int64_t target = _targetTimeUs.load();
    // Fires for the frame that reaches the target: with a duration of 40000, a frame at 960000
    // satisfies a target of 1000000. The exchange makes it fire once and leaves alone a new target
    // set in the meantime; a negative target means none.
    if (target >= 0 && _frameDurationUs + frameTimeUs >= target && _targetTimeUs.compare_exchange_strong(target, -1)) {
        if (_observer != nullptr) _observer->onPlayTargetBuffer(frameTimeUs);
    }
    if (_firstRenderStartUs.load() <= 0) _firstRenderStartUs.store(_context.nowUs());

    // A separate reference is passed because the hand-over takes it by non-const reference, and
    // _currentBuffer should not depend on what happens to it.
    turbo::refcount_ptr<MediaBuffer> frame = _currentBuffer;
    int32_t markerReached = 2;
    // Succeeds for just the first frame played after the marker, so one seek reports its end once.
    const bool landing = _seekState.compare_exchange_strong(markerReached, 3);
    if (consumer) handFrameLocked(*consumer, frame, landing);
    // Taken right after the hand-over, so the posted events carry that moment and not the later
    // one at which they run.
    const int64_t now = _context.nowUs();

    bool setDefault = true;
    if (landing) {
        VLOGD("seek over");
        postStep(&DefaultVideoPlayer::onSeekOver, now);
        if (!_firstBufferPlayed.load()) {
            _firstBufferPlayed.store(true);
            postStep(&DefaultVideoPlayer::onFirstPlay, now);
        }
    } else if (!_firstBufferPlayed.load()) {
        _firstBufferPlayed.store(true);
        postStep(&DefaultVideoPlayer::onFirstPlay, now);
    } else if (isTimeSourcePlayedTimeValid()) {
        setDefault = false;
    }
    // The frame's time sets the played time after a seek, on the first frame, or while the time
    // source has no valid one. Otherwise the time source's value is left to lead.
    if (setDefault) {
        setDefaultPlayedTimeUs(frameTimeUs);
        updateLastPlayedTimeUs(frameTimeUs, true);
    }
    // Released only now; unlike onPreRender, a played frame must not be found again by the next
    // step.
    _currentBuffer = nullptr;
    _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, frameTimeUs);
}

void DefaultVideoPlayer::onPreRender() {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    std::lock_guard lock(_playMutex);
    if (!prepareVideoBufferLocked(false)) return;
    _currentBuffer->_flags |= MediaBuffer::FLAG_PRE_RENDER;
    ConsumerHold consumer = videoConsumer();
    turbo::refcount_ptr<MediaBuffer> frame = _currentBuffer;
    // Only reads the state. It stays 2, so the play step that follows still counts as the landing
    // and reports the seek as over.
    const bool landing = _seekState.load() == 2;
    if (consumer) handFrameLocked(*consumer, frame, landing);
    const int64_t now = _context.nowUs();
    if (landing) {
        VLOGD("seek over");
        postStep(&DefaultVideoPlayer::onSeekPreRender, now);
    }
    if (auto track = getTrack()) {
        std::shared_ptr<VideoSEIInfo> info = track->getSEIInfo(_currentBuffer);
        if (info && _observer != nullptr) _observer->onSEIFramePlayed(this, info, now);
    }
    VLOGI("preRender finished, videoTimeUs:%lli", static_cast<long long>(_currentBuffer->getTimeUs()));
}

void DefaultVideoPlayer::handFrameLocked(VideoConsumer& consumer, turbo::refcount_ptr<MediaBuffer>& frame,
                                         bool seekLanding) {
    // The seek's interrupt must end between the frames handed before the
    // landing one and the landing one itself, in the consumer's own order:
    // ended here after the hand-over, a render thread that reached the
    // landing frame first dropped it, and the seek showed no picture.
    if (seekLanding && _observer != nullptr) {
        // Depends on the observer just as seekTo does, which interrupts the consumer's waiting
        // only when there is one.
        consumer.setSeekLandingBuffer(frame);
    } else {
        consumer.setMediaBuffer(frame);
    }
}

// Runs without _playMutex and therefore leaves _currentBuffer alone: it notes the time of the
// consumer's last frame, then posts a play step that fetches the next one on the queue.
turbo::refcount_ptr<MediaBuffer> DefaultVideoPlayer::getMediaBuffer() {
    turbo::refcount_ptr<MediaBuffer> last = consumerLastBuffer();
    if (last) {
        updateLastPlayedTimeUs(last->getTimeUs(), true);
        if (isTimedPlaying()) {
            auto track = getTrack();
            std::shared_ptr<VideoSEIInfo> info = track ? track->getSEIInfo(last) : nullptr;
            if (info && _observer != nullptr) _observer->onSEIFramePlayed(this, info, _context.nowUs());
        }
    }
    postPlay(0);
    return nullptr;
}

void DefaultVideoPlayer::onEndOfStream() {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    pause();
    int64_t duration = 0;
    if (_metaData.getInt64(MediaMetaData::KEY_DURATION_US, duration)) {
        // Moves the reported position to the full duration, since the last frame's start time lies
        // before it. Without a known duration the last frame's time stays.
        _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, duration);
    }
    if (_observer != nullptr) _observer->endOfStream(this);
}

void DefaultVideoPlayer::onErrorOfStream(int32_t code) {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    pause();
    if (_observer != nullptr) _observer->errorOfStream(this, code);
}

void DefaultVideoPlayer::onSeekCompleted() {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    int32_t requested = 1;
    _seekState.compare_exchange_strong(requested, 2);
}

void DefaultVideoPlayer::onSeekOver(int64_t timeUs) {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    if (_observer != nullptr) _observer->onSeekOver(this, timeUs);
}

void DefaultVideoPlayer::onSeekPreRender(int64_t timeUs) {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    if (_observer != nullptr) _observer->onSeekPreRender(this, timeUs);
}

void DefaultVideoPlayer::onFirstPlay(int64_t timeUs) {
    TURBO_ASSERT_ON_LOOP(timedQueue());
    if (_observer != nullptr) _observer->onFirstPlay(this, timeUs);
}

void DefaultVideoPlayer::onDowngradedToSwDecoder(int32_t reason) {
    (void)reason;
    if (_observer != nullptr) _observer->onDowngradedToSwDecoder(this);
}

void DefaultVideoPlayer::onFlush() {
    // Held over the whole flush so that no step can hand in a frame from before it between
    // dropping _currentBuffer and emptying the consumer.
    std::lock_guard lock(_playMutex);
    _currentBuffer = nullptr;
    if (ConsumerHold consumer = videoConsumer()) {
        consumer->flush();
        consumer->wakeSleepMessage();
    }
}

void DefaultVideoPlayer::onFirstVideoBufferDecoded() {
    if (!_preRenderOnFirstFrame.load()) return;
    start();
    postPreRender(0);
}

void DefaultVideoPlayer::onFirstVideoBufferDecodedAfterSeek() { postPreRender(0); }

void DefaultVideoPlayer::onVideoSizeChanged(int32_t width, int32_t height) {
    // The consumer's size comes from the track's metadata, not from the arguments, and is updated
    // before the observer hears of the change.
    if (auto track = getTrack()) (void)updateVideoConsumerMetaData(track->getMetaData());
    if (_observer != nullptr) _observer->videoSizeChanged(width, height);
}

void DefaultVideoPlayer::onDroppedFrames(int32_t count, int32_t laggingUs) {
    (void)count;
    // Microseconds become whole milliseconds, rounded down: 40500 is reported as 40.
    if (laggingUs > 0 && _observer != nullptr) _observer->dropFrame(laggingUs / 1000);
}

int64_t DefaultVideoPlayer::getCurrentPlayingTimeUs(int64_t timeUs) const {
    // Gives -1 while not playing; getMasterTimeUs asks the same clock without this check.
    if (!isTimedPlaying()) return -1;
    return getTimeSourceReferenceUs(timeUs);
}

void DefaultVideoPlayer::setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) {
    TimedTrackPlayerImpl::setTimeSource(std::move(timeSource));
}

turbo::refcount_ptr<VideoBuffer> DefaultVideoPlayer::getCurrentVideoFrame(uint32_t width, uint32_t height) {
    ConsumerHold consumer = videoConsumer();
    return consumer ? consumer->getCurrentVideoFrame(width, height) : nullptr;
}

float DefaultVideoPlayer::getMediaFPS() {
    auto track = getTrack();
    return track ? track->getMediaFPS() : 0.0f;
}

int64_t DefaultVideoPlayer::getMasterTimeUs(int64_t timeUs) { return getTimeSourceReferenceUs(timeUs); }

void DefaultVideoPlayer::showLastFrame() {
    ConsumerHold consumer = videoConsumer();
    turbo::refcount_ptr<MediaBuffer> last = consumerLastBuffer();
    // A buffer can outlast its picture data, so the data is checked before the frame is handed in
    // again.
    if (consumer && last && last->getData() != nullptr) consumer->setMediaBuffer(last);
}

void DefaultVideoPlayer::onPlayerViewResize() {
    ConsumerHold consumer = videoConsumer();
    turbo::refcount_ptr<MediaBuffer> last = consumerLastBuffer();
    if (consumer && last) consumer->setMediaBufferIfNoMessageAhead(last);
}

// Copies known keys into the consumer's store. The old size is read before the copy, and 0 stands
// for unknown: going from nothing to 1280x720 returns false, from 1280x720 to 1920x1080 returns
// true.
bool DefaultVideoPlayer::updateVideoConsumerMetaData(MediaMetaData& metaData) {
    ConsumerHold consumer = videoConsumer();
    if (!consumer) return false;
    MediaMetaData& target = consumer->_metaData;
    int32_t oldWidth = 0;
    int32_t oldHeight = 0;
    target.getInt32(MediaMetaData::KEY_DISPLAY_WIDTH, oldWidth);
    target.getInt32(MediaMetaData::KEY_DISPLAY_HEIGHT, oldHeight);
    // Keys the given store lacks keep the consumer's value.
    for (uint32_t key :
         {MediaMetaData::KEY_CODED_WIDTH, MediaMetaData::KEY_CODED_HEIGHT, MediaMetaData::KEY_DISPLAY_WIDTH,
          MediaMetaData::KEY_DISPLAY_HEIGHT, MediaMetaData::KEY_COLOR_FORMAT, MediaMetaData::KEY_PIXEL_FORMAT}) {
        int32_t value = 0;
        if (metaData.getInt32(key, value)) target.setInt32(key, value);
    }
    double frameRate = 0;
    if (metaData.getDouble(MediaMetaData::KEY_FRAME_RATE, frameRate)) {
        target.setDouble(MediaMetaData::KEY_FRAME_RATE, frameRate);
    }
    int64_t frameDuration = 0;
    if (metaData.getInt64(MediaMetaData::KEY_FRAME_DURATION_US, frameDuration)) {
        target.setInt64(MediaMetaData::KEY_FRAME_DURATION_US, frameDuration);
    }
    for (uint32_t key : {MediaMetaData::KEY_FLIP_HORIZONTAL, MediaMetaData::KEY_FLIP_VERTICAL}) {
        bool flag = false;
        // The flags are read as bool but stored as int32 1 or 0, so the consumer's store has to be
        // asked for them with getInt32.
        if (metaData.getBool(key, flag)) target.setInt32(key, flag ? 1 : 0);
    }
    int32_t rotation = 0;
    if (metaData.getInt32(MediaMetaData::KEY_ROTATION, rotation))
        target.setInt32(MediaMetaData::KEY_ROTATION, rotation);
    int32_t newWidth = 0;
    int32_t newHeight = 0;
    target.getInt32(MediaMetaData::KEY_DISPLAY_WIDTH, newWidth);
    target.getInt32(MediaMetaData::KEY_DISPLAY_HEIGHT, newHeight);
    return (oldWidth != 0 && oldWidth != newWidth) || (oldHeight != 0 && oldHeight != newHeight);
}

void DefaultVideoPlayer::onCollectStat(const std::shared_ptr<VeloraStat>& stat) {
    if (!stat) return;
    stat->setStat(VeloraStat::STAT_KEY_RENDER_NO_DATA_COUNT, static_cast<long long>(_noDataCount.load()), true);
    const int64_t firstRenderStart = _firstRenderStartUs.load();
    // Zero means that no play step has had a frame yet; pre-rendering does not set this time.
    if (firstRenderStart > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_RENDER_START,
                                                     static_cast<long long>(firstRenderStart));
    }
}

}  // namespace velora
