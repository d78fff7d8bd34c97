// The player core's seeking, the reports of its track players (end, error,
// first play, size, downgrade) and the relays that carry data-source and
// renderer events to the observer on the main queue.

#include <cinttypes>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/r2/src/track/decoding_track.h"
#include "ostreo/turbo/log.h"

namespace r2 {

using velora::VeloraStat;

namespace {

// Limits the detail entries per kind of seek record. The seek counters themselves go on counting
// beyond it.
constexpr int kMaxSeekDetails = 50;

// FFmpeg's media types as the pipeline reports completed seeks.
constexpr int32_t kCodecTypeVideo = 0;
constexpr int32_t kCodecTypeAudio = 1;
// FFmpeg gives 2 to data streams, hence the gap after audio.
constexpr int32_t kCodecTypeSubtitle = 3;

}  // namespace

// ---- posting ----

bool MediaPlayer::postMain(std::function<void()> fn) {
    // A refused post (stopped player) is logged by the queue and dropped.
    return _mainQueue.post(TURBO_HERE, std::move(fn));
}

// The observer is looked up when the task runs, not when it is posted, so one removed in between
// is not called. With underLock, _observerMutex is held through the whole callback, and a thread
// that wants that mutex waits until the callback has returned.
void MediaPlayer::postToObserver(bool underLock, std::function<void(velora::MediaPlayerObserver&)> fn) {
    postMain([this, underLock, fn = std::move(fn)] {
        if (underLock) {
            std::lock_guard lock(_observerMutex);
            if (velora::MediaPlayerObserver* o = observer()) fn(*o);
            return;
        }
        if (velora::MediaPlayerObserver* o = observer()) fn(*o);
    });
}

// ---- seeking ----

bool MediaPlayer::seekTo(int64_t timeUs, bool isInner, bool precise) {
    VLOGD("this:%p, seekTimeUs:%" PRId64 ", _seekPosition:%" PRId64 ", _currentPosition:%" PRId64
          ", _seekStartTimeUs:%" PRId64 ", isInner:%d, precise:%d",
          static_cast<void*>(this), timeUs, int64_t{-1}, _currentPosition.load(), getSeekStartTimeUs(), isInner ? 1 : 0,
          precise ? 1 : 0);
    const int64_t durationUs = getDurationUs();
    // Without a known duration there is nothing to seek in. The call reports success and leaves
    // all the seek state and counters as they were.
    if (durationUs <= 0) {
        VLOGW("duration = %" PRId64 " <= 0s, seekTo return true", durationUs);
        return true;
    }
    _lastVideoPositionUs = -1;
    _playStatStatus = kPlayStatusSeeking;
    _seekInner = isInner;
    bool detail = false;
    {
        std::lock_guard timing(_timingMutex);
        // Inner seeks, such as those of a loop or an automatic replay, are counted apart and leave
        // no detail entry, so they do not distort the figures for requested seeks.
        if (isInner) {
            ++_seekCounters.innerStartCount;
        } else {
            // The count is raised before the comparison, so the 50th seek still gets an entry and
            // the 51st does not.
            detail = ++_seekCounters.startCount <= kMaxSeekDetails;
        }
    }
    // The flag is carried out of the block so that the position is read without holding
    // _timingMutex. A seek from 12.3 s to 95 s is noted as "12:95". The entry has to be made
    // before _currentPosition is overwritten with the target below.
    if (detail) {
        _stat->appendStat(VeloraStat::STAT_KEY_SEEK_DETAIL,
                          std::to_string(getPositionUs(false) / 1000000) + ":" + std::to_string(timeUs / 1000000));
    }
    {  // dropped by the record unless event tracking is on
        _stat->setEventTrackStat(
            VeloraStat::EVENT_STAT_KEY_SEEK_START,
            {{std::string(VeloraStat::EVENT_STAT_FIELD_KEY_SEEK_TYPE), isInner ? "0" : "1"},
             {std::string(VeloraStat::EVENT_STAT_FIELD_KEY_SEEK_POS_MS), std::to_string(timeUs / 1000)}});
    }
    // Both fields hold the target while the seek runs. _onSeekCompleted() sets the first back to
    // -1 and onSeekOver() the second.
    _currentPosition = timeUs;
    _seekTargetUs = timeUs;
    {
        std::lock_guard timing(_timingMutex);
        // A request during a timed seek keeps the first start.
        if (_seekStartTimeUs < 1) _seekStartTimeUs = nowUs();
        if (_dataSource->isBuffering()) ++_seekCounters.inBufferingCount;
    }

    // The first check spares a stopped player the wait for _controlMutex. The second catches a
    // stop that happened during that wait.
    if (_isStoped.load()) return false;
    std::lock_guard control(_controlMutex);
    if (_isStoped.load()) return false;
    // Must come before a track player is told to seek. The completion handler sets these bits
    // under the same mutex, so clearing them later could wipe out a completion of this very seek.
    clearStateBits(kStateSeekDoneBits);

    auto video = videoPlayer();
    auto audio = audioPlayer();
    auto subtitle = getSubtitlePlayer();
    bool videoSeekable = false;
    if (video) {
        auto decoding = std::dynamic_pointer_cast<velora::FFmpegDecodingTrack>(video->getTrack());
        // A picture track counts as not seekable, so the seek is then handed to the audio player.
        videoSeekable = !(decoding && decoding->isPictureTrack()) && video->isSeekable();
    }
    const bool audioSeekable = audio && audio->isSeekable();
    bool beyondVideo = false;
    if (videoSeekable && audioSeekable) {
        // Finds targets that only the audio can reach, with five seconds of tolerance past the end
        // of the video. With 60 s of video and 100 s of audio, 62 s still goes to the video
        // player, while 65 s to 100 s goes to the audio player.
        beyondVideo = timeUs <= durationOf(audio.get()) && timeUs >= durationOf(video.get()) + 5000000;
    }
    bool result = true;
    // Just one player receives the seek, in the order video, audio, subtitle. If none of them is
    // seekable, result stays true.
    if (videoSeekable && !beyondVideo) {
        result = video->seekTo(timeUs, precise);
    } else if (audioSeekable) {
        result = audio->seekTo(timeUs, precise);
    } else if (subtitle && subtitle->isSeekable()) {
        result = subtitle->seekTo(timeUs, precise);
    }
    // Positions read during the seek already show the target.
    if (audio) audio->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, timeUs);
    if (video) video->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, timeUs);
    if (subtitle) subtitle->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, timeUs);
    _setTimeSourceForSubtitlePlayerIfNeeded(subtitle);
    return result;
}

