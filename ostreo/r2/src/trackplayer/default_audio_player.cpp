/*
 * Serves each pull of the audio output and moves the media clock with the data it hands over. A
 * pull takes its buffer from nextBuffer, which may put silence ahead of late data, then passes it
 * to checkDataBuffer, which handles markers and empty pulls; only a buffer that passes this check
 * moves the clock. A seek is tracked in _seekState: seekTo stores 1, the seek marker raises it to
 * 2 and the first data after the marker to 3. Control calls never touch the held buffer, which
 * belongs to the render thread; they raise _dropHeld and the next pull acts on it.
 */
#include "ostreo/r2/src/trackplayer/default_audio_player.h"

#include <algorithm>
#include <cstdlib>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"

namespace velora {

DefaultAudioPlayer::DefaultAudioPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<AudioConsumer> consumer,
                                       TrackPlayerContext context)
    : AudioTrackPlayer(std::move(track), turbo::refcount_ptr<MediaConsumer>(consumer), std::move(context)),
      _taskQueue(turbo::Looper::defaultLooper()) {}

// Undoes what init and onTrackSet handed out. The track's check point is a bare pointer to this
// player and queued tasks hold a bare `this`, so both are cut off before the members go.
DefaultAudioPlayer::~DefaultAudioPlayer() {
    detachConsumerListener();
    _taskQueue.detachFromLooper(TURBO_HERE);
    if (auto track = getTrack()) track->setAudioCheckPoint(nullptr);
}

// Sets up the consumer once: one that is already initialized keeps its source and format and is
// not given to the track as a check point again. A failing consumer init returns before the check
// point is set, so the track then holds no pointer to this player.
int32_t DefaultAudioPlayer::init() {
    ConsumerHold consumer = audioConsumer();
    if (!consumer) return velora::status::kErrorInvalidAudioFormat;
    if (!consumer->initialized()) {
        {
            std::lock_guard lock(consumer->_sourceMutex);
            consumer->_bufferSource = this;
        }
        if (_observer != nullptr) {
            int32_t format = -1;
            int32_t layout = -1;
            int32_t rate = 0;
            // When the observer has no preference the source format is left untouched, and the
            // consumer's own init decides whether it can work with that.
            if (_observer->getPreferredAudioParams(format, layout, rate)) {
                consumer->_sourceFormat.set(static_cast<AudioFormat::AudioSampleFormat>(format),
                                            static_cast<AudioFormat::AudioChannelLayout>(layout),
                                            static_cast<uint32_t>(rate));
            }
        }
        const int32_t result = consumer->init();
        if (result != 0) return result;
        if (auto track = getTrack()) track->setAudioCheckPoint(this);
    }
    // Read only after the consumer's init, which may be what fills _targetFormat.
    if (auto track = getTrack()) track->setDesiredTargetAudioFormat(consumer->_targetFormat);
    resetTimeSourceValues(true);
    return 0;
}

bool DefaultAudioPlayer::start() {
    VLOGD("this:%p", static_cast<void*>(this));
    auto track = getTrack();
    return track ? track->start() : false;
}

void DefaultAudioPlayer::stop() {
    VLOGD("this:%p", static_cast<void*>(this));
    if (ConsumerHold consumer = audioConsumer()) consumer->stop(true);
    if (auto track = getTrack()) track->stop();
    _taskQueue.detachFromLooper(TURBO_HERE);
}

// A second call while playing returns true without starting the consumer again. The consumer is
// started outside _stateMutex, since the render thread takes that mutex when a pull meets a seek
// marker. A failed start leaves _playing false, so play can be tried again.
bool DefaultAudioPlayer::play() {
    VLOGD("this:%p", static_cast<void*>(this));
    {
        std::lock_guard lock(_stateMutex);
        if (_playing) return true;
    }
    ConsumerHold consumer = audioConsumer();
    if (!consumer || !consumer->start()) return false;
    std::lock_guard lock(_stateMutex);
    _playing = true;
    // The clock re-anchors at the next presented buffer.
    resetTimeSourceValues(false);
    return true;
}

// Closes an open no-data run at the moment of the pause, so the paused time does not count as
// missing data. With _lastFlags back at 0 the first empty pull after resuming opens a new run. The
// lock order is _stateMutex, then _noDataMutex.
bool DefaultAudioPlayer::pause() {
    VLOGD("this:%p", static_cast<void*>(this));
    if (ConsumerHold consumer = audioConsumer()) consumer->stop(false);
    std::lock_guard lock(_stateMutex);
    if (_playing) {
        _playing = false;
        std::lock_guard runLock(_noDataMutex);
        _lastFlags = 0;
        closeNoDataRun(_context.nowUs());
    }
    return true;
}

