// The buffering decision of a data source: when playback must wait for its
// queues, how far the wait has come, when it may go on, and the buffer
// target that moves between the first buffer, seeks and rebuffering.

#include <algorithm>
#include <memory>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// startTimer passes this for both times of the repeated task, so checks run about 200 ms apart.
constexpr int64_t kBufferCheckIntervalUs = 200000;

// The id is generated on the first call and kept in a local static, so later calls return the same
// tag.
int32_t bufferCheckTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

// Posting and removing the delayed start notice must name the same tag, or a short stall could not
// take its notice back.
int32_t bufferStateTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

}  // namespace

void FFmpegDataSource::startTimer() {
    bool expected = false;
    // The exchange lets one caller turn the flag from false to true. A repeated start returns
    // here, so no second timer is posted.
    if (!_bufferCheckTimerOn.compare_exchange_strong(expected, true)) return;
    // The task captures a bare this, so it must not run after the object is gone.
    _taskQueue.postRepeatedInternal(TURBO_HERE, bufferCheckTaskTag(), kBufferCheckIntervalUs, kBufferCheckIntervalUs,
                                    [this] { checkBufferingState(); });
}

// Picks a new target from the message number, clamps it and stores it. A message that matches no
// branch returns with the target untouched, but outside live catch-up a fixed buffer time applies
// to it as well.
void FFmpegDataSource::adjustMaxBufferTimeIfNeed(int32_t message, float ratio) {
    const int64_t pre = _currentMaxBufferTimeUs;
    int64_t target = pre;
    // A target set by a seek or a buffering end also resets the raw-queue limits.
    bool fixed = true;
    // In live catch-up the thresholds of the control parameter replace the configured buffer
    // times, and nothing but 1012, or 1004 after the first buffer, changes the target.
    if (_liveCatchUpEnabled && _liveControlParam) {
        // The start-up buffering keeps the first threshold: a live play
        // raises its thresholds only after a stall.
        if (message == 1004 && _firstBufferEnded) {
            // This runs before the guard below because it locks _liveMutex itself.
            stopLiveSpeedupPlayIfNeeded();
            cancelLiveThresholdTasks();
            std::lock_guard guard(_liveMutex);
            // When the threshold cannot grow any more, the flag records it and the present play
            // threshold still becomes the target.
            if (_liveControlParam->canIncreaseLiveBufferThreshold()) {
                _liveControlParam->increaseLiveBufferThreshold();
                ++_liveIncreaseCount;
            } else {
                _liveHitMax = true;
            }
            target = _liveControlParam->playUs;
        } else if (message == 1012) {
            std::lock_guard guard(_liveMutex);
            target = _liveControlParam->firstUs;
        } else {
            return;
        }
    } else if (message == 1012) {
        target = _firstBufferTimeUs;
    } else if (_fixedBufferTimeUs > 0) {
        // A fixed time takes precedence over the ratio, seek and doubling branches below. It also
        // leaves the local flag true, so the raw-queue limits are not reset.
        target = _fixedBufferTimeUs;
    } else if (message == 1024) {
        // The ratio scales the target once, and a further 1024 changes nothing until a 1005 below
        // clears the flag. With 2000000 us and a ratio of 0.5 the target becomes 1000000 us.
        if (ratio > 0 && !_ratioApplied) {
            target = static_cast<int64_t>(static_cast<float>(pre) * ratio);
            _ratioApplied = true;
        }
    } else if (message == 1011) {
        target = _seekBufferTimeUs;
        fixed = false;
    } else if (message == 1005) {
        // The first step away from the first-buffer target goes to the configured next value, and
        // later ends double it. With a first target of 500000 and a next value of 1000000,
        // successive ends give 1000000, 2000000 and 4000000, as far as the clamp below allows.
        target = pre != _firstBufferTimeUs ? pre * 2 : _configNextBufUs.load();
        _ratioApplied = false;
        fixed = false;
    } else {
        return;
    }
    // The upper limit is applied last, so it wins if the two limits ever cross.
    if (target < _minBufferTimeUs) target = _minBufferTimeUs;
    if (target > _maxBufferTimeUs) target = _maxBufferTimeUs;
    _currentMaxBufferTimeUs = target;
    // Called from seek completion under _streamsMutex: the count, not the list.
    if (!fixed && !_infiniteBufOpt && _streamCount == 1) resetRawQueueMaxBufferTimeUs(_maxBufferTimeUs);
    VLOGD("this:%p, preMaxBufferTimeMs:%lld, _currentMaxBufferTimeMs:%lld, fixedBufMs:%lld, firstBufMs:%lld",
          static_cast<void*>(this), static_cast<long long>(pre / 1000), static_cast<long long>(target / 1000),
          static_cast<long long>(_fixedBufferTimeUs / 1000), static_cast<long long>(_firstBufferTimeUs / 1000));
}