bool MediaPlayer::seekToInner(int64_t timeUs, bool precise) { return seekTo(timeUs, true, precise); }

void MediaPlayer::seekStarted(velora::MediaTrackPlayer* /*player*/, int64_t /*timeUs*/) {}

void MediaPlayer::seekFinished() {
    postMain([this] { _onSeekFinished(); });
}

// Refreshes the time sources of the players after a seek and logs the time taken. It neither sets
// the done bits nor closes the timing; _onSeekCompleted() and onSeekOver() do that.
void MediaPlayer::_onSeekFinished() {
    auto audio = audioPlayer();
    auto video = videoPlayer();
    auto subtitle = getSubtitlePlayer();
    if (audio) audio->resetTimeSourceValues(true);
    if (video) video->resetTimeSourceValues(true);
    if (subtitle) subtitle->resetTimeSourceValues(true);
    int64_t startUs = 0;
    {
        std::lock_guard timing(_timingMutex);
        startUs = _seekStartTimeUs;
    }
    VLOGD("mov_seg_dur seek time %" PRId64 " ms", (nowUs() - startUs) / 1000);
}

void MediaPlayer::seekCompleted(int32_t mediaType) {
    postMain([this, mediaType] { _onSeekCompleted(mediaType); });
}

// Runs once per reported stream and tells the observer when no present player is still waiting.
// With video and audio but no subtitle, the first report returns at the done check and the second
// one notifies. A player that does not exist counts as done.
void MediaPlayer::_onSeekCompleted(int32_t mediaType) {
    VLOGD("_seekPosition:%" PRId64 ", _currentPosition:%" PRId64 ", AVMediaType:%d", int64_t{-1},
          _currentPosition.load(), mediaType);
    // Cleared with the first stream that reports, without waiting for the others.
    _currentPosition = -1;
    auto video = videoPlayer();
    auto audio = audioPlayer();
    auto subtitle = getSubtitlePlayer();
    {
        std::lock_guard control(_controlMutex);
        // The bits change under _controlMutex, which seekTo() holds while it clears them and
        // starts the seek. A report for a stream without a player sets nothing.
        if (mediaType == kCodecTypeVideo && video) setStateBits(kStateVideoSeekDone);
        if (mediaType == kCodecTypeAudio && audio) setStateBits(kStateAudioSeekDone);
        if (mediaType == kCodecTypeSubtitle && subtitle) setStateBits(kStateSubtitleSeekDone);
    }
    VLOGD("vcompleted? %d, acompleted? %d", hasState(kStateVideoSeekDone) ? 1 : 0,
          hasState(kStateAudioSeekDone) ? 1 : 0);
    const bool done = (!video || hasState(kStateVideoSeekDone)) && (!audio || hasState(kStateAudioSeekDone)) &&
                      (!subtitle || hasState(kStateSubtitleSeekDone));
    if (!done) return;
    if (velora::MediaPlayerObserver* o = observer()) o->onSeekCompleted(this);
}