bool DefaultAudioPlayer::isPlaying() const {
    std::lock_guard lock(_stateMutex);
    return _playing;
}

bool DefaultAudioPlayer::seekTo(int64_t timeUs, bool precise) {
    // Stored before the track is asked to seek: the marker only moves 1 to 2, so it must find the
    // 1 already there.
    _seekState.store(1);
    _dropHeld.store(true);
    if (_observer != nullptr) _observer->seekStarted(this, timeUs);
    auto track = getTrack();
    return track ? track->seekTo(timeUs, precise) : false;
}

// Reached from the track through its check point.
void DefaultAudioPlayer::onFlush() {
    // The track drops what it held (a seek): so does the silence ahead of it.
    _dropHeld.store(true);
    if (ConsumerHold consumer = audioConsumer()) consumer->flushBuffers();
}

void DefaultAudioPlayer::setVolume(float left, float right) {
    ConsumerHold consumer = audioConsumer();
    VLOGD("%.2f, %.2f, %p", static_cast<double>(left), static_cast<double>(right),
          static_cast<void*>(consumer.holder.get()));
    if (consumer) consumer->setVolume(left, right);
}

void DefaultAudioPlayer::setRate(float rate) {
    if (ConsumerHold consumer = audioConsumer()) consumer->setRate(rate);
}

// Returns every buffer to the output, markers included, but only data moves the clock, the
// position and the seek and target reports. Null comes back when there is no track.
turbo::refcount_ptr<MediaBuffer> DefaultAudioPlayer::getMediaBuffer() {
    auto track = getTrack();
    if (!track) return nullptr;
    turbo::refcount_ptr<MediaBuffer> buffer = nextBuffer(*track);
    if (!buffer) return buffer;
    if (checkDataBuffer(buffer)) {
        const int64_t timeUs = buffer->getTimeUs();
        ConsumerHold consumer = audioConsumer();
        if (consumer && consumer->isRenderLatencyMeasured()) {
            followMeasuredLatency(timeUs, consumer->getRenderLatencyTimeUs());
            // Caps getTimeSourceUs at the end of this buffer; a negative duration counts as 0.
            _handedEndUs.store(timeUs + std::max<int64_t>(buffer->getDurationUs(), 0));
        } else {
            bool latencyFirstKnown = false;
            // The first three data buffers are taken as heard at once. From the fourth on the
            // latency is read again whenever the consumer's threshold has passed: with 40 ms,
            // buffers at 1.00, 1.02 and 1.04 s set those times and the one at 1.06 s sets 1.02 s.
            if (_playedCount >= 3) {
                const int64_t now = _context.nowUs();
                if (consumer && now - _lastLatencyUpdateUs >= consumer->getRenderLatencyTimeUpdateThresholdUs()) {
                    _lastLatencyUpdateUs = now;
                    _renderLatencyUs = consumer->getRenderLatencyTimeUs();
                    latencyFirstKnown = !_latencyKnown;
                    _latencyKnown = true;
                }
            }
            // The clock follows what is audible, not what was handed over.
            // The anchor was set before the output's latency was known; a
            // latency under the drift limit would never move it, so the
            // first reading re-anchors at once.
            if (latencyFirstKnown && _renderLatencyUs != 0) {
                reanchorTimeSource(timeUs - _renderLatencyUs, true);
            } else {
                updateLastPlayedTimeUs(timeUs - _renderLatencyUs, true);
            }
        }
        _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, getLastPlayedTimeUs());
        ++_playedCount;
        // The exchange comes first in the condition, so the flag is set even without an observer.
        if (!_firstBufferPlayed.exchange(true) && _observer != nullptr) {
            _observer->onFirstPlay(this, _context.nowUs());
        }
        // Data pulled between seekTo and the marker finds state 1 and completes nothing: it is
        // from before the seek.
        uint32_t seekMarkerSeen = 2;
        if (_seekState.compare_exchange_strong(seekMarkerSeen, 3) && _observer != nullptr) {
            _observer->onSeekOver(this, _context.nowUs());
        }
        // The target counts as reached by the buffer whose end touches or passes it. For a target
        // of 5 s, a buffer at 4.98 s lasting 23.22 ms ends at 5.00322 s and is reported with its
        // own start, 4.98 s. The exchange reports a target once and leaves one that was replaced
        // meanwhile.
        int64_t target = _targetTimeUs.load();
        if (target >= 0 && timeUs + buffer->getDurationUs() >= target &&
            _targetTimeUs.compare_exchange_strong(target, -1)) {
            if (_observer != nullptr) _observer->onPlayTargetBuffer(timeUs);
        }
    }
    return buffer;
}

