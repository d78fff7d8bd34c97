// The buffering decision of a data source: when playback must wait for its
// queues, how far the wait has come, when it may go on, and the buffer
// target that moves between the first buffer, seeks and rebuffering.

#include <algorithm>
#include <memory>

#include "ostreo/r2/src/ffmpeg_data_source.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// 200 ms, so a started timer checks about five times a second.
constexpr int64_t kBufferCheckIntervalUs = 200000;

// Drawn once, on first use, and then the same for every data source in the process.
int32_t bufferCheckTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

}  // namespace

// Only the caller that turns the flag from false to true posts the task, so repeated calls do not
// stack timers. The task holds a bare `this` and must not run after the data source is gone.
void FFmpegDataSource::startTimer() {
    bool expected = false;
    if (!_bufferCheckTimerOn.compare_exchange_strong(expected, true)) return;
    _taskQueue.postRepeatedInternal(TURBO_HERE, bufferCheckTaskTag(), kBufferCheckIntervalUs, kBufferCheckIntervalUs,
                                    [this] { checkBufferingState(); });
}

// Picks the next buffer target from the message. In live catch-up, 1004 raises the live thresholds
// and takes the play threshold, 1012 takes the first one, and other messages change nothing.
// Otherwise 1012 takes the first buffer time, and after that a fixed buffer time, when set,
// overrides the remaining messages.
void FFmpegDataSource::adjustMaxBufferTimeIfNeed(int32_t message, float ratio) {
    const int64_t pre = _currentMaxBufferTimeUs;
    int64_t target = pre;
    if (_liveCatchUpEnabled && _liveControlParam) {
        if (message == 1004) {
            stopLiveSpeedupPlayIfNeeded();
            if (_liveControlParam->canIncreaseLiveBufferThreshold()) _liveControlParam->increaseLiveBufferThreshold();
            target = _liveControlParam->playUs;
        } else if (message == 1012) {
            target = _liveControlParam->firstUs;
        } else {
            return;
        }
    } else if (message == 1012) {
        target = _firstBufferTimeUs;
    } else if (_fixedBufferTimeUs > 0) {
        target = _fixedBufferTimeUs;
    } else if (message == 1024) {
        // The ratio counts once: a second 1024 leaves the target as it is until the 1005 branch
        // clears the mark. With 1000000 and a ratio of 1.5 the target becomes 1500000.
        if (ratio > 0 && !_ratioApplied) {
            target = static_cast<int64_t>(static_cast<float>(pre) * ratio);
            _ratioApplied = true;
        }
    } else if (message == 1011) {
        target = _seekBufferTimeUs;
    } else if (message == 1005) {
        // The first 1005 after the first buffer moves to the configured next value; later ones
        // double the target. From a next value of 1 s it goes 2 s, 4 s and so on, up to the clamp
        // below.
        target = pre != _firstBufferTimeUs ? pre * 2 : _configNextBufUs.load();
        _ratioApplied = false;
    } else {
        return;
    }
    if (target < _minBufferTimeUs) target = _minBufferTimeUs;
    if (target > _maxBufferTimeUs) target = _maxBufferTimeUs;
    _currentMaxBufferTimeUs = target;
    VLOGD("this:%p, preMaxBufferTimeMs:%lld, _currentMaxBufferTimeMs:%lld, fixedBufMs:%lld, firstBufMs:%lld",
          static_cast<void*>(this), static_cast<long long>(pre / 1000), static_cast<long long>(target / 1000),
          static_cast<long long>(_fixedBufferTimeUs / 1000), static_cast<long long>(_firstBufferTimeUs / 1000));
}

// Reached both from a catch-up decision and from a 1004 in live mode. The flag guards against a
// second call, so one speedup is added to the total once and the speed is reset once.
void FFmpegDataSource::stopLiveSpeedupPlayIfNeeded() {
    if (!_isSpeedingUp) return;
    _isSpeedingUp = false;
    int64_t duration = 0;
    if (_speedupStartUs > 0) {
        duration = _clock->nowUs() - _speedupStartUs;
        _totalSpeedupUs += duration;
        _speedupStartUs = 0;
    }
    VLOGI("speedup end, speedup durationMs:%lld", static_cast<long long>(duration / 1000));
    if (_mediaPlayer != nullptr) _mediaPlayer->setPlaybackSpeed(1.0f, true);
}

