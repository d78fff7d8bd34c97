/*
 * Presents subtitles as a chain of looper tasks: onPlay takes one buffer, waits for its start and
 * shows it, then either posts the next step or leaves the wait for its end to onDelayedClear,
 * which restarts the chain. The subtitle in work stays in _currentBuffer, so a step cut short by a
 * pause or an offset change can run again from the same buffer. Public calls change state or post
 * a task and then raise _wakeCount, which ends a wait in syncToTimeUs. start needs a track, and
 * nothing is read until play sets _playing.
 */
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"

#include <limits>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {

// pause removes waiting play and clear steps by these two ids. Start, reset, track and offset
// tasks are posted with id 0, so a pause does not drop them.
const int32_t DefaultSubtitlePlayer::TASK_QUEUE_EVENT_ID_PLAY = turbo::TaskQueue::generateTaskId();
const int32_t DefaultSubtitlePlayer::TASK_QUEUE_EVENT_ID_CLEAR = turbo::TaskQueue::generateTaskId();

namespace {

// start + offset, held at the int64 limits.
int64_t subtitleDisplayTimeUs(int64_t timeUs, int64_t offsetUs) { return turbo::saturatingAddUs(timeUs, offsetUs); }

// end + offset when the sum does not overflow; `ok` false otherwise.
int64_t subtitleHideTimeUs(int64_t endUs, int64_t offsetUs, bool& ok) {
    int64_t sum = 0;
    // On overflow the builtin still stores the wrapped sum, so the result means something only
    // while `ok` is true.
    ok = !__builtin_add_overflow(endUs, offsetUs, &sum);
    return sum;
}

// Strips spaces, CR and LF from both ends but leaves tabs and inner line breaks. "  hello\r\n" has
// first = 2 and last = 6, so five characters remain: "hello". Text that is all blank gives an
// empty string.
std::string subtitleTrimmedText(const std::string& text) {
    constexpr const char* kBlank = " \r\n";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

}  // namespace

turbo::refcount_ptr<MediaBuffer> DefaultSubtitlePlayer::SubtitleBufferSourceImpl::getSubtitleBufferForTimeSpan(
    int64_t fromUs, int64_t toUs) {
    std::lock_guard lock(_mutex);
    // The cast also yields null for an empty source, so one check covers "nothing shown" and "not
    // a subtitle".
    auto* subtitle = dynamic_cast<SubtitleBuffer*>(_buffer.get());
    if (subtitle == nullptr) return nullptr;
    const int64_t start = subtitleDisplayTimeUs(subtitle->_startTimeUs, _timeOffsetUs);
    // An end of 0 means open and must stay 0. With the offset added, say 2000000, it would turn
    // into a real end at 2 s.
    const int64_t end = subtitle->_endTimeUs == 0 ? 0 : subtitleDisplayTimeUs(subtitle->_endTimeUs, _timeOffsetUs);
    const bool visible = (end == 0 && start < toUs) || (fromUs <= start && start < toUs) ||
                         (fromUs < end && end < toUs) || (start < fromUs && end > toUs);
    return visible ? _buffer : nullptr;
}

// The context is copied into the base, not moved, because the task queue is created from it
// afterwards.
DefaultSubtitlePlayer::DefaultSubtitlePlayer(std::string instanceId, TrackPlayerContext context)
    : SubtitleTrackPlayer(context),
      _instanceId(std::move(instanceId)),
      _taskQueue(context.createTaskQueue("velora_SPlayer", false, false)) {
    VLOGD("constructed");
}

DefaultSubtitlePlayer::~DefaultSubtitlePlayer() {
    VLOGD("destroyed");
    detachConsumerListener();
    // Stopping the track first ends a read that may be blocking the looper, before the queue is
    // detached from it.
    if (auto track = getTrack()) track->stop();
    _taskQueue.detachFromLooper(TURBO_HERE);
}

// Returns 0 when no time source is set, which onPlay takes as "no time yet". The reference is
// copied under the lock and asked outside it, so the source outlives a concurrent setTimeSource
// and that call is not held up.
int64_t DefaultSubtitlePlayer::clockNowUs() const {
    turbo::refcount_ptr<TimeSource> source;
    {
        std::lock_guard lock(_timeSourceMutex);
        source = _timeSource;
    }
    return source ? source->getTimeSourceUs() : 0;
}

std::shared_ptr<DefaultSubtitlePlayer::SubtitleBufferSourceImpl> DefaultSubtitlePlayer::bufferSource() const {
    std::lock_guard lock(_sourceMutex);
    return _bufferSource;
}

void DefaultSubtitlePlayer::wake() {
    std::lock_guard lock(_mutex);
    // Counted under the mutex that the waiter holds while it compares, so a wake cannot slip in
    // between its check and its sleep.
    ++_wakeCount;
    _condition.notify_all();
}

// Used by onPlay when the data runs out. It does not wake anyone, since the only waiter is the
// looper that makes this call.
void DefaultSubtitlePlayer::setPlaying(bool playing) {
    std::lock_guard lock(_mutex);
    _playing = playing;
}

bool DefaultSubtitlePlayer::isPlaying() const {
    std::lock_guard lock(_mutex);
    return _playing;
}

// Starts the queue and the track but does not begin playback: _playing stays as it was, and play
// posts the first step.
bool DefaultSubtitlePlayer::start() {
    auto track = getTrack();
    if (!track) {
        VLOGW("subtitle track is not set");
        return false;
    }
    if (!_taskQueue.start()) {
        VLOGW("failed to start TaskQueue, this:%p", static_cast<void*>(this));
        return false;
    }
    if (!track->start()) {
        VLOGW("failed to start track, this:%p", static_cast<void*>(this));
        return false;
    }
    _taskQueue.postInternal(TURBO_HERE, 0, false, nullptr, &DefaultSubtitlePlayer::onStartTask, this);
    wake();
    return true;
}

void DefaultSubtitlePlayer::onStartTask() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // On a first start nothing is held yet and the task does nothing. Otherwise the subtitle left
    // from before is taken down and reading begins afresh.
    if (!_currentBuffer) return;
    clearSubtitle(-1);
    dropBuffers();
    postPlay(0);
}