// Safe to call when no speedup is running: the flag is tested and cleared under the lock, so one
// of several callers goes on to restore the speed.
void FFmpegDataSource::stopLiveSpeedupPlayIfNeeded() {
    int64_t duration = 0;
    {
        std::lock_guard guard(_liveMutex);
        if (!_isSpeedingUp) return;
        _isSpeedingUp = false;
        // A start time of 0 means there is no span to add. A speedup from 5000000 to 8000000 us
        // adds 3000000 to the total.
        if (_speedupStartUs > 0) {
            duration = _clock->nowUs() - _speedupStartUs;
            _totalSpeedupUs += duration;
            _speedupStartUs = 0;
        }
    }
    VLOGI("speedup end, speedup durationMs:%lld", static_cast<long long>(duration / 1000));
    // The player is called after the lock is released, so _liveMutex is not held while it changes
    // speed.
    if (_mediaPlayer != nullptr) _mediaPlayer->setPlaybackSpeed(1.0f, true);
}

// Returns true just when queued media was dropped, which tells checkBufferingState that its
// measurements are out of date. Starting or ending a speedup returns false, and the buffering
// check carries on.
bool FFmpegDataSource::liveCatchUpFrameIfNeeded(const std::shared_ptr<FFmpegMediaTrack>& audio,
                                                const std::shared_ptr<FFmpegMediaTrack>& video, bool force) {
    if (!_liveCatchUpEnabled || !_liveControlParam) return false;
    LiveControlParam p;
    bool speedingUp = false;
    {
        std::lock_guard guard(_liveMutex);
        // Copying the parameters under the lock gives the decision, the drop and the logs one
        // consistent set of thresholds, even if another thread raises them meanwhile.
        p = *_liveControlParam;
        speedingUp = _isSpeedingUp;
    }
    const bool playing = !_isBuffering && _mediaPlayer != nullptr && _mediaPlayer->isPlaying();
    const bool preloading = _isPlayerPreloading;
    const int64_t now = _clock->nowUs();
    // A missing track is passed as -1, which keeps it apart from a track whose queue is empty.
    const int64_t aDur = audio ? audio->getBufferTimeUs() : -1;
    const int64_t vDur = video ? video->getBufferTimeUs() : -1;
    const bool full = (audio && audio->rawDataQueueIsFull()) || (video && video->rawDataQueueIsFull());
    const auto decision =
        decideLiveCatchUp(p, playing, preloading, now, _lastCatchUpUs, aDur, vDur, full, force, speedingUp);
    switch (decision.action) {
        case LiveCatchUpDecision::kDrop: {
            if (!preloading) {
                VLOGI(
                    "drop start, isPreload:%d, isPlaying:%d, videoBufDurMs:%lld, audioBuffDurMs:%lld, "
                    "dropThreshMs:%lld, playThrMs:%lld",
                    0, playing ? 1 : 0, static_cast<long long>(vDur / 1000), static_cast<long long>(aDur / 1000),
                    static_cast<long long>(p.dropUs / 1000), static_cast<long long>(p.playUs / 1000));
            }
            int64_t removed = 0;
            int64_t cut = 0;
            if (video && decision.dropVideo) {
                // Video is dropped first because the time of its first remaining packet decides
                // where audio is cut.
                removed = video->dropBufferUntilMeetMaxDurationUs(p.playUs, force, MediaBufferQueue::AtLeast);
                cut = video->getFirstRawBufferTimeUs();
            }
            if (audio && decision.dropAudio) {
                // Audio is cut to the first video packet left.
                if (cut > 0) {
                    // This replaces the video figure instead of adding to it, so a drop of both
                    // tracks counts the skipped span once in _droppedCatchUpUs.
                    removed = audio->dropBufferToTimeUs(cut, force);
                } else {
                    removed = audio->dropBufferUntilMeetMaxDurationUs(p.playUs, force, MediaBufferQueue::AtLeast);
                    cut = audio->getFirstRawBufferTimeUs();
                }
            }
            // Both tracks receive the same limit, including one whose own queue was not cut above.
            if (!preloading && cut > 0) {
                for (const auto& track : {audio, video}) {
                    if (track) track->setDropUntilTimeUs(cut, false);
                }
            }
            // Video that already took in what the drop skipped would play
            // ahead of audio: the start-up buffering realigns it.
            if (preloading && video && cut > 0 && video->getHeldBufferCount() > 0) _catchUpDoneInPreload = true;
            if (!preloading) {
                VLOGI("drop end, audioBufDurMs:%lld, videoBuffDurMs:%lld, dropThreshMs:%lld, playThreshMs:%lld",
                      static_cast<long long>((audio ? audio->getBufferTimeUs() : -1) / 1000),
                      static_cast<long long>((video ? video->getBufferTimeUs() : -1) / 1000),
                      static_cast<long long>(p.dropUs / 1000), static_cast<long long>(p.playUs / 1000));
            }
            // A drop during playback is counted and its time kept, since decideLiveCatchUp takes
            // _lastCatchUpUs as an input. A forced drop while nothing plays goes to a separate
            // counter and leaves that time alone.
            if (playing) {
                ++_catchUpCount;
                _droppedCatchUpUs += removed;
                _lastCatchUpUs = now;
            } else if (force) {
                ++_feelinglessCatchUpCount;
            }
            return true;
        }
        case LiveCatchUpDecision::kStopSpeedup:
            stopLiveSpeedupPlayIfNeeded();
            return false;
        case LiveCatchUpDecision::kStartSpeedup: {
            {
                // The flag and start time are set together under the lock, because
                // stopLiveSpeedupPlayIfNeeded reads both to work out the duration.
                std::lock_guard guard(_liveMutex);
                _isSpeedingUp = true;
                ++_speedupCount;
                _speedupStartUs = now;
            }
            VLOGI("speedup start, speed:%.2f, curBufDurMs:%lld, speedupThreshMs:%lld", p.speedupSpeed,
                  static_cast<long long>((aDur >= 0 ? aDur : vDur) / 1000), static_cast<long long>(p.speedupUs / 1000));
            if (_mediaPlayer != nullptr) _mediaPlayer->setPlaybackSpeed(static_cast<float>(p.speedupSpeed), true);
            return false;
        }
        case LiveCatchUpDecision::kNone:
            break;
    }
    return false;
}