// Here timeUs is a clock time on the scale of nowUs(), not a media position. Inner seeks are left
// out of the timing but are still passed to the observer.
void MediaPlayer::onSeekPreRender(velora::MediaTrackPlayer* /*player*/, int64_t timeUs) {
    if (!_seekInner.load()) {
        std::lock_guard timing(_timingMutex);
        VLOGD("this:%p, seekPreRenderCount:%d, cost timeUs:%" PRId64, static_cast<void*>(this),
              _seekCounters.preRenderCount, timeUs - _seekStartTimeUs);
        // Without a running timed seek the start is below 1 and no duration can be formed. With a
        // start of 10000000 and a time of 10250000, 250 ms is recorded.
        if (_stat && _seekStartTimeUs >= 1) {
            if (++_seekCounters.preRenderCount <= kMaxSeekDetails) {
                _stat->addSeekPreRenderDurationMs((timeUs - _seekStartTimeUs) / 1000);
            }
        }
    }
    postToObserver(false, [this, timeUs](velora::MediaPlayerObserver& o) { o.onSeekPreRender(this, timeUs); });
}

// Closes the timing that seekTo() opened. Besides the track players' callback,
// _onBufferingStateUpdate() calls it with a null player, so the player argument must stay unused.
void MediaPlayer::onSeekOver(velora::MediaTrackPlayer* /*player*/, int64_t timeUs) {
    _seekTargetUs = -1;
    std::lock_guard timing(_timingMutex);
    // The first call for a seek resets the start, so a second call for the same seek ends here and
    // is not counted twice.
    if (_seekStartTimeUs <= 0) return;
    const int64_t cost = timeUs - _seekStartTimeUs;
    const bool inner = _seekInner.load();
    VLOGD("this:%p, _seekInner:%d, _seekOverCount:%d, cost timeUs:%" PRId64, static_cast<void*>(this), inner ? 1 : 0,
          _seekCounters.overCount, cost);
    if (inner) {
        ++_seekCounters.innerOverCount;
        _seekCounters.innerTotalDurationUs += cost;
    } else {
        ++_seekCounters.overCount;
        _seekCounters.totalDurationUs += cost;
        if (_seekCounters.overCount <= kMaxSeekDetails) _stat->addSeekingDurationMs(cost / 1000);
        // The two classes overlap: a seek of 7 s counts in both, one of 5 s only in the first.
        if (cost >= 4000000) ++_seekCounters.slow4sCount;
        if (cost >= 6000000) ++_seekCounters.slow6sCount;
    }
    // fetch_add returns the old value, so the counts 0 to 49 pass and 50 entries are written. The
    // count moves only while precise seeking is on, because the left operand is tested first.
    if (_preciseSeek.load() && _preciseSeekCount.fetch_add(1) < kMaxSeekDetails) {
        _stat->addPreciseSeekInfo(static_cast<int32_t>(_preciseSeekEstimateDecodeMs.load()),
                                  static_cast<int32_t>(_preciseSeekActualDecodeMs.load()),
                                  static_cast<int32_t>(_preciseSeekTimeDistanceMs.load()));
    }
    // Lets the next seekTo() take a new start time; as long as a positive value stands, seekTo()
    // keeps it.
    _seekStartTimeUs = -1;
    {  // dropped by the record unless event tracking is on
        _stat->setEventTrackStat(VeloraStat::EVENT_STAT_KEY_SEEK_END,
                                 {{std::string(VeloraStat::EVENT_STAT_FIELD_KEY_SEEK_TYPE), inner ? "0" : "1"}});
    }
}

// The whole set is copied under the lock, so the counts and durations returned belong to the same
// moment.
MediaPlayer::SeekCounters MediaPlayer::seekCounters() {
    std::lock_guard timing(_timingMutex);
    return _seekCounters;
}

// ---- track-player callbacks ----

void MediaPlayer::endOfStream(velora::MediaTrackPlayer* player) {
    // With automatic replay the restart happens right here on the calling thread, without setting
    // an ended bit. Otherwise the report goes to the main queue, where _onEndOfStream() waits for
    // the other tracks.
    const std::string replay = _settings ? _settings->get("rw.instance.enable_auto_replay") : std::string();
    if (!replay.empty() && std::atoi(replay.c_str()) != 0) {
        auto video = videoPlayer();
        // Only the end of the video restarts playback; in this mode the end of another track is
        // ignored.
        if (player == nullptr || player != video.get()) return;
        // Has to be set before the seek, because _onBufferingStateUpdate() uses it to hide the
        // buffering that the restart causes.
        _loopProgress = true;
        (void)seekTo(0, true, false);
        video->play();
        if (auto audio = audioPlayer(); audio && !audio->isPlaying()) audio->play();
        if (velora::MediaPlayerObserver* o = observer()) o->onAutoReplay(this);
        return;
    }
    postMain([this, player] { _onEndOfStream(player); });
}