void DefaultSubtitlePlayer::stop() {
    VLOGI("%p", static_cast<void*>(this));
    // Pausing first lowers _playing, so a running step ends its wait and postPlay refuses
    // successors while the track and the queue are shut down.
    pause();
    if (auto track = getTrack()) {
        if (track->isSelected()) {
            track->setSelected(false);
            track->onSelectionChanged();
        }
        // Also ends a blocking read on the looper.
        track->stop();
    }
    // The final clear runs as part of the detach, so it cannot be dropped
    // with the queue's pending tasks.
    _taskQueue.detachFromLooperWithFinalizer(TURBO_HERE, &DefaultSubtitlePlayer::onStopFinalizer, this);
}

void DefaultSubtitlePlayer::onStopFinalizer() { clearSubtitle(-1); }

bool DefaultSubtitlePlayer::play() {
    {
        std::lock_guard lock(_mutex);
        if (_playing) return true;
        _playing = true;
        // Does the work of wake() in place, because _mutex is already held here and is not
        // recursive.
        ++_wakeCount;
        _condition.notify_all();
    }
    postPlay(0);
    VLOGD("play subtitle player");
    return true;
}

bool DefaultSubtitlePlayer::pause() {
    {
        std::lock_guard lock(_mutex);
        if (!_playing) return true;
        // The flag falls before the tasks are removed. The other way round, a running step could
        // post its successor after the removal. _currentBuffer is left alone, so play can judge
        // the same subtitle again.
        _playing = false;
    }
    _taskQueue.removePendingTasks(TASK_QUEUE_EVENT_ID_PLAY);
    _taskQueue.removePendingTasks(TASK_QUEUE_EVENT_ID_CLEAR);
    wake();
    VLOGD("paused subtitle player");
    return true;
}