// Decides whether a live source may leave its first buffering yet. True makes checkBufferingState
// return before it can send the end message, so the player stays in buffering for at least one
// more check.
bool FFmpegDataSource::liveTakeOverBufferingIfNeeded(int64_t level) {
    if (!_liveCatchUpEnabled || _firstBufferEnded) return false;
    if (level < 100 || !_isBuffering) return false;
    // While the player preloads, a full level must not end the buffering, so each check stops
    // here.
    if (_isPlayerPreloading) return true;
    if (!_playerPreloadEnabled || !_catchUpDoneInPreload) return false;
    // The preload drop left video ahead of audio, so one forced drop is made before playback
    // starts.
    liveCatchUpFrameIfNeeded(getSelectedTrack(FFmpegMediaTrack::kTypeAudio),
                             getSelectedTrack(FFmpegMediaTrack::kTypeVideo), true);
    // Clearing the flag limits this to one round: the next check finds it false and can end the
    // buffering normally.
    _catchUpDoneInPreload = false;
    return true;
}

// One pass of the buffering decision: measure both queues, turn them into a level from 0 upwards,
// let live catch-up step in, then send the start, progress or end message. The order matters,
// since an end sent before the live step would skip the realignment.
void FFmpegDataSource::checkBufferingState() {
    if (_interruptBlockingCalls) return;
    const auto streams = getStreams();
    // The test for an empty list is needed because all_of is true for no elements, and a source
    // without streams would count as ended.
    const bool allEnded = !streams.empty() && std::all_of(streams.begin(), streams.end(),
                                                          [](const auto& stream) { return stream->isEndOfStream(); });
    // With a lost or finished input the queues can only drain, so a low level must not start a
    // wait that no data would end. If a wait is already running, the code goes on and ends it
    // below.
    if (!_isBuffering && (_avStreamError || allEnded)) return;
    const auto audio = getSelectedTrack(FFmpegMediaTrack::kTypeAudio);
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    // Without tracks, or during a seek flush, there is no level to measure, so buffering starts
    // with reason 0. If it is already on, control falls through so that a lost or ended input can
    // still finish it.
    if ((!audio && !video) || isSeekFlushing()) {
        if (!_isBuffering) {
            VLOGD("BUFFERING_START prepare or seek");
            notifyDataSourceMsg(1004, 0, 0, std::string());
            return;
        }
    }
    // An ended stream counts as full because its queue will not grow. A missing track gives false
    // here and is treated as satisfied later through the value -1.
    auto fullOf = [](const std::shared_ptr<FFmpegMediaTrack>& track) {
        if (!track) return false;
        const auto stream = track->getStream();
        return track->rawDataQueueIsFull() || (stream && stream->isEndOfStream());
    };
    const bool audioFull = fullOf(audio);
    bool videoFull = fullOf(video);
    // Video that took in nothing yet would start playing on a frozen
    // picture, so the buffering waits for it. Video with nothing more to
    // come (its stream ended, a cover image, video a live source ignores)
    // never holds buffers again: waiting for it would never end.
    const auto videoStream = video ? video->getStream() : nullptr;
    const bool videoHoldsNothing = video && !(videoStream && videoStream->isEndOfStream()) &&
                                   !video->isPictureTrack() && !_ignoreVideoForBuffering &&
                                   video->getHeldBufferCount() <= 0;
    // Stays true if the streams behind the selected tracks are all held up by a full raw queue.
    // Streams that feed neither track do not matter.
    bool waiting = !streams.empty();
    for (const auto& stream : streams) {
        const bool ours = (audio && audio->getStream() == stream) || (video && video->getStream() == stream);
        if (ours && !stream->isWaitingForRawQueue()) waiting = false;
    }
    // -1 means that no timed wait applies, which is also the case whenever the source is not
    // buffering.
    int32_t wait = -1;
    if (_isBuffering) {
        if (_avStreamError || allEnded) {
            notifyDataSourceMsg(1005, 0, 0, std::string());
            return;
        }
        wait = checkBufferWaitPercent();
        if (_queueDropMode != 0) {
            for (const auto& track : {audio, video}) {
                if (track && track->rawDataQueueIsFull()) onRawBufferQueueFull(track);
            }
        }
        // Two full queues cannot take more, so the end is sent at once without working out a
        // percent.
        if (audioFull && videoFull && (wait < 0 || wait > 99) && !videoHoldsNothing) {
            VLOGD("checkBufferingState:audioIsFull %d, videoIsFull %d, _currentMaxBufferTimeUs %lld", 1, 1,
                  static_cast<long long>(_currentMaxBufferTimeUs.load()));
            notifyDataSourceMsg(1005, 1, 0, std::string());
            return;
        }
    }
    // A wait within 0..99 holds every end but the one above for a lost stream.
    const bool waitDone = wait < 0 || wait > 99;
    if (!audio && !video) return;
    // -1 marks a track that holds nothing back, because it is missing or full. 0 marks one that is
    // present but has run dry.
    const int64_t a = !audio || audioFull ? -1 : audio->getBufferTimeUs();
    int64_t v = !video || videoFull ? -1 : video->getBufferTimeUs();
    // A cover image sends one packet and then nothing: it never holds
    // buffering open. Neither does video a live source is told to ignore.
    if ((v == 0 && video->isPictureTrack()) || (video && _ignoreVideoForBuffering)) {
        videoFull = true;
        v = -1;
    }
    // The lower bound of 1 keeps the divisions below from dividing by zero.
    const int64_t target = std::max<int64_t>(_currentMaxBufferTimeUs, 1);
    int64_t percent = 0;
    int64_t startReason = 0;
    int64_t endReason = 0;
    int64_t buffered = 0;
    if (a > 0 && v > 0) {
        // Each side is capped before averaging so that a surplus in one cannot hide a shortage in
        // the other. With a target of 1000000, audio 1500000 and video 400000 give (100 + 40) / 2
        // = 70; uncapped they would give 95.
        percent = (std::min<int64_t>(100, a * 100 / target) + std::min<int64_t>(100, v * 100 / target)) / 2;
        startReason = 3;
        endReason = 5;
        buffered = std::min(a, v);
    } else if (a == -1 && v == -1) {
        percent = 100;
        endReason = 6;
    } else if (a == -1) {
        // With one track to wait for, the percent is not capped here: 2500000 us against a target
        // of 1000000 gives 250. The progress message and the end test limit it to 100.
        percent = v * 100 / target;
        startReason = 1;
        endReason = 4;
        buffered = v;
    } else if (v == -1) {
        percent = a * 100 / target;
        startReason = 2;
        endReason = 3;
        buffered = a;
    } else {
        // At least one awaited track is empty, so percent stays 0 whatever the other one holds.
        // Reason 6 stands for both empty, 5 for audio and 4 for video.
        startReason = a == 0 && v == 0 ? 6 : (a == 0 ? 5 : 4);
    }
    // The slower of time and data decides: a wait at 40 with queues at 90 percent gives 40.
    const int64_t level = wait < 0 ? percent : std::min<int64_t>(wait, percent);
    // The low mark leaves out the first buffering and seeks, where an empty queue is expected.
    if (_firstBufferEnded && !_seeking) {
        _currentBufferedUs = level * target / 100;
        _minBufferedUs = std::min(_minBufferedUs, _currentBufferedUs);
    }
    const int64_t now = _clock->nowUs();
    // A drop has changed the queues measured above, and a takeover holds the end back, so in both
    // cases this pass sends nothing further.
    if (_liveCatchUpEnabled &&
        (liveCatchUpFrameIfNeeded(audio, video, false) || liveTakeOverBufferingIfNeeded(level))) {
        return;
    }
    if (level <= 0 && !_isBuffering) {
        // Once infinite buffering was entered with this option on, one queue with data is enough
        // to keep playing. Otherwise the empty one would start the same wait again.
        if (_performanceOptimizeEnabled && _isInfiniteBuffering && (a > 0 || v > 0 || audioFull || videoFull)) return;
        VLOGD("BUFFERING_START bufferStartReasonGuest:%d, bufferPercent:%d", static_cast<int>(startReason),
              static_cast<int>(level));
        notifyDataSourceMsg(1004, startReason, 0, std::string());
        // The counter and its start time are reset together, so the first rate covers this stall
        // and not the playback before it.
        std::lock_guard guard(_networkMutex);
        _bufferingDownloadBytes = 0;
        _lastRateReportUs = now;
    }
    if (!_isBuffering) return;
    notifyDataSourceMsg(1003, std::min<int64_t>(level, 100), 0, std::string());
    int64_t rateBytes = -1;
    {
        std::lock_guard guard(_networkMutex);
        // The rate is reported at most once a second, which also keeps the divisor at 1 or more.
        // Whole seconds are used, so 2400000 us count as 2.
        if (now - _lastRateReportUs >= 1000000) {
            rateBytes = _bufferingDownloadBytes / ((now - _lastRateReportUs) / 1000000);
            _bufferingDownloadBytes = 0;
            _lastRateReportUs = now;
        }
    }
    // Sent outside the block above, so _networkMutex is not held during the notification.
    if (rateBytes >= 0) notifyDataSourceMsg(1006, rateBytes, 0, std::string());
    const int64_t elapsed = now - _waitStartTimeUs;
    // Media gained per unit of waiting time: 600000 us buffered in 400000 us gives 1.5. With
    // nothing buffered or no time passed, 1.0 is used.
    const float rate = buffered > 0 && elapsed > 0 ? static_cast<float>(buffered) / static_cast<float>(elapsed) : 1.0f;
    const bool playerAllows = _mediaPlayer != nullptr && _mediaPlayer->isAllowFastBufferEnd();
    // Ends the wait before the target is reached when media arrives fast enough and the minimum is
    // already queued. Live catch-up is excluded because it manages its own thresholds.
    if (_fastBufferEnabled && waitDone && !_liveCatchUpEnabled && playerAllows && buffered >= _minBufferTimeUs &&
        rate >= _fastBufferRatio && !videoHoldsNothing) {
        notifyDataSourceMsg(1005, 14, 0, std::string());
        return;
    }
    // The level already includes the timed wait, so an unfinished wait keeps this from being
    // reached.
    if (std::min<int64_t>(level, 100) >= 100) {
        if (videoHoldsNothing) return;
        notifyDataSourceMsg(1005, endReason, 0, std::string());
        return;
    }
    // What remains is a standstill: one queue is full and blocks reading while the other still
    // lacks data. In any other state more data can arrive, and the next check looks again.
    if (!waitDone || !waiting || !(audioFull || videoFull)) return;
    // In a standstill, 300 ms of media is accepted as enough to go on, even if the target is
    // higher.
    if (buffered >= 300000) {
        notifyDataSourceMsg(1005, 8, 0, std::string());
        return;
    }
    // The demuxer is held by a full queue: let that queue hold more first.
    if (onBufferTimeUnableIncrease()) return;
    // The flag makes the counter rise once per episode, although the check runs again while the
    // standstill lasts.
    if (!_isInfiniteBuffering) {
        _isInfiniteBuffering = true;
        ++_infiniteBufferCount;
        if (_performanceOptimizeEnabled) notifyDataSourceMsg(1005, 13, 0, std::string());
        VLOGI("enter infinite buffering _infiniteBufferCount:%d", _infiniteBufferCount);
    }
}