// Collects one ended bit per track and goes on once the tracks that matter have all ended. It then
// either starts the next loop or pauses and reports the end.
void MediaPlayer::_onEndOfStream(velora::MediaTrackPlayer* player) {
    auto subtitle = getSubtitlePlayer();
    auto video = videoPlayer();
    auto audio = audioPlayer();
    {
        std::lock_guard control(_controlMutex);
        if (player == video.get()) {
            setStateBits(kStateVideoEnded);
        } else if (subtitle && player == subtitle.get()) {
            setStateBits(kStateSubtitleEnded);
        } else if (player == audio.get()) {
            audio->pause();
            setStateBits(kStateAudioEnded);
        }
    }
    // A track that does not exist does not hold up the end. If the audio ends at 58 s and the
    // video at 60 s, the first report returns here and the second continues.
    if ((video && !hasState(kStateVideoEnded)) || (audio && !hasState(kStateAudioEnded))) return;
    if (subtitle) {
        const std::string endWithAv =
            _settings
                ? _settings->getSettingValue("vl_end_with_av", "rw.instance.end_with_av", "rw.global.end_with_av", "0")
                : std::string("0");
        // By default the end also waits for the subtitle track. The value "1" lets playback end as
        // soon as audio and video are done.
        if (endWithAv != "1" && !hasState(kStateSubtitleEnded)) return;
    }
    if (_settings && _settings->get("rw.instance.set_looping") == "1") {
        {
            std::lock_guard control(_controlMutex);
            // Checked under _controlMutex so that a player stopped in the meantime is not set
            // playing again.
            if (_isStoped.load()) return;
            _loopPlayCount.fetch_add(1);
            _loopProgress = true;
            if (audio) audio->play();
            if (video) video->play();
            if (subtitle) subtitle->play();
            // Without this the bits of the finished round would remain, and the first track to end
            // in the next round would pass for the end of them all.
            clearStateBits(kStateEndedBits);
        }
        // Called after the block has released _controlMutex, because seekTo() takes that mutex
        // itself. The observer hears of the loop only if the seek was accepted.
        if (seekTo(0, true, false)) {
            if (velora::MediaPlayerObserver* o = observer()) o->onLoopOfStream(this);
        }
        return;
    }
    pause(false);
    // The ended bits are dropped here too, so that playing again later starts a fresh count of
    // ended tracks.
    clearStateBits(kStatePlaying | kStateEndedBits);
    if (velora::MediaPlayerObserver* o = observer()) o->onEndOfStream(this);
    _playStatStatus = kPlayStatusCompleted;
}

void MediaPlayer::errorOfStream(velora::MediaTrackPlayer* player, int32_t code) {
    postMain([this, player, code] { _onErrorOfStream(player, code); });
}

// The failure of one track is only noted in its state bit, and the others may play on. Once all
// present tracks have failed, playback is paused, the result is uploaded and the observer is told.
// The code passed on is that of the last track to fail.
void MediaPlayer::_onErrorOfStream(velora::MediaTrackPlayer* player, int32_t code) {
    auto subtitle = getSubtitlePlayer();
    auto video = videoPlayer();
    auto audio = audioPlayer();
    {
        std::lock_guard control(_controlMutex);
        if (player == video.get()) {
            setStateBits(kStateVideoError);
        } else if (subtitle && player == subtitle.get()) {
            setStateBits(kStateSubtitleError);
        } else if (player == audio.get()) {
            audio->pause();
            setStateBits(kStateAudioError);
        }
    }
    const bool allFailed = (!video || hasState(kStateVideoError)) && (!audio || hasState(kStateAudioError)) &&
                           (!subtitle || hasState(kStateSubtitleError));
    if (!allFailed) return;
    pause(false);
    setStatResultAndUpload(code, "play_end");
    if (velora::MediaPlayerObserver* o = observer()) o->onErrorOfStream(this, 1, code);
}

void MediaPlayer::stateChanged(velora::MediaTrackPlayer* /*player*/) {}

void MediaPlayer::stopped(velora::MediaTrackPlayer* /*player*/) {}

// With a video player the flag waits for the video's own first play, so an earlier report from the
// audio changes nothing. Without one, the first report of another track supplies the start
// figures.
void MediaPlayer::onFirstPlay(velora::MediaTrackPlayer* player, int64_t timeUs) {
    if (_firstPlayHappened.load()) return;
    auto video = videoPlayer();
    if (!video) {
        // There is no picture to wait for here, so first render and first play get the same time.
        _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_FIRST_RENDER, timeUs);
        _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_FIRST_PLAY, timeUs);
        _stat->setFirstPlayTimeUs(timeUs);
        notifyDataSourceT3Event();
        _firstPlayHappened = true;
        return;
    }
    // The video's first frame is counted by the render notifications.
    if (player == video.get()) _firstPlayHappened = true;
}