// Only passes the seek on. The old subtitle goes when the track's FLAG_SEEK marker reaches onPlay.
bool DefaultSubtitlePlayer::seekTo(int64_t timeUs, bool precise) {
    auto track = getTrack();
    return track ? track->seekTo(timeUs, precise) : false;
}

void DefaultSubtitlePlayer::resetTimeSourceValues(bool resetAll) {
    MediaTrackPlayer::resetTimeSourceValues(resetAll);
    VLOGD("track_subtitle");
    // Posted before the wake, so the interrupted step, which posts itself again, lands behind the
    // reset. If the wake came first, the looper could enter a new wait with the new count and hold
    // the reset up for as long as a second.
    _taskQueue.postInternal(TURBO_HERE, 0, false, nullptr, &DefaultSubtitlePlayer::onResetTask, this);
    wake();
}

void DefaultSubtitlePlayer::onResetTask() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // Pairs resets with seek markers by counting both. Without a marker the first reset has n = 0
    // and 0 >= 0, so it clears. After one marker _seekDoneCount is 1: the first reset (0 >= 1 is
    // false) is skipped and the second (1 >= 1) clears.
    const int64_t n = _resetCount++;
    // A reset whose seek marker was already consumed leaves the new subtitles alone.
    if (_currentBuffer && n >= _seekDoneCount) {
        clearSubtitle(-1);
        dropBuffers();
        postPlay(0);
    }
}

void DefaultSubtitlePlayer::onTrackSet(const std::shared_ptr<MediaTrack>& oldTrack,
                                       const std::shared_ptr<MediaTrack>& newTrack) {
    (void)oldTrack;
    // The kind defaults to 1, so a missing track or missing metadata counts as not bitmap and
    // releases the buffer source.
    int32_t kind = 1;
    if (newTrack) newTrack->getMetaData().getInt32(MediaMetaData::KEY_SUBTITLE_KIND, kind);
    _taskQueue.postInternal(TURBO_HERE, 0, false, nullptr, &DefaultSubtitlePlayer::onTrackChangeTask, this, kind == 2);
    wake();
}

void DefaultSubtitlePlayer::onTrackChangeTask(bool bitmapTrack) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // Must come before the source is released below. It empties the source's buffer, and a video
    // consumer still holding that source would otherwise go on getting the old bitmap.
    clearSubtitle(-1);
    dropBuffers();
    // Both counts start again, since resets and seek markers of the old track must not be matched
    // with those of the new one.
    _resetCount = 0;
    _seekDoneCount = 0;
    if (!bitmapTrack) {
        // The video consumer keeps its own reference until it gets a new one.
        std::lock_guard lock(_sourceMutex);
        _bufferSource.reset();
    }
}

void DefaultSubtitlePlayer::setTimeSource(turbo::refcount_ptr<TimeSource> timeSource) {
    std::lock_guard lock(_timeSourceMutex);
    _timeSource = std::move(timeSource);
}

void DefaultSubtitlePlayer::setTimeOffsetUs(int64_t offsetUs) {
    // Stored at once for the next step to read. The wake sends a subtitle that is waiting for its
    // start back through onPlay, where its time is worked out with the new offset.
    _timeOffsetUs.store(offsetUs);
    _taskQueue.postInternal(TURBO_HERE, 0, false, nullptr, &DefaultSubtitlePlayer::onOffsetTask, this);
    wake();
}

void DefaultSubtitlePlayer::onOffsetTask() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    if (auto source = bufferSource()) {
        std::lock_guard lock(source->_mutex);
        // Loads the offset when the task runs, so after several quick changes the source ends up
        // with the latest one.
        source->_timeOffsetUs = _timeOffsetUs.load();
    }
}

