/*
 * Queues frames handed in from other threads as tasks for the render thread. A task passes a
 * usable frame to the derived class, stores it as the last buffer and, unless it was posted as a
 * pre-render, asks the source for the next one. The controls bypass the queue: they change the
 * shared AVSync under its own mutex and wake its condition, so they reach a frame that is already
 * waiting. Without the AVSync that init makes, they find nothing to act on.
 */
#include "ostreo/r2/src/consumer/threaded_video_consumer.h"

#include <utility>

#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {

const int32_t TASK_IDENTITY_RENDER = turbo::TaskQueue::generateTaskId();
const int32_t TASK_IDENTITY_CONTROL = turbo::TaskQueue::generateTaskId();
const int32_t TASK_IDENTITY_TAKE_SNAPSTHOT = turbo::TaskQueue::generateTaskId();
const int32_t TASK_IDENTITY_CLEAR_SMOOTH_RENDER_EFFECT = turbo::TaskQueue::generateTaskId();

ThreadedVideoConsumer::ThreadedVideoConsumer(std::shared_ptr<const turbo::Clock> syncClock)
    : _syncClock(syncClock ? std::move(syncClock) : turbo::steadyClock()),
      _taskQueue(turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_VConsumer", false, false)) {
    VLOGD("this:%p", static_cast<void*>(this));
}

ThreadedVideoConsumer::~ThreadedVideoConsumer() {
    VLOGD("this:%p", static_cast<void*>(this));
    // The derived part is already destroyed here and onMediaBufferReady is pure virtual in this
    // class, so a derived destructor has to detach the queue earlier itself.
    detachRenderQueue();
    std::lock_guard lock(_avSyncMutex);
    _avSync.reset();
}

void ThreadedVideoConsumer::detachRenderQueue() {
    // The finalizer is not wanted here: a final stop has already run it.
    _taskQueue.detachFromLooper(TURBO_HERE);
}

// Hands out shared ownership, so a caller goes on with its synchroniser even if init replaces it
// meanwhile.
std::shared_ptr<AVSync> ThreadedVideoConsumer::avSync() const {
    std::lock_guard lock(_avSyncMutex);
    return _avSync;
}

int32_t ThreadedVideoConsumer::init() {
    MediaPlayer* player = mediaPlayer();
    int64_t frameDurationUs = kDefaultFrameDurationUs;
    // A missing key leaves the default of 40000; 500 lies below the minimum and becomes 25000,
    // while 1000 is kept.
    if (_metaData.getInt64(MediaMetaData::KEY_FRAME_DURATION_US, frameDurationUs) &&
        frameDurationUs < kMinFrameDurationUs) {
        frameDurationUs = kShortFrameDurationUs;
    }
    auto sync = std::make_shared<AVSync>(this, frameDurationUs, player, _syncClock);
    // The synchroniser is built before the lock is taken, so the mutex covers no more than the
    // pointer swap.
    std::lock_guard lock(_avSyncMutex);
    _avSync = std::move(sync);
    return 0;
}

bool ThreadedVideoConsumer::start() {
    VLOGD("this:%p", static_cast<void*>(this));
    return _taskQueue.start();
}

void ThreadedVideoConsumer::stop(bool isFinal) {
    VLOGD("this:%p, isFinal:%d", static_cast<void*>(this), isFinal ? 1 : 0);
    // Set before the wake, so that a wait ended by it finds shouldBreakAvSync already true.
    _stopRequested.store(true);
    wakeSleepMessage();
    // Detaching waits for the task under way, which may itself be waiting for its frame's time;
    // the wake above has to come first.
    if (isFinal) _taskQueue.detachFromLooperWithFinalizer(TURBO_HERE, &ThreadedVideoConsumer::onStop, this);
    _firstRenderNotified.store(false);
}

// The synchroniser keeps a player pointer of its own, which would otherwise go on naming the old
// player. Before init there is nothing to update, as init passes the current player in.
void ThreadedVideoConsumer::onMediaPlayerSettedLocked(MediaPlayer* player) {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    std::lock_guard lock(sync->_mutex);
    sync->_mediaPlayer = player;
}