void MediaPlayer::onDowngradedToSwDecoder(velora::MediaTrackPlayer* /*player*/) {
    if (velora::MediaPlayerObserver* o = observer()) o->onDowngradedToSwDecoder(this);
}

void MediaPlayer::videoSizeChanged(int32_t width, int32_t height) {
    if (velora::MediaPlayerObserver* o = observer()) o->onVideoSizeChanged(this, width, height);
}

// The parameters are both input and output. The caller's values are weighed against those of each
// valid audio track in turn, and the preferred one is carried to the next round. The result tells
// whether a valid audio track was found, even one whose metadata lacks these values.
bool MediaPlayer::getPreferredAudioParams(int32_t& sampleFormat, int32_t& channelLayout, int32_t& sampleRate) {
    bool any = false;
    // The test of _dataSource sits in the loop condition, so without a source the loop does not
    // run and the parameters stay unchanged.
    for (size_t i = 0; _dataSource && i < _dataSource->getTrackCount(); ++i) {
        auto track = _dataSource->getTrack(i);
        if (!track || !track->isValid() || track->getTrackType() != velora::FFmpegMediaTrack::kTypeAudio) continue;
        any = true;
        const velora::MediaMetaData& meta = track->getMetaData();
        int32_t value = 0;
        // A track without this entry leaves the value reached so far as it is; the same holds for
        // the format and the layout below.
        if (meta.getInt32(velora::MediaMetaData::KEY_SAMPLE_RATE, value)) {
            sampleRate = static_cast<int32_t>(velora::AudioFormat::getPreferredSampleRate(
                static_cast<uint32_t>(sampleRate), static_cast<uint32_t>(value)));
        }
        if (meta.getInt32(velora::MediaMetaData::KEY_SAMPLE_FORMAT, value)) {
            sampleFormat = velora::AudioFormat::getPreferredSampleFormat(
                static_cast<velora::AudioFormat::AudioSampleFormat>(sampleFormat),
                static_cast<velora::AudioFormat::AudioSampleFormat>(value));
        }
        if (meta.getInt32(velora::MediaMetaData::KEY_CHANNEL_LAYOUT, value)) {
            channelLayout = velora::AudioFormat::getPreferredChannelLayout(
                static_cast<velora::AudioFormat::AudioChannelLayout>(channelLayout),
                static_cast<velora::AudioFormat::AudioChannelLayout>(value));
        }
    }
    return any;
}

// ---- relays ----

void MediaPlayer::onCachedPositionsUpdate(std::shared_ptr<std::map<int, int>> positions, bool flag) {
    if (!positions) return;
    std::lock_guard lock(_cachedPositionsMutex);
    _cachedPositions = positions;
    // The task carries its own copy of the map, so later changes to the shared one do not reach
    // the observer. The lambda is mutable so that the copy can be passed on as a non-const object.
    postToObserver(false, [this, copy = *positions, flag](velora::MediaPlayerObserver& o) mutable {
        o.onCachedPositionsUpdate(this, copy, flag);
    });
}

void MediaPlayer::onPreviewTsDownloaded(const std::string& info) {
    // The text is captured by value because the caller's string may be gone when the task runs.
    // The other relays copy their strings for the same reason.
    postToObserver(false, [this, info](velora::MediaPlayerObserver& o) { o.onPreviewTsDownloaded(this, info); });
}

void MediaPlayer::onFileDownloadFailed(int code, int64_t value, const std::string& info) {
    postToObserver(false, [this, code, value, info](velora::MediaPlayerObserver& o) {
        o.onFileDownloadFailed(this, code, value, info);
    });
}

void MediaPlayer::onInterceptRequest(const std::string& info) {
    postToObserver(false, [this, info](velora::MediaPlayerObserver& o) { o.onInterceptRequest(this, info); });
}

void MediaPlayer::onAddPluginSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle, int result) {
    postMain([this, subtitle = std::move(subtitle), result] { _onAddPluginSubtitle(subtitle, result); });
}

// Runs on the main queue for success and failure alike; result 0 means success. The subtitle may
// be null, so its fields are read only after a test.
void MediaPlayer::_onAddPluginSubtitle(std::shared_ptr<velora::PluginSubtitle> subtitle, int result) {
    velora::MediaPlayerObserver* o = observer();
    VLOGD("track_subtitle_plugin id:%s, index:%zu, _observer:%p", subtitle ? subtitle->id.c_str() : "",
          subtitle ? static_cast<size_t>(subtitle->index) : size_t{0}, static_cast<void*>(o));
    if (result != 0) {
        _pluginSubtitleFailCount.fetch_add(1);
        if (subtitle) {
            std::lock_guard lock(_pluginSubtitleMutex);
            // A subtitle that failed leaves the map, so getPluginSubtitleMap() no longer lists it.
            _pluginSubtitleMap.erase(subtitle->id);
        }
    } else {
        _pluginSubtitleSuccessCount.fetch_add(1);
    }
    statAddPluginSubtitleResult(subtitle, result);
    if (o != nullptr) o->onAddPluginSubtitleResult(this, subtitle, result);
}