// Creates the source on first request and then returns the same one for as long as it is kept.
// Until someone asks, renderSubtitle has nowhere to put a bitmap and drops it.
std::shared_ptr<SubtitleBufferSource> DefaultSubtitlePlayer::getSubtitleBufferSource() {
    auto track = getTrack();
    if (!track) return nullptr;
    int32_t kind = 1;
    track->getMetaData().getInt32(MediaMetaData::KEY_SUBTITLE_KIND, kind);
    if (kind != 2) return nullptr;
    std::lock_guard lock(_sourceMutex);
    if (!_bufferSource) _bufferSource = std::make_shared<SubtitleBufferSourceImpl>(_timeOffsetUs.load());
    return _bufferSource;
}

void DefaultSubtitlePlayer::postPlay(int64_t delayUs) {
    {
        std::lock_guard lock(_mutex);
        if (!_playing) return;
    }
    // From other threads at most one play step waits or runs; a detached
    // queue refuses the post with its own warning.
    if (!_taskQueue.isLooperThread() && _taskQueue.hasTask(TASK_QUEUE_EVENT_ID_PLAY)) return;
    _taskQueue.postRepeatedInternal(TURBO_HERE, TASK_QUEUE_EVENT_ID_PLAY, delayUs, 0, &DefaultSubtitlePlayer::onPlay,
                                    this);
}

void DefaultSubtitlePlayer::dropBuffers() {
    _currentBuffer = nullptr;
    _nextBuffer = nullptr;
}

// Looked up on first use and then kept. A failed lookup is not remembered, so an action registered
// later is still found.
std::shared_ptr<r2::IVeloraAction> DefaultSubtitlePlayer::action() {
    if (!_subtitleAction) {
        _subtitleAction = r2::VeloraActionManager::getInstance().getAction(
            _instanceId, d2::VeloraActionTypeDefinitions::NOTIFY_SUBTITLE);
    }
    return _subtitleAction;
}

void DefaultSubtitlePlayer::renderSubtitle(const turbo::refcount_ptr<MediaBuffer>& buffer) {
    auto* subtitle = dynamic_cast<SubtitleBuffer*>(buffer.get());
    if (subtitle == nullptr) return;
    std::shared_ptr<r2::IVeloraAction> notify = action();
    if (!subtitle->isGraphicSubtitle()) {
        if (!notify) return;
        const int64_t offset = _timeOffsetUs.load();
        TextMap map;
        for (const auto& item : subtitle->_items) {
            // Only the first text item is sent, so merged subtitles must already be joined into it
            // by appendSubItems. Without a text item the map has no "text" key.
            if (item && item->_type == SubtitleBufferItem::TYPE_TEXT) {
                map["text"] = subtitleTrimmedText(item->_text);
                break;
            }
        }
        // An unset start is sent as the int64 minimum without the offset. Adding 2000000 to it
        // would not saturate and would give a value that no longer reads as unset.
        map["start_time_us"] = subtitle->_startTimeUs == kUnsetStartUs
                                   ? std::to_string(std::numeric_limits<int64_t>::min())
                                   : std::to_string(subtitleDisplayTimeUs(subtitle->_startTimeUs, offset));
        map["end_time_us"] =
            subtitle->_endTimeUs == 0 ? "0" : std::to_string(subtitleDisplayTimeUs(subtitle->_endTimeUs, offset));
        notify->execute(&map, nullptr);
        return;
    }
    if (auto source = bufferSource()) {
        std::lock_guard lock(source->_mutex);
        source->_buffer = buffer;
    }
}

// Tells the action to show empty text, with timeUs as both start and end, and empties the bitmap
// source. Callers pass the hide time, or -1 when the clear belongs to no subtitle end. The action
// gets this for bitmap tracks too.
void DefaultSubtitlePlayer::clearSubtitle(int64_t timeUs) {
    if (std::shared_ptr<r2::IVeloraAction> notify = action()) {
        TextMap map{{"text", ""}, {"start_time_us", std::to_string(timeUs)}, {"end_time_us", std::to_string(timeUs)}};
        notify->execute(&map, nullptr);
    }
    if (auto source = bufferSource()) {
        std::lock_guard lock(source->_mutex);
        source->_buffer = nullptr;
    }
}