// Returns how much of the configured wait has passed, or -1 when none applies; values above 99
// mean it is over. For a wait of 2000 ms begun at 10000, a call at 10500 gives 25. Each result is
// stored for the next call.
int32_t FFmpegDataSource::checkBufferWaitPercent() {
    if (_bufferWaitTimeMs <= 0) return -1;
    int64_t startMs = 0;
    if (_bufferWaitType == BUFFER_TYPE_FIRST) {
        // The first wait counts from the moment the user asked to play, if that is known, so time
        // already spent preparing is included.
        const int64_t begin = _userPlayBeginTimeUs;
        if (begin > 0) {
            startMs = begin / 1000;
            if (_firstWaitStartMs < 0) _firstWaitStartMs = startMs;
        } else {
            startMs = _waitStartTimeUs / 1000;
        }
    } else {
        if (!_bufferControlCmd) {
            VLOGE("control cmd null");
            return -1;
        }
        startMs = _bufferControlCmd->getBufferStartTimeMs(static_cast<BufferType>(_bufferWaitType));
    }
    // Without a valid start time the wait is treated as absent, so it cannot hold playback back.
    if (startMs <= 0) return -1;
    const int64_t nowMs = _clock->nowUs() / 1000;
    int64_t pct = (nowMs - startMs) * 100 / _bufferWaitTimeMs;
    int64_t downloaded = 0;
    {
        std::lock_guard guard(_networkMutex);
        downloaded = _totalDownloadBytes;
    }
    // Time alone does not advance the wait while no data arrives, until the
    // whole wait has passed.
    if (pct <= 99 && downloaded <= _lastWaitDownloadBytes) pct = _lastWaitPercent;
    // The clamp keeps the narrowing below within range even when a very long time has passed.
    pct = std::clamp<int64_t>(pct, INT32_MIN, INT32_MAX);
    // These two values freeze the progress: at 25 percent without new bytes the next call returns
    // 25 again. Once bytes arrive, it jumps to what the clock says.
    _lastWaitDownloadBytes = downloaded;
    _lastWaitPercent = static_cast<int32_t>(pct);
    return _lastWaitPercent;
}