void MediaPlayer::onAdaptiveStreamSwitch(int kind, int steps, const std::string& info) {
    postToObserver(false, [this, kind, steps, info](velora::MediaPlayerObserver& o) {
        o.onAdaptiveStreamSwitch(this, kind, steps, info);
    });
}

void MediaPlayer::onReceivedResolutionInfo(const std::string& info) {
    postToObserver(false, [this, info](velora::MediaPlayerObserver& o) { o.onReceivedResolutionInfo(this, info); });
}

void MediaPlayer::onSpecificDataDownloadCompleted(const std::string& info) {
    postToObserver(false,
                   [this, info](velora::MediaPlayerObserver& o) { o.onSpecificDataDownloadCompleted(this, info); });
}

void MediaPlayer::onSuggestSwitchSameSource(int type, int reason, const std::string& detail) {
    postToObserver(false, [this, type, reason, detail](velora::MediaPlayerObserver& o) {
        o.onSuggestSwitchSameSource(this, type, reason, detail);
    });
}

void MediaPlayer::onSwitchSameSourceResult(int value1, int value2) {
    postToObserver(false, [this, value1, value2](velora::MediaPlayerObserver& o) {
        o.onSwitchSameSourceResult(this, value1, value2);
    });
}

void MediaPlayer::onDownloadedBytesUpdate(int64_t bytes) {
    postToObserver(false, [this, bytes](velora::MediaPlayerObserver& o) { o.onDownloadedBytesUpdate(this, bytes); });
}

void MediaPlayer::onBitRateUpdate(int bitRate) {
    postToObserver(false, [this, bitRate](velora::MediaPlayerObserver& o) { o.onBitRateUpdate(this, bitRate); });
}

void MediaPlayer::bufferingUpdate(int32_t percent) {
    // From here to onT3() the relays ask for the callback to run under _observerMutex, while the
    // ones above do not.
    postToObserver(true, [this, percent](velora::MediaPlayerObserver& o) { o.onBufferingUpdate(this, percent); });
}

void MediaPlayer::wholeFileBufferPercent(int percent) {
    postToObserver(true,
                   [this, percent](velora::MediaPlayerObserver& o) { o.onWholeFileBufferingUpdate(this, percent); });
}

void MediaPlayer::downloadRateChange(int rate) {
    postToObserver(true, [this, rate](velora::MediaPlayerObserver& o) { o.onBufferingDownloadRateChange(this, rate); });
}

void MediaPlayer::onDownloadSpeed(int speed) {
    postToObserver(true, [this, speed](velora::MediaPlayerObserver& o) { o.onDownloadSpeed(this, speed); });
}

void MediaPlayer::onRetry(int value1, int value2) {
    postToObserver(true, [this, value1, value2](velora::MediaPlayerObserver& o) { o.onRetry(this, value1, value2); });
}

void MediaPlayer::onT3(int64_t t3Ms, int64_t startMs, int64_t endMs) {
    // The status changes at once on the calling thread, while the observer hears of it later from
    // the queue.
    _playStatStatus = kPlayStatusPlaying;
    postToObserver(
        true, [this, t3Ms, startMs, endMs](velora::MediaPlayerObserver& o) { o.onStatT3(this, t3Ms, startMs, endMs); });
    postMain([this] { notifyPreviewInfoIfNeeded(); });
}

void MediaPlayer::enableNotifyPreviewInfo(const std::string& text) {
    (void)text;
    // notifyPreviewInfoIfNeeded() asserts that it runs on the main queue, so it is posted even if
    // the caller is already there.
    postMain([this] { notifyPreviewInfoIfNeeded(); });
}

// Does nothing unless the scheduler setting is 1 and the source name is an absolute path. A name
// such as "/data/a.mp4" passes, a URL does not.
void MediaPlayer::notifyPreviewInfoIfNeeded() {
    TURBO_ASSERT_ON_LOOP(_mainQueue);
    if (!_settings || _settings->getInt32("rw.instance.enable_preview_scheduler", 0) != 1) return;
    // Only a local copy has preview information of its own.
    if (_datasourceName.empty() || _datasourceName[0] != '/') return;
    std::shared_ptr<velora::PreviewInfoProcessor> processor;
    {
        std::lock_guard lock(_previewInfoMutex);
        // The processor is made once and then kept. It is used through a local pointer after the
        // lock is released, so hasPreviewInfoProcessor() does not wait for the work below.
        if (!_previewInfoProcessor) {
            _previewInfoProcessor =
                std::make_shared<velora::PreviewInfoProcessor>(_settings->get("rw.instance.velora_instance_id"));
        }
        processor = _previewInfoProcessor;
    }
    processor->setMediaPlayer(this);
    // "hls,applehttp" is the name FFmpeg gives its HLS demuxer, and the whole string has to match.
    const bool isHls = _dataSource->getMetaData("ro.metadata.format") == "hls,applehttp";
    (void)processor->generateLocalPreviewInfoAndNotifyAsync(_datasourceName, isHls);
}

