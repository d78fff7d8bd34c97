// The live thresholds over time, and the player preload. While a live play
// runs without trouble its thresholds come back down: after a stall towards
// their first values (recovery), on a first play that never ran low below
// them (decrease). Both chains run on the data source's queue, one step per
// decrease interval, and end at a buffering start, a pause or when nothing
// is left to change. A player preload lasts from init to the player's start;
// an input that read its preload size before the player is prepared
// preloads twice as much.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

int32_t liveRecoverTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

int32_t liveDecreaseTaskTag() {
    static const int32_t tag = turbo::TaskQueue::generateTaskId();
    return tag;
}

}  // namespace

void FFmpegDataSource::notifyRealPlayState(bool playing, bool firstPlay) {
    if (_liveCatchUpEnabled && _liveControlParam) {
        if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(liveRecoverTaskTag());
        if (!playing) stopLiveSpeedupPlayIfNeeded();
        if (playing) {
            bool recover = false;
            bool decrease = false;
            int64_t intervalUs = 0;
            {
                std::lock_guard guard(_liveMutex);
                recover = _liveControlParam->canRecoverLiveBufferThreshold();
                decrease = !recover && firstPlay && _liveControlParam->decOptEnabled &&
                           _liveControlParam->canDecreaseLiveBufferThreshold();
                intervalUs = _liveControlParam->decIntervalUs;
            }
            if (recover || decrease) postLiveThresholdTask(recover, intervalUs);
        }
    }
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid()) track->notifyRealPlayState(playing);
    }
}

void FFmpegDataSource::postLiveThresholdTask(bool recover, int64_t delayUs) {
    if (_taskQueue.isDetached()) return;
    // The task keeps the data source alive until it ran or was dropped.
    std::shared_ptr<FFmpegDataSource> self = shared_from_this();
    if (recover) {
        _taskQueue.postRepeatedInternal(TURBO_HERE, liveRecoverTaskTag(), delayUs, 0,
                                        [self] { self->recoverLiveBufferThreshold(); });
    } else {
        _taskQueue.postRepeatedInternal(TURBO_HERE, liveDecreaseTaskTag(), delayUs, 0,
                                        [self] { self->decreaseLiveBufferThreshold(); });
    }
}

void FFmpegDataSource::cancelLiveThresholdTasks() {
    if (_taskQueue.isDetached()) return;
    _taskQueue.removePendingTasks(liveRecoverTaskTag());
    _taskQueue.removePendingTasks(liveDecreaseTaskTag());
}

bool FFmpegDataSource::isLiveRecoverPending() const { return _taskQueue.hasPendingTask(liveRecoverTaskTag()); }

bool FFmpegDataSource::isLiveDecreasePending() const { return _taskQueue.hasPendingTask(liveDecreaseTaskTag()); }

void FFmpegDataSource::recoverLiveBufferThreshold() {
    if (!_liveCatchUpEnabled || !_liveControlParam) return;
    const bool playing = _mediaPlayer != nullptr && _mediaPlayer->isPlaying();
    if (_isBuffering || !playing) return;
    int64_t intervalUs = 0;
    {
        std::lock_guard guard(_liveMutex);
        LiveControlParam& p = *_liveControlParam;
        if (!p.canRecoverLiveBufferThreshold()) return;
        if (_currentBufferedUs > p.recoverThresholdUs) {
            p.recoverLiveBufferThreshold();
            ++_liveRecoverCount;
        }
        intervalUs = p.decIntervalUs;
    }
    postLiveThresholdTask(true, intervalUs);
}

void FFmpegDataSource::decreaseLiveBufferThreshold() {
    if (!_liveCatchUpEnabled || !_liveControlParam) return;
    int64_t stalls = 0;
    {
        std::lock_guard guard(_statsMutex);
        stalls = _stallCount;
    }
    const bool playing = _mediaPlayer != nullptr && _mediaPlayer->isPlaying();
    int64_t intervalUs = 0;
    {
        std::lock_guard guard(_liveMutex);
        LiveControlParam& p = *_liveControlParam;
        if (!p.canDecreaseLiveBufferThreshold()) {
            _liveHitMin = true;
            return;
        }
        // A play that stalled, or ran its buffer low, keeps its thresholds.
        if (stalls > 0 || _minBufferedUs <= p.decThresholdUs) return;
        if (!_isBuffering && playing) {
            p.decreaseLiveBufferThreshold();
            ++_liveDecreaseCount;
        }
        intervalUs = p.decIntervalUs;
    }
    postLiveThresholdTask(false, intervalUs);
}

std::optional<LiveControlParam> FFmpegDataSource::liveControlParamSnapshot() {
    std::lock_guard guard(_liveMutex);
    if (!_liveControlParam) return std::nullopt;
    return *_liveControlParam;
}

FFmpegDataSource::LiveThresholdCounts FFmpegDataSource::getLiveThresholdCounts() {
    std::lock_guard guard(_liveMutex);
    return {_liveIncreaseCount, _liveDecreaseCount, _liveRecoverCount, _liveHitMax, _liveHitMin};
}

}  // namespace velora

namespace velora {

void FFmpegDataSource::increasePreloadSizeIfNeeded() {
    if (_prepared) return;
    for (const auto& stream : getStreams()) {
        const int64_t size = stream->getConfigPreloadSize();
        if (size > 0 && stream->getTotalReadBytes() >= size) stream->setPreloadSize(size * 2);
    }
}

void FFmpegDataSource::notifyPlayerPreloadCompletedIfNeeded() {
    if (!_prepared) return;
    for (const auto& stream : getStreams()) {
        if (stream->getConfigPreloadSize() > 0) {
            stream->onPlayMessage(r2::kMediaPlayMessagePreloadCompleted, 0, 0, std::string());
        }
    }
}

void FFmpegDataSource::stopPlayerPreload() {
    if (_isPlayerPreloading.exchange(false)) {
        VLOGI("this:%p", static_cast<void*>(this));
        _preloadDurationUs = _clock->nowUs() - _preloadStartUs;
    }
    for (const auto& stream : getStreams()) stream->setPreloadSize(0);
}

void FFmpegDataSource::notifyPlayerStart() {
    _playerStarted = true;
    stopPlayerPreload();
    for (const auto& stream : getStreams()) {
        stream->onPlayMessage(r2::kMediaPlayMessagePlayerStart, 0, 0, std::string());
    }
}

}  // namespace velora
