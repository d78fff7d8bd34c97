// Seeking a data source: every input follows the input of the seeking
// track, completions are numbered so an outdated one changes nothing, the
// tracks get a seek marker once every input landed, and reading resumes when
// every selected track has flushed.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace velora {

// Runs when a seek is requested and again when it has landed. The second run discards flushes
// reported in between, which would otherwise count towards the new marker in setTrackFlushed.
void FFmpegDataSource::resetTrackCounts() {
    _flushedTrackCount = 0;
    _droppingFinishedCount = 0;
    VLOGD("_flushedTrackCount:%d", 0);
}

// Selection is not checked, so data waiting in unselected tracks goes as well; null and invalid
// tracks are passed over.
void FFmpegDataSource::clearAllDataBuffersInAllTracks() {
    for (const auto& track : tracksSnapshot()) {
        if (track && track->isValid()) track->clearAllDataBuffers(false, false);
    }
}

// Starts a seek and returns; the outcome arrives later through onStreamSeekCompleted. The return
// value is true on every path, so it does not tell whether an input was really asked to seek.
bool FFmpegDataSource::seekTrackTo(size_t trackIndex, int64_t seekTimeUs, bool wait, bool forcePreciseSeek) {
    VLOGD("trackIndex:%d, seekTimeUs:%lld, wait:%d, isForcePreciseSeek:%d", static_cast<int>(trackIndex),
          static_cast<long long>(seekTimeUs), wait ? 1 : 0, forcePreciseSeek ? 1 : 0);
    _seeking = true;
    _forcePreciseSeek = forcePreciseSeek;
    // Raising the number first makes earlier seeks outdated at once: going from 4 to 5, a
    // completion that still carries 4 is turned away in onStreamSeekCompletedInternal.
    const int32_t seekNo = ++_seekNo;
    resetTrackCounts();
    clearAllDataBuffersInAllTracks();
    // Has to come before the post below, or it would remove the message that ends the buffering.
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(false);
    onCheckDLBufferLimitResume(0, true);
    if (_isBuffering) {
        // The queued task holds a weak pointer so it does not keep the source alive, and tests
        // _isBuffering again because the buffering may have ended before the task runs.
        std::weak_ptr<FFmpegDataSource> weak = weak_from_this();
        _taskQueue.post(TURBO_HERE, [weak] {
            auto self = weak.lock();
            // A seek ends the buffering it interrupted.
            if (self && self->_isBuffering) self->notifyDataSourceMsg(1005, 15, 0, std::string());
        });
    }
    const auto track = getTrack(trackIndex);
    if (!track) return true;
    const auto seekStream = track->getStream();
    const auto streams = getStreams();
    int64_t target = seekTimeUs;
    // With separate inputs the sound can outlast the picture: a seek to 9.9 s with a video of 9.5
    // s goes to 9.5 s. A duration of 0 or less is taken as unknown and leaves the target alone.
    if (_mediaPlayer != nullptr && streams.size() != 1) {
        const int64_t videoDurationUs = _mediaPlayer->getVideoDurationUs();
        if (videoDurationUs > 0 && videoDurationUs < target) target = videoDurationUs;
    }
    // The inputs of the other tracks are told false explicitly, which takes the main role from the
    // input that led an earlier seek.
    if (streams.size() >= 2) {
        for (const auto& each : tracksSnapshot()) {
            if (each && each->isValid() && each->getStream())
                each->getStream()->setMainSeekStream(each->getStream() == seekStream);
        }
    }
    if (!seekStream || track->getAVStream() == nullptr) return true;
    // End-of-stream state and packet times belong to the old position, so they are cleared before
    // the request goes out.
    seekStream->setEndOfStream(false);
    seekStream->resetPacketTimes();
    seekStream->seekAsync(seekNo, track->getAVStream()->index, target);
    return true;
}

