/*
 * Keeps a media clock as an anchor, a media time paired with the system time it was presented at,
 * and extrapolates from it at the playback speed. Presented buffers set or correct the anchor,
 * while resets and speed changes drop it. The clock, the track and the consumer each have their
 * own mutex, and calls into tracks, consumers and overridable hooks are made after these are
 * released, so such code can call back into the player.
 */
#include "ostreo/r2/src/trackplayer/media_track_player.h"

#include <cmath>
#include <cstdlib>

#include "ostreo/turbo/task_queue_helper.h"

namespace velora {

TrackPlayerContext TrackPlayerContext::defaults() {
    return TrackPlayerContext{turbo::steadyClock(), [](const std::string& name, bool share, bool slowTask) {
                                  return turbo::TaskQueueHelper::getInstance().createTaskQueue(name, share, slowTask);
                              }};
}

void MediaTrackPlayer::MediaConsumerListenerWrapper::onError(int32_t code, const std::string& message) {
    // The owner is called with the lock held, so clearOwner waits for a running report and none
    // reaches the owner afterwards. The mutex isn't recursive: onConsumerError must not clear the
    // owner or destroy the player on the same thread.
    std::lock_guard lock(_mutex);
    if (_owner != nullptr) _owner->onConsumerError(code, message);
}

void MediaTrackPlayer::MediaConsumerListenerWrapper::clearOwner() {
    std::lock_guard lock(_mutex);
    _owner = nullptr;
}

MediaTrackPlayer::MediaTrackPlayer(std::shared_ptr<MediaTrack> track, turbo::refcount_ptr<MediaConsumer> consumer,
                                   TrackPlayerContext context)
    : _context(std::move(context)), _track(std::move(track)), _consumer(std::move(consumer)) {
    if (_track) _metaData.add(_track->getMetaData());
    _consumerListener = std::make_shared<MediaConsumerListenerWrapper>(this);
    if (_consumer) {
        std::lock_guard lock(_consumer->_playerMutex);
        _consumer->_listener = _consumerListener;
    }
}

MediaTrackPlayer::~MediaTrackPlayer() {
    // A consumer error that arrives from now on is dropped.
    _consumerListener->clearOwner();
}

int64_t MediaTrackPlayer::getTimeSourceUs() const {
    std::lock_guard lock(_timeMutex);
    if (_anchorSystemTimeUs <= -1) return 0;
    const long double elapsed = static_cast<long double>(_context.nowUs() - _anchorSystemTimeUs);
    // With anchor media time 1000000, 200000 us elapsed and speed 1.5, the clock reads 1000000 +
    // 300000 = 1300000.
    return _anchorMediaTimeUs + static_cast<int64_t>(elapsed * static_cast<long double>(_playbackSpeed));
}

void MediaTrackPlayer::resetTimeSourceValues(bool resetLastPlayed) {
    std::lock_guard lock(_timeMutex);
    if (resetLastPlayed) _lastPlayedTimeUs = -1;
    _anchorMediaTimeUs = -1;
    _anchorSystemTimeUs = -1;
}

void MediaTrackPlayer::updateLastPlayedTimeUs(int64_t timeUs, bool authoritative) {
    std::lock_guard lock(_timeMutex);
    _lastPlayedTimeUs = timeUs;
    const int64_t now = _context.nowUs();
    if (_anchorSystemTimeUs > 0) {
        const long double clock =
            static_cast<long double>(_anchorMediaTimeUs) +
            static_cast<long double>(now - _anchorSystemTimeUs) * static_cast<long double>(_playbackSpeed);
        const long double drift = clock - static_cast<long double>(timeUs);
        // The allowed drift grows with speed but never falls below 100 ms: 100000 at 0.5x or 1x,
        // 200000 at 2x. Reaching the limit drops the anchor, and the code below sets a new one at
        // timeUs in the same call.
        const int32_t limit = std::max<int32_t>(100000, static_cast<int32_t>(_playbackSpeed * 100000.0f));
        if (std::fabs(static_cast<double>(drift)) >= static_cast<double>(limit)) _anchorSystemTimeUs = -1;
    }
    // A live anchor is kept, so small jitter doesn't move the clock. The one exception is an
    // authoritative report, which replaces an anchor that isn't authoritative.
    if (_anchorSystemTimeUs > 0 && (_anchorAuthoritative || !authoritative)) return;
    _anchorMediaTimeUs = timeUs;
    _anchorSystemTimeUs = now;
    _anchorAuthoritative = authoritative;
}

void MediaTrackPlayer::reanchorTimeSource(int64_t timeUs, bool authoritative) {
    std::lock_guard lock(_timeMutex);
    _lastPlayedTimeUs = timeUs;
    _anchorMediaTimeUs = timeUs;
    _anchorSystemTimeUs = _context.nowUs();
    _anchorAuthoritative = authoritative;
}

bool MediaTrackPlayer::isTimeSourceAnchored() const {
    std::lock_guard lock(_timeMutex);
    return _anchorSystemTimeUs > -1;
}

bool MediaTrackPlayer::isPlayedTimeUsValid() {
    std::lock_guard lock(_timeMutex);
    return _anchorSystemTimeUs > 0 && _lastPlayedTimeUs > 0;
}

int64_t MediaTrackPlayer::getLastPlayedTimeUs() const {
    std::lock_guard lock(_timeMutex);
    return _lastPlayedTimeUs;
}

bool MediaTrackPlayer::isSeekable() {
    auto track = getTrack();
    return track ? track->isSeekable() : false;
}

float MediaTrackPlayer::getPlaybackSpeed() const {
    std::lock_guard lock(_timeMutex);
    return _playbackSpeed;
}

void MediaTrackPlayer::setPlaybackSpeed(float speed) {
    {
        std::lock_guard lock(_timeMutex);
        if (speed > 10.0f || speed < 0.1f) return;
        if (std::fabs(speed - _playbackSpeed) <= 0.001f) return;
        // The old anchor can't be kept: if set 10 s ago at 1x, a switch to 2x would make the clock
        // jump 10 s ahead. It reads 0 until a new anchor is set.
        _anchorMediaTimeUs = -1;
        _anchorSystemTimeUs = -1;
        _playbackSpeed = speed;
    }
    if (auto track = getTrack()) track->setPlaybackSpeed(speed);
}

bool MediaTrackPlayer::setTrack(std::shared_ptr<MediaTrack> track) {
    std::shared_ptr<MediaTrack> old;
    {
        std::lock_guard lock(_trackMutex);
        old = _track;
        _track = track;
    }
    onTrackSet(old, track);
    return true;
}

std::shared_ptr<MediaTrack> MediaTrackPlayer::getTrack() const {
    std::lock_guard lock(_trackMutex);
    return _track;
}

turbo::refcount_ptr<MediaConsumer> MediaTrackPlayer::getConsumer() const {
    std::lock_guard lock(_consumerMutex);
    return _consumer;
}

void MediaTrackPlayer::exchangeConsumer(MediaTrackPlayer& other) {
    // Locking the same mutex twice below would be undefined behaviour. For two players,
    // scoped_lock takes both mutexes without deadlock, even if another thread exchanges them the
    // other way round.
    if (&other == this) return;
    turbo::refcount_ptr<MediaConsumer> mine;
    turbo::refcount_ptr<MediaConsumer> theirs;
    {
        std::scoped_lock lock(_consumerMutex, other._consumerMutex);
        std::swap(_consumer, other._consumer);
        mine = _consumer;
        theirs = other._consumer;
    }
    // After the swap mine is this player's new consumer. It alone is told, with the other passed
    // along, and nobody is if either is null.
    if (mine && theirs) mine->onConsumerExchanged(*theirs);
}

void MediaTrackPlayer::setConsumer(turbo::refcount_ptr<MediaConsumer> consumer) {
    turbo::refcount_ptr<MediaConsumer> previous;
    {
        std::lock_guard lock(_consumerMutex);
        previous = std::move(_consumer);
        _consumer = std::move(consumer);
    }
    // Released outside the lock: a consumer's teardown may stop its threads.
    previous = nullptr;
}

void VideoTrackPlayer::exchangeVideoConsumer(VideoTrackPlayer& other) {
    exchangeConsumer(other);
    // Runs after the swap, so each track's metadata meets the consumer it will now feed; a player
    // without a track is skipped.
    for (VideoTrackPlayer* player : {this, &other}) {
        if (auto track = player->getTrack()) (void)player->updateVideoConsumerMetaData(track->getMetaData());
    }
    onFlush();
    other.onFlush();
}

}  // namespace velora
