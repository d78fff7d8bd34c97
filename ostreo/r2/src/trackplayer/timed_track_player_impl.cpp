#include "ostreo/r2/src/trackplayer/timed_track_player_impl.h"

#include <cstdlib>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {

const int32_t TimedTrackPlayerImpl::TASK_QUEUE_EVENT_ID_PLAY = turbo::TaskQueue::generateTaskId();
const int32_t TimedTrackPlayerImpl::TASK_QUEUE_EVENT_ID_PRERENDER = turbo::TaskQueue::generateTaskId();

TimedTrackPlayerImpl::TimedTrackPlayerImpl(const TrackPlayerContext& context)
    : _taskQueue(context.createTaskQueue("velora_TimePlayer", true, true)) {
    _systemTimeSource = turbo::refcount_ptr<TimeSource>(new SystemTimeSource(context.clock));
    _timeSource = _systemTimeSource;
}

TimedTrackPlayerImpl::~TimedTrackPlayerImpl() {
    VLOGD("%s", "");
    detachTimedQueue();
}

void TimedTrackPlayerImpl::detachTimedQueue() {
    _detached.store(true);
    _taskQueue.detachFromLooper(TURBO_HERE);
}

bool TimedTrackPlayerImpl::start() {
    if (_detached.load()) return false;
    return _taskQueue.start();
}

void TimedTrackPlayerImpl::stop() {
    detachTimedQueue();
    std::lock_guard lock(_timeSourceMutex);
    _timeSource = _systemTimeSource;
}

bool TimedTrackPlayerImpl::play() {
    VLOGI("XOXO");
    if (_playing.load()) return false;
    {
        std::lock_guard lock(_timeSourceMutex);
        _resyncPending = true;
    }
    _playing.store(true);
    postPlay(0);
    return true;
}

bool TimedTrackPlayerImpl::pause() { return _playing.exchange(false); }

void TimedTrackPlayerImpl::postPlay(int64_t delayUs) {
    if (!_playing.load()) {
        VLOGW("play current not playing!!, isPlaying:%d", 0);
        return;
    }
    // Only a waiting step counts: the running one may post its own retry.
    if (!_taskQueue.isDetached() && _taskQueue.hasPendingTask(TASK_QUEUE_EVENT_ID_PLAY)) return;
    _taskQueue.postRepeatedInternal("TimedTrackPlayerImpl.cpp", __LINE__, TASK_QUEUE_EVENT_ID_PLAY, delayUs, 0,
                                    &TimedTrackPlayerImpl::onPlay, this);
}

void TimedTrackPlayerImpl::postPreRender(int64_t delayUs) {
    if (_playing.load()) {
        VLOGD("no need to do preRender, video is already playing");
        return;
    }
    if (!_taskQueue.isLooperThread() && !_taskQueue.isDetached() && _taskQueue.hasTask(TASK_QUEUE_EVENT_ID_PRERENDER)) {
        return;
    }
    _taskQueue.postRepeatedInternal("TimedTrackPlayerImpl.cpp", __LINE__, TASK_QUEUE_EVENT_ID_PRERENDER, delayUs, 0,
                                    &TimedTrackPlayerImpl::onPreRender, this);
}

void TimedTrackPlayerImpl::setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) {
    {
        std::lock_guard lock(_timeSourceMutex);
        if (timeSource.get() == _timeSource.get()) return;
    }
    if (!_playing.load()) {
        setTimeSourceInternally(std::move(timeSource));
        return;
    }
    // A refused post is logged by the task queue and the change is dropped.
    _taskQueue.postInternal("TimedTrackPlayerImpl.cpp", __LINE__, 0, false, nullptr,
                            &TimedTrackPlayerImpl::changeTimeSource, this, std::move(timeSource));
}

void TimedTrackPlayerImpl::changeTimeSource(turbo::refcount_ptr<TimeSource> timeSource) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    setTimeSourceInternally(std::move(timeSource));
    onTimeSourceChanged();
}

void TimedTrackPlayerImpl::setTimeSourceInternally(turbo::refcount_ptr<TimeSource> timeSource) {
    std::lock_guard lock(_timeSourceMutex);
    _timeSource = timeSource ? std::move(timeSource) : _systemTimeSource;
    _resyncPending = true;
}

turbo::refcount_ptr<TimeSource> TimedTrackPlayerImpl::getTimeSource() const {
    std::lock_guard lock(_timeSourceMutex);
    return _timeSource;
}

int64_t TimedTrackPlayerImpl::getTimeSourceReferenceUs(int64_t fallbackUs) const {
    std::lock_guard lock(_timeSourceMutex);
    const int64_t current = _timeSource->getTimeSourceUs();
    if (_timeSource->isMediaTimeSource()) return current;
    return _timeOffsetUs != 0 ? current - _timeOffsetUs : fallbackUs;
}

bool TimedTrackPlayerImpl::isTimeSourcePlayedTimeValid() {
    std::lock_guard lock(_timeSourceMutex);
    return _timeSource->isPlayedTimeUsValid();
}

void TimedTrackPlayerImpl::setDefaultPlayedTimeUs(int64_t timeUs) {
    std::lock_guard lock(_timeSourceMutex);
    _timeSource->updateLastPlayedTimeUs(timeUs, false);
}

void TimedTrackPlayerImpl::synchronizeWithTimeSourceIfNeeded(int64_t mediaTimeUs, int64_t frameDurationUs,
                                                             int64_t presentationDelayUs) {
    std::lock_guard lock(_timeSourceMutex);
    if (_timeSource->isMediaTimeSource()) return;
    const int64_t delta = _lastMediaTimeUs >= 0 ? std::llabs(_lastMediaTimeUs - mediaTimeUs) : 0;
    if (_resyncPending || delta > std::max<int64_t>(2000000, frameDurationUs)) {
        VLOGI("resync with mediaTimeUs:%lld, mediaTimeDeltaUs:%lld, frameDurationUs:%lld",
              static_cast<long long>(mediaTimeUs), static_cast<long long>(delta),
              static_cast<long long>(frameDurationUs));
        _timeOffsetUs = presentationDelayUs - mediaTimeUs + _timeSource->getTimeSourceUs();
        _resyncPending = false;
    }
    _lastMediaTimeUs = mediaTimeUs;
}

void TimedTrackPlayerImpl::resetTimeSourceValues() {
    std::lock_guard lock(_timeSourceMutex);
    _timeOffsetUs = 0;
    _lastMediaTimeUs = 0;
}

void TimedTrackPlayerImpl::setResyncPending() {
    std::lock_guard lock(_timeSourceMutex);
    _resyncPending = true;
}

}  // namespace velora