// Sends the other inputs after the main one. Asked for 10 s, the main input may land at 8.4 s;
// followers then go to 8.4 s too, so that all start together. With precise seek they get the
// requested 10 s. The precise check and the track snapshot are taken before _streamsMutex is
// locked.
void FFmpegDataSource::onMainStreamRealSeekTimeFetched(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t seekNo,
                                                       int64_t seekTimeUs, int64_t realSeekTimeUs) {
    if (_interruptBlockingCalls || seekNo < _seekNo) return;
    const bool precise = isPreciseSeekEnabled();
    const auto tracks = tracksSnapshot();
    std::lock_guard guard(_streamsMutex);
    if (_streams.size() < 2) return;
    const int64_t followerTarget = precise ? seekTimeUs : realSeekTimeUs;
    for (const auto& follower : _streams) {
        // A follower already asked for the current seek is skipped, so a repeated report does not
        // make it seek twice.
        if (follower == stream || follower->getSeekRequestNo() >= _seekNo) continue;
        // The follower seeks on its most telling track: selected before
        // not, video before audio before the rest.
        int best = -1;
        // Stream 0 is the fallback when no track of this follower qualifies.
        int index = 0;
        for (const auto& track : tracks) {
            if (!track || !track->isValid() || track->getStream() != follower || track->getAVStream() == nullptr) {
                continue;
            }
            const int32_t type = track->getTrackType();
            // The lowest selected score (100) is above the highest unselected one (50), so a
            // selected audio track at 125 beats an unselected video track at 50. On equal scores
            // the first track found stays.
            const int score = track->isSelected() ? (type == FFmpegMediaTrack::kTypeVideo   ? 150
                                                     : type == FFmpegMediaTrack::kTypeAudio ? 125
                                                                                            : 100)
                                                  : (type == FFmpegMediaTrack::kTypeVideo   ? 50
                                                     : type == FFmpegMediaTrack::kTypeAudio ? 25
                                                                                            : 5);
            if (score > best) {
                best = score;
                index = track->getAVStream()->index;
            }
        }
        follower->setEndOfStream(false);
        follower->resetPacketTimes();
        follower->seekAsync(_seekNo, index, followerTarget);
    }
}

void FFmpegDataSource::onStreamSeekCompleted(const std::shared_ptr<FFmpegMediaStream>& stream, int32_t seekNo,
                                             int64_t seekTimeUs) {
    std::lock_guard guard(_streamsMutex);
    onStreamSeekCompletedInternal(stream, seekNo, seekTimeUs);
}

// Expects _streamsMutex to be held, since it walks _streams. It is reached for the inputs one by
// one, and the work below runs for the report that finds all of them done.
void FFmpegDataSource::onStreamSeekCompletedInternal(const std::shared_ptr<FFmpegMediaStream>& /*stream*/,
                                                     int32_t seekNo, int64_t seekTimeUs) {
    VLOGD("this:%p seekNo:%d curr seekNo:%d", static_cast<void*>(this), seekNo, _seekNo.load());
    if (_interruptBlockingCalls) {
        VLOGD("%p, _interruptBlockingCalls %d", static_cast<void*>(this), 1);
        return;
    }
    if (seekNo < _seekNo) {
        VLOGI("%p current seek is outdated, curr seekNo:%d, new seekNo:%d", static_cast<void*>(this), seekNo,
              _seekNo.load());
        return;
    }
    // Example for seek 5 with two inputs: while one is at 5 and the other still at 4, this
    // returns; the report that brings the second to 5 goes on.
    for (const auto& each : _streams) {
        if (each->getSeekDoneNo() < _seekNo) return;
    }
    // Lets one seek number complete once; a further report with the same number would clear the
    // buffers and queue a second marker.
    if (_lastCompletedSeekNo >= 0 && _lastCompletedSeekNo >= seekNo) return;
    _lastCompletedSeekNo = seekNo;
    _lastVideoKeyPacketTimeUs = -1;
    // Anything queued since seekTrackTo cleared the buffers may still be from the old position. It
    // must also happen before the seek marker is queued, or the marker would be lost.
    clearAllDataBuffersInAllTracks();
    _lastSeekTime = seekTimeUs;
    const auto tracks = tracksSnapshot();
    for (const auto& track : tracks) {
        if (track && track->isValid() && track->isSelected() && track->getTrackType() == FFmpegMediaTrack::kTypeVideo) {
            track->setLastGetTime(seekTimeUs);
            track->setLastGetSeekTime(seekTimeUs);
        }
    }
    adjustMaxBufferTimeIfNeed(1011, -1.0f);
    _firstVideoKeyPacketReceived = false;
    resetTrackCounts();
    int32_t toFlush = 0;
    int32_t avTracks = 0;
    for (const auto& track : tracks) {
        if (!track || !track->isValid() || !track->isSelected()) continue;
        ++toFlush;
        const int32_t type = track->getTrackType();
        if (type == FFmpegMediaTrack::kTypeAudio || type == FFmpegMediaTrack::kTypeVideo) ++avTracks;
    }
    // Set before the marker goes out, because setTrackFlushed compares against it. Selected video,
    // audio and subtitle tracks give 3 to flush and 2 audio/video tracks.
    _trackCountToFlush = toFlush;
    _avTrackCount = avTracks;
    if (!_taskQueue.isDetached()) _taskQueue.removeAllPendingTasks(false);
    queueBufferToAllSelectedTracks(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_SEEK, _lastSeekTime));
    for (const auto& each : _streams) each->setFirstReadAfterSeek(true);
    _avStreamError = false;
}