// Sets the wait time and type that checkBufferWaitPercent reads. A live source returns at once and
// keeps what it has.
void FFmpegDataSource::determineCurrentBufferWaitTimeMs() {
    if (_isLive) return;
    if (!_firstBufferEnded) {
        _bufferWaitTimeMs = _configStartPlayWaitTimeMs;
        if (_bufferWaitTimeMs > 0) _bufferWaitType = BUFFER_TYPE_FIRST;
        return;
    }
    const int32_t type = _seeking ? BUFFER_TYPE_SEEK : BUFFER_TYPE_REBUFFER;
    // The position after the seek lies in a cached range, so no command is fetched and the wait
    // fields keep their values.
    if (_seeking && getPlayableTimeUsByCacheMap() > 0) {
        VLOGD("seek cached");
        return;
    }
    // The command is kept in a member because checkBufferWaitPercent later asks it for the start
    // time. Without one, the earlier wait time stays in force.
    _bufferControlCmd = _mediaPlayer != nullptr ? _mediaPlayer->getCurrentBufferControlCmd() : nullptr;
    if (_bufferControlCmd) {
        _bufferWaitTimeMs = _bufferControlCmd->getBufferWaitTimeMs(static_cast<BufferType>(type));
        VLOGD("bufferType:%d, currentMaxBufferTimeUs:%lld", type, static_cast<long long>(_bufferWaitTimeMs));
    }
    if (_bufferWaitTimeMs > 0) _bufferWaitType = type;
}