uint64_t DefaultSubtitlePlayer::wakeCount() const {
    std::lock_guard lock(_mutex);
    return _wakeCount;
}

// Waits until the media time reaches targetUs. Progress is read from the time source but the sleep
// is measured on the context's clock, and the two may run differently, so the wait goes in slices
// of at most 50 ms and reads the media time again after each.
DefaultSubtitlePlayer::WaitResult DefaultSubtitlePlayer::syncToTimeUs(int64_t targetUs, uint64_t wakesSeen) {
    const std::shared_ptr<const turbo::Clock>& clock = _context.clock;
    const int64_t startUs = clock->nowUs();
    while (true) {
        // Gives up after about one second even without a wake, so other queued tasks get a turn.
        // The caller posts itself again: a wait of 4 s becomes a handful of tasks.
        if (clock->nowUs() - startUs > 999999) return kWaitInterrupted;
        std::unique_lock lock(_mutex);
        if (!_playing) return kWaitNotPlaying;
        const int64_t diff = std::min(targetUs - clockNowUs(), kWaitSliceUs);
        if (diff < 1) return kWaitReached;
        // Compared with the count from before the wait began: a task posted
        // with its wake in between would otherwise wait behind this one.
        const int64_t dueUs = clock->nowUs() + diff;
        while (_wakeCount == wakesSeen && clock->nowUs() < dueUs) clock->waitUntil(_condition, lock, dueUs);
        if (_wakeCount != wakesSeen) return kWaitInterrupted;
        if (clockNowUs() >= targetUs) return kWaitReached;
    }
}

void DefaultSubtitlePlayer::delayClearSubtitle(int64_t hideAtUs) {
    // Carries the shown buffer's address and the current wake count, so the task can tell later
    // whether its subtitle was replaced and whether a wake came before it ran.
    _taskQueue.postInternal(TURBO_HERE, TASK_QUEUE_EVENT_ID_CLEAR, false, nullptr,
                            &DefaultSubtitlePlayer::onDelayedClear, this, hideAtUs, _currentBuffer.get(), wakeCount());
}

void DefaultSubtitlePlayer::onDelayedClear(int64_t hideAtUs, MediaBuffer* shown, uint64_t wakesAtPost) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    // A reset or seek replaced the subtitle this clear was for.
    if (_currentBuffer.get() != shown) return;
    switch (syncToTimeUs(hideAtUs, wakesAtPost)) {
        case kWaitNotPlaying:
            return;
        case kWaitInterrupted:
            // Posted again at the back of the queue, so the task whose wake caused the
            // interruption runs first.
            delayClearSubtitle(hideAtUs);
            return;
        case kWaitReached:
            clearSubtitle(hideAtUs);
            _currentBuffer = nullptr;
            // The next subtitle is taken up only here, after the clear. One that overlaps the
            // current one therefore waits for its end.
            postPlay(0);
            return;
    }
}