void ThreadedVideoConsumer::onCollectStat(VeloraStat* stat) {
    if (stat == nullptr) return;
    stat->setStat(VeloraStat::STAT_KEY_VIDEO_RENDER_START_COUNT, static_cast<unsigned long>(_renderStartCount.load()),
                  true);
    stat->setStat(VeloraStat::STAT_KEY_VIDEO_RENDER_COMPLETE_COUNT,
                  static_cast<unsigned long>(_renderCompleteCount.load()), true);
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    int32_t count = 0;
    int64_t sumUs = 0;
    {
        // Both figures are read under one lock, so that the sum belongs to the count it is divided
        // by.
        std::lock_guard lock(sync->_mutex);
        count = sync->_outOfSyncCount;
        sumUs = sync->_outOfSyncSumUs;
    }
    // This also keeps a count of zero away from the division below.
    if (count < kMinOutOfSyncCountForStat) return;
    stat->setStat(VeloraStat::STAT_KEY_AV_OUT_OF_SYNC_COUNT, count, true);
    // Average per event in milliseconds: 600000 us over 6 events gives 100000 us, reported as 100.
    stat->setStat(VeloraStat::STAT_KEY_AV_OUT_OF_SYNC_DURATION, static_cast<long long>(sumUs / count / 1000), true);
}

void ThreadedVideoConsumer::setMediaBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) {
    // The pre-render mark is taken now: the track player clears it on this
    // same buffer when it plays the frame for real, and a pre-render that
    // still cued the source would put a second frame in flight.
    const bool cueSource = !buffer || (buffer->getFlags() & MediaBuffer::FLAG_PRE_RENDER) == 0;
    // A null buffer is posted with cueSource true: its task draws nothing and just asks the source
    // for the next frame.
    _taskQueue.postInternal(TURBO_HERE, TASK_IDENTITY_RENDER, false, nullptr, &ThreadedVideoConsumer::onRenderTask,
                            this, buffer, cueSource);
}

// A task that is already running does not count as pending. A dropped frame brings no cue of its
// own, so the flow relies on the cue of the task ahead. With a detached queue the check is skipped
// and the post is refused.
void ThreadedVideoConsumer::setMediaBufferIfNoMessageAhead(turbo::refcount_ptr<MediaBuffer>& buffer) {
    if (!_taskQueue.isDetached() && _taskQueue.hasPendingTask(TASK_IDENTITY_RENDER)) return;
    setMediaBuffer(buffer);
}

void ThreadedVideoConsumer::setSeekLandingBuffer(turbo::refcount_ptr<MediaBuffer>& buffer) {
    const bool cueSource = !buffer || (buffer->getFlags() & MediaBuffer::FLAG_PRE_RENDER) == 0;
    // Read before posting: if it is 1 here and a second seek raises it to 2, the task finds 2
    // instead of 1 and leaves the interrupt standing.
    const uint64_t interrupt = _interruptCount.load();
    if (!_taskQueue.postInternal(TURBO_HERE, TASK_IDENTITY_RENDER, false, nullptr,
                                 &ThreadedVideoConsumer::onLandingRenderTask, this, buffer, cueSource, interrupt)) {
        // With the post refused, no task will come to end the interrupt, so it ends here.
        clearInterruptAVSync();
    }
}

void ThreadedVideoConsumer::onLandingRenderTask(turbo::refcount_ptr<MediaBuffer> buffer, bool cueSource,
                                                uint64_t interrupt) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (std::shared_ptr<AVSync> sync = avSync()) {
        std::lock_guard lock(sync->_mutex);
        // interruptAVSync raises the count and sets the flag under this same mutex, so no new
        // interrupt can slip in between the comparison and the clearing.
        if (_interruptCount.load() == interrupt) sync->_interrupted = false;
    }
    _handedAsSeekLanding = true;
    onRenderTask(std::move(buffer), cueSource);
    _handedAsSeekLanding = false;
}