bool MediaPlayer::hasPreviewInfoProcessor() {
    std::lock_guard lock(_previewInfoMutex);
    return _previewInfoProcessor != nullptr;
}

void MediaPlayer::getPreviewInfos(velora::PreviewInfoProcessor::PreviewSamples& samples) {
    // Without a data source the samples are left as the caller passed them.
    if (_dataSource) _dataSource->getPreviewInfos(samples);
}

void MediaPlayer::bufferingStateUpdate(bool start, int64_t reason) {
    postMain([this, start, reason] { _onBufferingStateUpdate(start, reason); });
}

void MediaPlayer::_onBufferingStateUpdate(bool start, int64_t reason) {
    if (_loopProgress.load()) {
        // The buffering a loop restart causes is not reported.
        VLOGI("_loopProgress %d ", 1);
        // The flag is dropped when the restart's buffering ends, so the next buffering is reported
        // again.
        if (!start) _loopProgress = false;
        return;
    }
    VLOGD("_onBufferingStateUpdate, this:%p, start:%d, _playStatStatus:%d", static_cast<void*>(this), start ? 1 : 0,
          _playStatStatus.load());
    if (start) {
        setStateBits(kStateBuffering);
        {
            std::lock_guard timing(_timingMutex);
            // Adds the stretch played since the last start: begun at 10 s and interrupted at 25 s,
            // it adds 15 s. The -1 set next marks the clock as halted, so a repeated start report
            // adds nothing.
            if (_realPlayStartUs >= 0) _realPlayDurationUs += nowUs() - _realPlayStartUs;
            _realPlayStartUs = -1;
        }
        const int32_t status = _playStatStatus.load();
        // A seek keeps its own status through the buffering it causes, and a player that has not
        // reached playing is not marked as buffering.
        if (status >= kPlayStatusPlaying && status != kPlayStatusSeeking) _playStatStatus = kPlayStatusBuffering;
    } else {
        clearStateBits(kStateBuffering);
        if (_playStatStatus.load() >= kPlayStatusPlaying) _playStatStatus = kPlayStatusPlaying;
        int64_t seekStart = 0;
        {
            std::lock_guard timing(_timingMutex);
            // Only the value is fetched under the lock, because onSeekOver() takes _timingMutex
            // itself.
            seekStart = _seekStartTimeUs;
        }
        // Closes the timing of a seek when buffering ends while the user has paused, or when a
        // player that is not started ends buffering for another reason than a seek. Otherwise the
        // seek is left open for the regular onSeekOver() report.
        if (seekStart > 0 && (_pausedFromUser.load() || (reason != kBufferingReasonSeek && !hasState(kStateStarted)))) {
            onSeekOver(nullptr, nowUs());
        }
    }
    if (velora::MediaPlayerObserver* o = observer()) o->onBufferingStateUpdate(this, start);
}

void MediaPlayer::notifyFirstPreRender(int64_t timeUs) {
    const int64_t cost = timeUs - getPlayerBornTimeUs();
    // Kept for notifyFirstRender(), whose task passes it to the observer as the cost of starting.
    _firstPreRenderCostUs = cost;
    VLOGD("cost timeUs:%" PRId64, cost);
    // Only the first time is kept, so the same entry written by notifyFirstRender() has no effect
    // once a pre-render has been recorded.
    _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_FIRST_RENDER, timeUs);
    _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_PRE_RENDER, timeUs);
    postToObserver(false, [this, timeUs](velora::MediaPlayerObserver& o) { o.onFirstPreRender(this, timeUs); });
}

void MediaPlayer::notifyFirstRender(int64_t timeUs) {
    _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_FIRST_RENDER, timeUs);
    _stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_USER_EVENT_FIRST_PLAY, timeUs);
    _stat->setFirstPlayTimeUs(timeUs);
    _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_RENDER_COMPLETED, timeUs);
    // The cost is read when the handler runs: a pre-render may still land.
    postToObserver(
        false, [this](velora::MediaPlayerObserver& o) { o.onRenderStarting(this, 0, _firstPreRenderCostUs.load()); });
    notifyDataSourceT3Event();
}