void DefaultSubtitlePlayer::onPlay() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    auto track = getTrack();
    if (!_currentBuffer) {
        // _nextBuffer was read ahead while looking for subtitles to merge, so it comes before
        // anything still in the track.
        if (_nextBuffer) {
            _currentBuffer = std::move(_nextBuffer);
            _nextBuffer = nullptr;
        } else if (track) {
            _currentBuffer = track->readMediaBuffer(true, nullptr);
        }
    }
    if (!_currentBuffer) {
        setPlaying(false);
        return;
    }
    const uint32_t flags = _currentBuffer->getFlags();
    if ((flags & (MediaBuffer::FLAG_NO_BUFFER | MediaBuffer::FLAG_ERROR)) != 0) {
        _currentBuffer = nullptr;
        postPlay(0);
        return;
    }
    if ((flags & MediaBuffer::FLAG_SEEK) != 0) {
        ++_seekDoneCount;
        clearSubtitle(-1);
        dropBuffers();
        // Calls the base version on purpose: the override would post onResetTask and count a reset
        // that the seek marker stands for already.
        MediaTrackPlayer::resetTimeSourceValues(true);
        postPlay(0);
        return;
    }
    if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0) {
        // No clear is sent here, so a last subtitle without an end stays visible until a stop,
        // reset or track change.
        dropBuffers();
        if (_observer != nullptr) _observer->endOfStream(this);
        setPlaying(false);
        return;
    }
    auto* subtitle = dynamic_cast<SubtitleBuffer*>(_currentBuffer.get());
    if (subtitle == nullptr) {
        _currentBuffer = nullptr;
        postPlay(0);
        return;
    }
    int64_t now = clockNowUs();
    if (now <= 0) {
        // No usable time yet. The subtitle stays in _currentBuffer and is tried again in 20 ms.
        postPlay(kClockWaitRetryUs);
        return;
    }
    const int64_t offset = _timeOffsetUs.load();
    if (subtitle->_startTimeUs != kUnsetStartUs) {
        const int64_t showAt = subtitleDisplayTimeUs(subtitle->_startTimeUs, offset);
        if (showAt > now) {
            const WaitResult result = syncToTimeUs(showAt, wakeCount());
            if (result == kWaitInterrupted) {
                postPlay(0);
                return;
            }
            // Paused during the wait: the buffer is kept, and play starts this step again with it.
            if (result == kWaitNotPlaying) return;
        }
    }
    if (!isPlaying()) return;
    bool hideOk = false;
    const int64_t hideAt = subtitleHideTimeUs(subtitle->_endTimeUs, offset, hideOk);
    // An end of 0 or a sum that overflows leaves the subtitle open, and no clear is scheduled for
    // it.
    const bool hasEnd = subtitle->_endTimeUs != 0 && hideOk && hideAt > 0;
    if (hasEnd) {
        now = clockNowUs();
        // Strictly less: a subtitle ending exactly now is still rendered and then cleared at once
        // below.
        if (hideAt < now) {
            // Expired before its turn: never shown.
            clearSubtitle(hideAt);
            _currentBuffer = nullptr;
            postPlay(0);
            return;
        }
    }
    if (!subtitle->isGraphicSubtitle() && track) {
        // Reads without blocking, so showing this subtitle does not depend on when the next one
        // arrives.
        if (!_nextBuffer) _nextBuffer = track->readMediaBuffer(false, nullptr);
        // Folds up to ten following subtitles with the same start and end into this one. The first
        // that does not match, or that is over the limit, stays in _nextBuffer for a later step.
        // If this step runs again after a pause, the merged ones are already gone from
        // _nextBuffer, so nothing is added twice.
        for (int merged = 0; merged < kMaxMergedBuffers && _nextBuffer && _nextBuffer->isDataBuffer(); ++merged) {
            auto* next = dynamic_cast<SubtitleBuffer*>(_nextBuffer.get());
            if (next == nullptr || next->_startTimeUs != subtitle->_startTimeUs ||
                next->_endTimeUs != subtitle->_endTimeUs) {
                break;
            }
            subtitle->appendSubItems(next->_items);
            _nextBuffer = track->readMediaBuffer(false, nullptr);
        }
    }
    renderSubtitle(_currentBuffer);
    // The time is read again because the reads and the action call above may have taken a while.
    now = clockNowUs();
    if (now > 0 && hasEnd) {
        if (hideAt <= now) {
            clearSubtitle(hideAt);
        } else {
            if (!isPlaying()) return;
            delayClearSubtitle(hideAt);
            return;
        }
    }
    // Reached without a pending clear: a subtitle without an end stays on screen while the chain
    // goes on to the next buffer.
    _currentBuffer = nullptr;
    postPlay(0);
}

}  // namespace velora