void DefaultAudioPlayer::setBridgesLateStart(bool bridges) {
    _bridgesLateStart.store(bridges);
    _silenceFromUs.store(bridges ? 0 : -1);
}

// Data starting at 70 ms after a start at 0 is held while silence goes out at 0, 20, 40 and 60 ms,
// the last piece only 10 ms long; then the gap is 0 and the data follows.
turbo::refcount_ptr<MediaBuffer> DefaultAudioPlayer::nextBuffer(MediaTrack& track) {
    if (_dropHeld.exchange(false)) {
        _heldData = nullptr;
        _bridging = false;
        _silenceFromUs.store(-1);  // the seek's marker sets it again
    }
    turbo::refcount_ptr<MediaBuffer> buffer = _heldData ? std::move(_heldData) : track.readMediaBuffer(false, nullptr);
    // Cleared explicitly, so that the next call reads the track whatever the move left behind.
    _heldData = nullptr;
    const int64_t fromUs = _silenceFromUs.load();
    // Markers and empty pulls pass without ending the wait, so data that arrives after them can
    // still be bridged.
    if (fromUs < 0 || !buffer || !buffer->isDataBuffer()) return buffer;
    const int64_t gapUs = buffer->getTimeUs() - fromUs;
    ConsumerHold consumer = audioConsumer();
    // The 50 ms limit only decides whether bridging begins; after that the rest is filled however
    // short. Without a consumer or a sample rate no silence can be made, and the data goes out as
    // it is.
    if (gapUs <= 0 || (!_bridging && gapUs < kSilenceGapUs) || !consumer || consumer->_targetFormat._sampleRate == 0) {
        _silenceFromUs.store(-1);
        _bridging = false;
        return buffer;
    }
    _bridging = true;  // a gap once bridged is bridged up to the data
    // The media has no sound here yet: silence keeps the clock on the
    // pictures until the data's own time.
    const int64_t pieceUs = std::min(gapUs, kSilencePieceUs);
    _heldData = std::move(buffer);
    _silenceFromUs.store(fromUs + pieceUs);
    return MediaBuffer::createAudioSilentBuffer(consumer->_targetFormat, fromUs, pieceUs);
}

int64_t DefaultAudioPlayer::getTimeSourceUs() const {
    const int64_t clockUs = std::min(MediaTrackPlayer::getTimeSourceUs(), _handedEndUs.load());
    return std::max<int64_t>(clockUs, 0);
}

// Lifts the cap as well: after a seek from 10 s to 60 s the old end near 10 s would otherwise hold
// the clock back.
void DefaultAudioPlayer::resetTimeSourceValues(bool resetLastPlayed) {
    _handedEndUs.store(INT64_MAX);
    MediaTrackPlayer::resetTimeSourceValues(resetLastPlayed);
}

void DefaultAudioPlayer::followMeasuredLatency(int64_t timeUs, int64_t latencyUs) {
    // The queued samples were stretched by the speed: in media time the
    // latency is that much longer.
    _renderLatencyUs = latencyUs;
    const auto latencyMediaUs =
        static_cast<int64_t>(static_cast<double>(latencyUs) * static_cast<double>(getPlaybackSpeed()));
    const int64_t heardUs = timeUs - latencyMediaUs;

    // Compares with the base class's clock, not the override, which is clamped. A buffer at 0 with
    // 60 ms latency is heard at -60 ms; against a clock clamped to 0 that would look like an error
    // at each pull until sound is heard.
    if (!isTimeSourceAnchored() ||
        std::llabs(MediaTrackPlayer::getTimeSourceUs() - heardUs) > kMeasuredClockToleranceUs) {
        reanchorTimeSource(heardUs, true);
    } else {
        updateLastPlayedTimeUs(heardUs, true);
    }
}

// The caller holds _noDataMutex. Length in time decides, not the number of pulls: the count kept
// is that of the longest run, and on a tie the earlier run stays.
void DefaultAudioPlayer::closeNoDataRun(int64_t nowUs) {
    if (_noDataRunCount <= 0) return;
    const int64_t duration = nowUs - _noDataRunStartUs;
    if (duration > _maxNoDataDurationUs) {
        _maxNoDataDurationUs = duration;
        _maxNoDataCount = _noDataRunCount;
    }
    _noDataRunCount = 0;
    _noDataRunStartUs = 0;
}