// Carries out what decideLiveCatchUp chose. True means media was dropped, which makes the queue
// lengths the caller has read stale; a change of speed answers false.
bool FFmpegDataSource::liveCatchUpFrameIfNeeded(const std::shared_ptr<FFmpegMediaTrack>& audio,
                                                const std::shared_ptr<FFmpegMediaTrack>& video, bool force) {
    if (!_liveCatchUpEnabled || !_liveControlParam) return false;
    const LiveControlParam& p = *_liveControlParam;
    const bool playing = !_isBuffering && _mediaPlayer != nullptr && _mediaPlayer->isPlaying();
    const int64_t now = _clock->nowUs();
    // -1 marks a missing track; the decision then goes by the other one.
    const int64_t aDur = audio ? audio->getBufferTimeUs() : -1;
    const int64_t vDur = video ? video->getBufferTimeUs() : -1;
    const bool full = (audio && audio->rawDataQueueIsFull()) || (video && video->rawDataQueueIsFull());
    const auto decision =
        decideLiveCatchUp(p, playing, false, now, _lastCatchUpUs, aDur, vDur, full, force, _isSpeedingUp);
    switch (decision.action) {
        case LiveCatchUpDecision::kDrop: {
            VLOGI(
                "drop start, isPreload:%d, isPlaying:%d, videoBufDurMs:%lld, audioBuffDurMs:%lld, dropThreshMs:%lld, "
                "playThrMs:%lld",
                0, playing ? 1 : 0, static_cast<long long>(vDur / 1000), static_cast<long long>(aDur / 1000),
                static_cast<long long>(p.dropUs / 1000), static_cast<long long>(p.playUs / 1000));
            int64_t removed = 0;
            int64_t cut = 0;
            // Video goes first because its cut decides where audio is cut. When both are cut,
            // `removed` ends up as the audio's duration, not the sum.
            if (video && decision.dropVideo) {
                removed = video->dropBufferUntilMeetMaxDurationUs(p.playUs, force, MediaBufferQueue::AtLeast);
                cut = video->getFirstRawBufferTimeUs();
            }
            if (audio && decision.dropAudio) {
                // Audio is cut to the first video packet left.
                if (cut > 0) {
                    removed = audio->dropBufferToTimeUs(cut, force);
                } else {
                    removed = audio->dropBufferUntilMeetMaxDurationUs(p.playUs, force, MediaBufferQueue::AtLeast);
                    cut = audio->getFirstRawBufferTimeUs();
                }
            }
            // The cuts above work on buffered media; this also makes the tracks drop decoded
            // output that ends before the cut. False asks for no finishing report.
            if (cut > 0) {
                for (const auto& track : {audio, video}) {
                    if (track) track->setDropUntilTimeUs(cut, false);
                }
            }
            // Only a drop during play starts the interval to the next one. A forced drop outside
            // play has its own counter and leaves the interval alone.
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
        case LiveCatchUpDecision::kStartSpeedup:
            _isSpeedingUp = true;
            ++_speedupCount;
            // stopLiveSpeedupPlayIfNeeded measures the speedup from this time.
            _speedupStartUs = now;
            VLOGI("speedup start, speed:%.2f, curBufDurMs:%lld, speedupThreshMs:%lld", p.speedupSpeed,
                  static_cast<long long>((aDur >= 0 ? aDur : vDur) / 1000), static_cast<long long>(p.speedupUs / 1000));
            if (_mediaPlayer != nullptr) _mediaPlayer->setPlaybackSpeed(static_cast<float>(p.speedupSpeed), true);
            return false;
        case LiveCatchUpDecision::kNone:
            break;
    }
    return false;
}

// One round of the check: leave early on end, error or seek, measure the queues against the
// target, let live catch-up act, then start a wait, report on it or end it. A round that ends the
// wait returns right after the 1005.
void FFmpegDataSource::checkBufferingState() {
    if (_interruptBlockingCalls) return;
    const auto streams = getStreams();
    const bool allEnded = !streams.empty() && std::all_of(streams.begin(), streams.end(),
                                                          [](const auto& stream) { return stream->isEndOfStream(); });
    // Queues that run dry at the end of the input are no reason to wait. A wait already running
    // goes on below, where the same condition ends it.
    if (!_isBuffering && (_avStreamError || allEnded)) return;
    const auto audio = getSelectedTrack(FFmpegMediaTrack::kTypeAudio);
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    if ((!audio && !video) || isSeekFlushing()) {
        if (!_isBuffering) {
            VLOGD("BUFFERING_START prepare or seek");
            notifyDataSourceMsg(1004, 0, 0, std::string());
            return;
        }
    }
    // An ended input counts as full, since no more packets will come to fill the queue.
    auto fullOf = [](const std::shared_ptr<FFmpegMediaTrack>& track) {
        if (!track) return false;
        const auto stream = track->getStream();
        return track->rawDataQueueIsFull() || (stream && stream->isEndOfStream());
    };
    const bool audioFull = fullOf(audio);
    const bool videoFull = fullOf(video);
    // Stays true only if each input that feeds a selected track is held up by a full raw queue.
    // Other inputs have no say.
    bool waiting = !streams.empty();
    for (const auto& stream : streams) {
        const bool ours = (audio && audio->getStream() == stream) || (video && video->getStream() == stream);
        if (ours && !stream->isWaitingForRawQueue()) waiting = false;
    }
    if (_isBuffering) {
        if (_avStreamError || allEnded) {
            notifyDataSourceMsg(1005, 0, 0, std::string());
            return;
        }
        // Needs both tracks, as a missing one is never full here. A single full track ends its
        // wait through the 100 percent case below.
        if (audioFull && videoFull) {
            VLOGD("checkBufferingState:audioIsFull %d, videoIsFull %d, _currentMaxBufferTimeUs %lld", 1, 1,
                  static_cast<long long>(_currentMaxBufferTimeUs.load()));
            notifyDataSourceMsg(1005, 1, 0, std::string());
            return;
        }
    }
    if (!audio && !video) return;
    // -1 means the track is missing or full, so it is not what playback waits for.
    const int64_t a = !audio || audioFull ? -1 : audio->getBufferTimeUs();
    const int64_t v = !video || videoFull ? -1 : video->getBufferTimeUs();
    // At least 1, because the target is a divisor below.
    const int64_t target = std::max<int64_t>(_currentMaxBufferTimeUs, 1);
    int64_t percent = 0;
    int64_t startReason = 0;
    int64_t endReason = 0;
    int64_t buffered = 0;
    if (a > 0 && v > 0) {
        // Each share is capped before averaging, so a long queue cannot make up for a short one.
        // With a target of 1 s, 3 s of audio and 200 ms of video give (100 + 20) / 2 = 60;
        // uncapped it would be 160 and end the wait.
        percent = (std::min<int64_t>(100, a * 100 / target) + std::min<int64_t>(100, v * 100 / target)) / 2;
        startReason = 3;
        endReason = 5;
        buffered = std::min(a, v);
    } else if (a == -1 && v == -1) {
        percent = 100;
        endReason = 6;
    } else if (a == -1) {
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
        // One queue is empty while the other is not full, so the percentage stays 0 however much
        // the other holds.
        startReason = a == 0 && v == 0 ? 6 : (a == 0 ? 5 : 4);
    }
    const int64_t level = percent;
    // The low-water mark leaves out the first buffer and seeks, where low queues are expected.
    if (_firstBufferEnded && !_seeking) {
        _currentBufferedUs = level * target / 100;
        _minBufferedUs = std::min(_minBufferedUs, _currentBufferedUs);
    }
    const int64_t now = _clock->nowUs();
    // After a drop the values read above no longer hold, so the round ends here.
    if (_liveCatchUpEnabled && liveCatchUpFrameIfNeeded(audio, video, false)) return;
    // Whole-number division makes less than one percent count as zero: 15 ms against a target of 2
    // s starts a wait.
    if (level <= 0 && !_isBuffering) {
        // Once infinite buffering has been seen, play goes on with this option as long as anything
        // at all is queued.
        if (_performanceOptimizeEnabled && _isInfiniteBuffering && (a > 0 || v > 0 || audioFull || videoFull)) return;
        VLOGD("BUFFERING_START bufferStartReasonGuest:%d, bufferPercent:%d", static_cast<int>(startReason),
              static_cast<int>(level));
        notifyDataSourceMsg(1004, startReason, 0, std::string());
        std::lock_guard guard(_networkMutex);
        _bufferingDownloadBytes = 0;
        _lastRateReportUs = now;
    }
    if (!_isBuffering) return;
    notifyDataSourceMsg(1003, std::min<int64_t>(level, 100), 0, std::string());
    int64_t rateBytes = -1;
    {
        std::lock_guard guard(_networkMutex);
        // The test also keeps the divisor, counted in whole seconds, from being zero. -1 means no
        // report is due, and the report is sent after the lock is released.
        if (now - _lastRateReportUs >= 1000000) {
            rateBytes = _bufferingDownloadBytes / ((now - _lastRateReportUs) / 1000000);
            _bufferingDownloadBytes = 0;
            _lastRateReportUs = now;
        }
    }
    if (rateBytes >= 0) notifyDataSourceMsg(1006, rateBytes, 0, std::string());
    const int64_t elapsed = now - _waitStartTimeUs;
    // Media gained per unit of waiting: 2 s buffered in 500 ms gives 4.0. Without both figures it
    // is taken as 1.0.
    const float rate = buffered > 0 && elapsed > 0 ? static_cast<float>(buffered) / static_cast<float>(elapsed) : 1.0f;
    const bool playerAllows = _mediaPlayer != nullptr && _mediaPlayer->isAllowFastBufferEnd();
    if (_fastBufferEnabled && !_liveCatchUpEnabled && playerAllows && buffered >= _minBufferTimeUs &&
        rate >= _fastBufferRatio) {
        notifyDataSourceMsg(1005, 14, 0, std::string());
        return;
    }
    if (std::min<int64_t>(level, 100) >= 100) {
        notifyDataSourceMsg(1005, endReason, 0, std::string());
        return;
    }
    // From here the wait could last forever: the input is blocked on one track's full queue and so
    // cannot read the packets the other track lacks.
    if (!waiting || !(audioFull || videoFull)) return;
    // With 300 ms in the shorter queue playback can go on, and playing drains the full queue that
    // blocks the input.
    if (buffered >= 300000) {
        notifyDataSourceMsg(1005, 8, 0, std::string());
        return;
    }
    // Counted on entry only, not on each round. Without the performance option the wait is left
    // running.
    if (!_isInfiniteBuffering) {
        _isInfiniteBuffering = true;
        ++_infiniteBufferCount;
        if (_performanceOptimizeEnabled) notifyDataSourceMsg(1005, 13, 0, std::string());
        VLOGI("enter infinite buffering _infiniteBufferCount:%d", _infiniteBufferCount);
    }
}

}  // namespace velora