// The disable option wins over everything, even a forced precise seek. Otherwise either an
// instance option equal to 1 or the force flag of the latest seekTrackTo is needed.
bool FFmpegDataSource::isPreciseSeekEnabled() {
    if (!_settings) return false;
    if (_settings->get("vl_disable_precise_seek") == "1") {
        VLOGD("disable by cd.");
        return false;
    }
    std::string value = _settings->get("rw.instance.precise_seek");
    // The second name is read just when the first is empty, so a "0" under the first is not
    // overridden by a "1" here.
    if (value.empty()) value = _settings->get("rw.instance.enable_precise_seek");
    if ((value.empty() || std::atoi(value.c_str()) != 1) && !_forcePreciseSeek) {
        VLOGD("no support instance.");
        return false;
    }
    // Without a selected, seekable video track, as in audio-only play, the seek is not precise.
    const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
    return video && video->isSeekable();
}

void FFmpegDataSource::startPreciseSeekIfNeeded() {
    const bool precise = isPreciseSeekEnabled();
    // For a precise seek to 10 s that landed at 8.4 s, the limit is 10 s. Otherwise -1 is written,
    // which also replaces a limit left by an earlier precise seek.
    const int64_t dropUntil = precise ? _lastSeekTime.load() : -1;
    for (const auto& track : tracksSnapshot()) {
        if (!track || !track->isValid() || !track->isSelected()) continue;
        const int32_t type = track->getTrackType();
        if (type == FFmpegMediaTrack::kTypeAudio || type == FFmpegMediaTrack::kTypeVideo) {
            track->setDropUntilTimeUs(dropUntil, true);
        }
    }
}

// With two tracks to flush, the first call just reports seekCompleted for its codec type; the
// second also announces seekFinished and restarts reading, before its own seekCompleted.
void FFmpegDataSource::setTrackFlushed(size_t trackIndex, int codecType) {
    const int32_t flushed = ++_flushedTrackCount;
    VLOGD("trackIndex:%zd, flushedTrackCount:%d, _trackCountToFlush:%d", trackIndex, flushed,
          _trackCountToFlush.load());
    if (flushed >= _trackCountToFlush) {
        if (_mediaPlayer != nullptr) _mediaPlayer->seekFinished();
        readPacketFromAllStreamAsync();
    }
    if (_mediaPlayer != nullptr) _mediaPlayer->seekCompleted(codecType);
}

void FFmpegDataSource::setTrackStopped(size_t trackIndex) {
    const auto track = getTrack(trackIndex);
    if (!track) return;
    // Deselecting comes before clearing, so a later seek no longer waits for this track's flush.
    // The change is announced just when the track was selected until now.
    if (track->isSelected()) {
        track->setSelected(false);
        track->onSelectionChanged();
    }
    track->clearAllDataBuffers(true, false);
}

}  // namespace velora