// A stream counts as opened once it has a format context. An empty list gives true.
bool FFmpegDataSource::allStreamsOpened() {
    const auto streams = getStreams();
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& stream) { return stream->getFormatCtx() != nullptr; });
}

// Delays the start notice so that short stalls stay hidden from the player. Without a configured
// delay, or before the streams are open, the notice goes straight to sendBufferStateUpdateMsg.
void FFmpegDataSource::sendBufferStateUpdateMsgIfNeeded(bool start, int64_t reason) {
    if (_bufferStateMsgWaitMs != 0 && allStreamsOpened()) {
        if (start) {
            if (_bufferStateMsgPending) return;
            _bufferStateMsgPending = true;
            // The wait is converted to microseconds, so 500 ms is posted as 500000. The reason is
            // captured by value and outlives this call.
            _taskQueue.postRepeatedInternal(TURBO_HERE, bufferStateTaskTag(),
                                            static_cast<int64_t>(_bufferStateMsgWaitMs) * 1000, 0,
                                            [this, reason] { sendBufferStateUpdateMsg(true, reason); });
            return;
        }
        if (_bufferStateMsgPending) {
            // A stall shorter than the wait reaches the player as nothing.
            _bufferStateMsgPending = false;
            if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(bufferStateTaskTag());
            return;
        }
        // No start is pending, so an earlier one may have reached the player, and the end must be
        // passed on.
        if (_mediaPlayer != nullptr) _mediaPlayer->bufferingStateUpdate(false, reason);
        _bufferStateMsgPending = false;
        return;
    }
    sendBufferStateUpdateMsg(start, reason);
}