void ThreadedVideoConsumer::onRenderTask(turbo::refcount_ptr<MediaBuffer> buffer, bool cueSource) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // A null or invalid buffer leaves the last buffer alone but still reaches the cue below;
    // without it a source that waits for cues would stall.
    if (buffer && !buffer->isInvalid()) {
        _handedAsPreRender = !cueSource;
        // Runs before _bufferMutex is taken, because it may wait for the frame's time and flush
        // needs that mutex meanwhile.
        onMediaBufferReady(buffer);
        std::lock_guard lock(_bufferMutex);
        _lastBuffer = buffer;
    }
    if (cueSource) notifyBufferConsumed();
}

void ThreadedVideoConsumer::notifyBufferConsumed() {
    MediaBufferSource* source = bufferSource();
    // The result is ignored: the call serves as a request, and the next frame arrives through one
    // of the setters.
    if (source != nullptr) source->getMediaBuffer();
}

void ThreadedVideoConsumer::interruptAVSync() {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    {
        std::lock_guard lock(sync->_mutex);
        _interruptCount.fetch_add(1);
        sync->_interrupted = true;
        // An interrupted wait leaves no rest for a later resume, unlike one ended by pause.
        sync->_remainingWaitUs.store(0);
    }
    sync->_condition.notify_all();
}

void ThreadedVideoConsumer::clearInterruptAVSync() {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    std::lock_guard lock(sync->_mutex);
    sync->_interrupted = false;
}

void ThreadedVideoConsumer::flush() {
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_IDENTITY_RENDER);
    {
        std::lock_guard lock(_bufferMutex);
        _lastBuffer = nullptr;
    }
    MediaBufferSource* source = bufferSource();
    // The removed tasks took their cues with them, so one is given here, however many tasks were
    // removed. A frame being drawn still gives its own when it ends.
    if (source != nullptr) source->getMediaBuffer();
}

void ThreadedVideoConsumer::wakeSleepMessage() {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    // The flag outlasts the notification: a wake sent while no frame waits releases the next one
    // that would.
    sync->_wake.store(true);
    // Under the mutex, so a sync between its check and its wait cannot miss it.
    std::lock_guard lock(sync->_mutex);
    sync->_condition.notify_all();
}

void ThreadedVideoConsumer::setPlaybackSpeed(float speed) {
    // A NaN fails this comparison too, so the previous speed stays.
    if (speed >= 0.01f) _playbackSpeed.store(speed);
}

void ThreadedVideoConsumer::notifyFirstRender(int64_t timeUs) {
    if (MediaPlayer* player = mediaPlayer(); player != nullptr) player->notifyFirstRender(timeUs);
}

void ThreadedVideoConsumer::notifyFirstPreRender(int64_t timeUs) {
    if (MediaPlayer* player = mediaPlayer(); player != nullptr) player->notifyFirstPreRender(timeUs);
}

void ThreadedVideoConsumer::notifyFirstRenderAfterSurfaceChanged() {
    if (MediaPlayer* player = mediaPlayer(); player != nullptr) player->firstRenderAfterSurfaceChanged();
}

// Ends a wait under way instead of freezing it, and leaves _remainingWaitUs alone so that the
// unspent rest can still be read.
void ThreadedVideoConsumer::pause() {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    {
        std::lock_guard lock(sync->_mutex);
        sync->_paused = true;
    }
    sync->_condition.notify_all();
}

void ThreadedVideoConsumer::resume() {
    std::shared_ptr<AVSync> sync = avSync();
    if (!sync) return;
    std::lock_guard lock(sync->_mutex);
    sync->_paused = false;
}

int64_t ThreadedVideoConsumer::getRemainingWaitTimeForRecentRenderUs() {
    std::shared_ptr<AVSync> sync = avSync();
    return sync ? sync->_remainingWaitUs.load() : 0;
}

}  // namespace velora