// True only for data to present; markers are dealt with here and return false, as does an empty
// pull.
bool DefaultAudioPlayer::checkDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    const uint32_t flags = buffer->getFlags();
    {
        std::lock_guard runLock(_noDataMutex);
        const uint32_t previous = _lastFlags;
        _lastFlags = flags;
        const int64_t now = _context.nowUs();
        // A run opens only on the very first pull, after data or after a pause. After another
        // marker, such as the end of the stream, empty pulls are expected and open none.
        if ((flags & MediaBuffer::FLAG_NO_BUFFER) != 0 && (previous == 0 || previous == UINT32_MAX)) {
            _noDataRunStartUs = now;
            _noDataRunCount = 1;
        } else if (_noDataRunCount > 0) {
            if ((flags & MediaBuffer::FLAG_NO_BUFFER) != 0) {
                ++_noDataRunCount;
            } else {
                closeNoDataRun(now);
            }
        }
    }
    if ((flags & MediaBuffer::FLAG_SEEK) != 0) {
        // play resets the clock under the same mutex, so the two resets cannot interleave.
        std::lock_guard lock(_stateMutex);
        resetTimeSourceValues(false);
        if (_bridgesLateStart.load()) _silenceFromUs.store(buffer->getTimeUs());
        _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, buffer->getTimeUs());
        uint32_t requested = 1;
        _seekState.compare_exchange_strong(requested, 2);
        return false;
    }
    if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0) {
        int64_t duration = 0;
        // Without a known duration the position stays at the last presented time.
        if (_metaData.getInt64(MediaMetaData::KEY_DURATION_US, duration)) {
            _metaData.setInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, duration);
        }
        if (_observer != nullptr) _observer->endOfStream(this);
        return false;
    }
    if ((flags & MediaBuffer::FLAG_ERROR) != 0) {
        if (_observer != nullptr) _observer->errorOfStream(this, buffer->getErrorCode());
        return false;
    }
    return (flags & MediaBuffer::FLAG_NO_BUFFER) == 0;
}

void DefaultAudioPlayer::onConsumerError(int32_t code, const std::string& message) {
    (void)message;
    // Off the consumer's thread; a detached or unstartable queue drops the report.
    if (!_taskQueue.start()) return;
    _taskQueue.postInternal("DefaultAudioPlayer.cpp", __LINE__, 0, false, nullptr,
                            &DefaultAudioPlayer::_notifyObserverErrorOfStream, this, code);
}

void DefaultAudioPlayer::_notifyObserverErrorOfStream(int32_t code) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (_observer != nullptr) _observer->errorOfStream(this, code);
}

// The old track loses its check point first, so its later flushes no longer reach this player. The
// new one takes over the current speed; it may be null.
void DefaultAudioPlayer::onTrackSet(const std::shared_ptr<MediaTrack>& oldTrack,
                                    const std::shared_ptr<MediaTrack>& newTrack) {
    if (oldTrack) oldTrack->setAudioCheckPoint(nullptr);
    // A track switched in starts where the play is: no gap to bridge.
    _dropHeld.store(true);
    if (newTrack) {
        newTrack->setPlaybackSpeed(getPlaybackSpeed());
        newTrack->setAudioCheckPoint(this);
        _metaData.add(newTrack->getMetaData());
    }
}

void DefaultAudioPlayer::onCollectStat(const std::shared_ptr<VeloraStat>& stat) {
    if (!stat) return;
    int64_t maxDuration = 0;
    int64_t maxCount = 0;
    {
        // Copied under the lock, so the render thread is not held up while the stat is written. A
        // run still open is not included, and nothing is written if no closed run lasted at least
        // 1 µs.
        std::lock_guard runLock(_noDataMutex);
        maxDuration = _maxNoDataDurationUs;
        maxCount = _maxNoDataCount;
    }
    if (maxDuration < 1) return;
    stat->setStat(VeloraStat::STAT_KEY_AUDIO_PLAYING_MAX_NO_DATA_DURATION_MS,
                  static_cast<long long>(maxDuration / 1000), true);
    stat->setStat(VeloraStat::STAT_KEY_AUDIO_PLAYING_MAX_NO_DATA_COUNT, static_cast<long long>(maxCount), true);
}

}  // namespace velora