void MediaPlayer::notifyDataSourceT3Event() {
    postMain([this] {
        // The test and the setting of the flag happen in the same main-queue task. Several
        // requests, for instance from onFirstPlay() and notifyFirstRender(), therefore lead to one
        // message.
        if (!_dataSource || _dataSourceT3Notified) return;
        _dataSource->onPlayMessage(r2::kMediaPlayMessageT3, 0, 0, std::string());
        _dataSourceT3Notified = true;
    });
}

void MediaPlayer::firstRenderAfterSurfaceChanged() {
    if (!hasState(kStateStarted | kStateStarting)) return;
    postToObserver(false, [this](velora::MediaPlayerObserver& o) { o.onFirstRenderAfterSurfaceChanged(this); });
}

void MediaPlayer::onSEIFramePlayed(velora::MediaTrackPlayer* /*player*/, std::shared_ptr<velora::VideoSEIInfo> info,
                                   int64_t timeUs) {
    if (!info) return;
    // The observer gets milliseconds, cut off and not rounded: 1234567 us arrives as 1234.
    postToObserver(false, [this, info = std::move(info), timeMs = timeUs / 1000](velora::MediaPlayerObserver& o) {
        o.onSEIFramePlayed(this, info, timeMs);
    });
}

void MediaPlayer::onPlayTargetBuffer(int64_t bufferTimeUs) {
    postToObserver(false,
                   [this, bufferTimeUs](velora::MediaPlayerObserver& o) { o.onPlayTargetBuffer(this, bufferTimeUs); });
}

void MediaPlayer::dropFrame(int32_t lagMs) {
    // Both conditions are tested when the report comes in, not again when the posted task runs.
    if (!videoPlayer() || _isStoped.load()) return;
    postToObserver(false, [this, lagMs](velora::MediaPlayerObserver& o) { o.onDropFrame(this, lagMs); });
}

void MediaPlayer::videoLatency(int latency) {
    if (!videoPlayer() || _isStoped.load()) return;
    postToObserver(false, [this, latency](velora::MediaPlayerObserver& o) { o.onVideoLatency(this, latency); });
}

// Turns the numbered messages of the data source into the relay calls above. The numeric arguments
// are narrowed to int for relays that take int, and a code without a case is logged and goes no
// further.
void MediaPlayer::onDataSourceMessage(int32_t code, int64_t ext1, int64_t ext2, const std::string& text) {
    const auto a = static_cast<int>(ext1);
    const auto b = static_cast<int>(ext2);
    switch (code) {
        case 1003:
            bufferingUpdate(a);
            break;
        case 1006:
            downloadRateChange(a);
            break;
        case 1007:
            onRetry(a, b);
            break;
        case 1008:
            wholeFileBufferPercent(a);
            break;
        case 1009:
            onDownloadSpeed(a);
            break;
        case 1010:
            onSwitchSameSourceResult(a, b);
            break;
        case 1018:
            onPreviewTsDownloaded(text);
            break;
        case 1020:
            // The second value is passed as ext2 and not as b, because this relay takes 64 bits
            // and b would lose the upper half.
            onFileDownloadFailed(a, ext2, text);
            break;
        case 1021:
            onInterceptRequest(text);
            break;
        case 1022:
            onReceivedResolutionInfo(text);
            break;
        case 1023:
            onSpecificDataDownloadCompleted(text);
            break;
        default:
            VLOGD("message %d not relayed", code);
            break;
    }
}

int MediaPlayer::getProxyInfo(const std::string& url, int& proxy, std::string& host, int& port,
                              std::string& authorization) {
    // Called directly and not posted, since the caller reads the output parameters as soon as this
    // returns. Without an observer they keep the values they came with, and the result is 0 either
    // way.
    if (velora::MediaPlayerObserver* o = observer()) o->getHttpProxyInfo(this, url, proxy, host, port, authorization);
    return 0;
}

// The map is copied under the lock, so the caller can walk it while subtitles are added or
// removed. The subtitle objects themselves are shared with the player's map.
std::map<std::string, std::shared_ptr<velora::PluginSubtitle>> MediaPlayer::getPluginSubtitleMap() {
    std::lock_guard lock(_pluginSubtitleMutex);
    return _pluginSubtitleMap;
}

std::shared_ptr<velora::MediaDecoder> MediaPlayer::createVideoHardwareDecoder(
    const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* ctx, const AVCodec* codec) {
    // A null result means that no hardware decoder is available, as when there is no platform
    // delegate.
    return _platformDelegate != nullptr ? _platformDelegate->createVideoHardwareDecoder(assistant, ctx, codec)
                                        : nullptr;
}

void MediaPlayer::notifyFirstDecodedFrameTimeUs(int64_t timeUs, bool isVideo) {
    // With a video track the first decoded picture counts, not audio.
    if (!isVideo && videoPlayer()) return;
    // The first time recorded stands, so later decoded frames do not move it. Without a video
    // player, the first decoded audio frame supplies it.
    _stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_DECODE_FRAME, timeUs);
}

}  // namespace r2