void FFmpegDataSource::sendBufferStateUpdateMsg(bool start, int64_t reason) {
    // With a delay configured, a start that arrives before the streams are open is discarded. An
    // end still goes through.
    if (_bufferStateMsgWaitMs != 0 && !_bufferStateMsgPending && start && !allStreamsOpened()) return;
    if (_mediaPlayer != nullptr) _mediaPlayer->bufferingStateUpdate(start, reason);
    // Cleared on delivery, so the matching end is sent to the player and not cancelled as a short
    // stall.
    _bufferStateMsgPending = false;
}

// Doubles the raw-queue limit of the valid tracks up to the common maximum and tells whether any
// limit grew. From 4 s with a maximum of 10 s, successive calls give 8 s and 10 s, then false, and
// the caller turns to infinite buffering.
bool FFmpegDataSource::onBufferTimeUnableIncrease() {
    bool raised = false;
    std::lock_guard guard(_trackLock);
    for (const auto& track : _tracks) {
        if (!track || !track->isValid()) continue;
        const int64_t cur = track->getRawQueueMaxBufferTimeUs();
        const int64_t next = std::min(_rawQueueMaxBufferTimeUs, 2 * cur);
        if (next > cur) {
            track->updateRawQueueMaxBufferTimeUs(next);
            raised = true;
        }
    }
    return raised;
}

// Sets the limit whether it grows or shrinks, which can undo the doubling above. It locks
// _trackLock itself.
void FFmpegDataSource::resetRawQueueMaxBufferTimeUs(int64_t us) {
    std::lock_guard guard(_trackLock);
    for (const auto& track : _tracks) {
        if (track && track->isValid()) track->updateRawQueueMaxBufferTimeUs(us);
    }
}

// With both tracks the shorter queue counts, since playback stalls on it first. -1 means that
// neither track has a known duration.
int64_t FFmpegDataSource::getBufferDurationUs() {
    const auto audio = getSelectedTrack(FFmpegMediaTrack::kTypeAudio);
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    const int64_t a = audio ? audio->getBufferTimeUs() : -1;
    const int64_t v = video ? video->getBufferTimeUs() : -1;
    if (a >= 0 && v >= 0) return std::min(a, v);
    return a >= 0 ? a : (v >= 0 ? v : -1);
}

// A missing track gives 0 here, where getBufferDurationUs gives -1.
int64_t FFmpegDataSource::getTrackBufferDurationUs(int32_t type) {
    const auto track = getSelectedTrack(type);
    return track ? track->getBufferTimeUs() : 0;
}

// -1 means not buffering, so it cannot be confused with a wait that has just begun.
int64_t FFmpegDataSource::getCurrentBufferingTimeMs() {
    if (!_isBuffering) return -1;
    return _clock->nowUs() / 1000 - _waitStartTimeUs / 1000;
}

}  // namespace velora
