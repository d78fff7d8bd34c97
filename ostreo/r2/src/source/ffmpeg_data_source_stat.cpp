// The data source's part of the play's statistics: the bookkeeping of
// buffering starts and ends (stalls, the start-up time), and what statCommit
// writes at each commit.

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/source/ffmpeg_media_track.h"
#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// A stall no longer than this is a hiccup: taken back, counted apart.
constexpr int64_t kShortStallUs = 3000;
// The reason seekTrackTo sends when it cuts a buffering short. It is also the highest reason the
// end counters accept.
constexpr int64_t kSeekEndReason = 15;

}  // namespace

// Opens a buffering period that onBufferingEnd closes. It counts as a stall just when playback has
// begun and no seek is running; waits at start-up or after a seek take the same path but leave the
// stall counters alone.
void FFmpegDataSource::onBufferingStart(int64_t reason) {
    const int64_t now = _clock->nowUs();
    _isBuffering = true;
    _isInfiniteBuffering = false;
    _waitStartTimeUs = now;
    // The landed percent rule tells 0 at no start; only a rise is told.
    _lastBufferingPercent = 0;
    _lastWaitDownloadBytes = -1;
    _lastWaitPercent = -1;
    // The start-of-play wait was set at the end of init; later waits are
    // chosen afresh at each start.
    if (_firstBufferEnded) {
        _bufferWaitTimeMs = -1;
        _bufferWaitType = 0;
        determineCurrentBufferWaitTimeMs();
        if (_bufferControlCmd) {
            // The wait type has to be chosen before it is passed on here, and it stays in place
            // until onBufferingEnd reports the same type.
            _bufferControlCmd->notifyBufferControlStart(static_cast<BufferType>(_bufferWaitType), now / 1000);
        }
    }
    DataSourcePlayer* player = _mediaPlayer;
    VLOGD("this:%p buffer start, reason:%lld, mp:%p", static_cast<void*>(this), static_cast<long long>(reason),
          static_cast<void*>(player));
    const auto stat = player != nullptr ? player->getVeloraStat() : nullptr;
    if (!_seeking) {
        if (player != nullptr && player->isFirstPlayHappened()) {
            {
                std::lock_guard guard(_statsMutex);
                // The position is kept when the count rises from 0. If that stall proves too
                // short, onBufferingEnd takes the count back to 0 and the next stall records its
                // own position.
                if (_stallCount++ == 0) _posAtFirstStallMs = getCurrentPositionUs() / 1000;
                // A value above 0 marks a stall as open; onBufferingEnd and interruptBuffering
                // both test for it.
                _stallStartTimeUs = now;
                // A reason outside 0 to 6 still counts as a stall but gets no counter of its own,
                // and _lastStallReason keeps its former value, -1 after a regular end.
                if (reason >= 0 && reason <= 6) {
                    ++_stallStartByReason[static_cast<size_t>(reason)];
                    _lastStallReason = static_cast<int32_t>(reason);
                }
            }
            if (stat) stat->statPlayUserEventStatIfNotExist(VeloraStat::STAT_KEY_FIRST_USER_EVENT_BUFFER_START, now);
        }
        if (stat && !_seeking) stat->setEventTrackStat(VeloraStat::EVENT_STAT_KEY_BUFFER_START, {});
    }
    if (auto adapter = currentAdapter()) adapter->notifyBufferStart(static_cast<int>(reason), _seeking);
    sendBufferStateUpdateMsgIfNeeded(true, reason);
    onCheckDLBufferLimitResume(0, true);
    queueBufferToAllSelectedTracks(MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_BUFFERING_STARTED, 0));
    adjustMaxBufferTimeIfNeed(1004, -1.0f);
}

// Closes what onBufferingStart opened. The start-up figures are settled once, then the stall is
// kept or taken back, listeners are told, and the wait state returns to its idle values for the
// next start.
void FFmpegDataSource::onBufferingEnd(int64_t reason) {
    const int64_t now = _clock->nowUs();
    _isBuffering = false;
    _lastBufferingPercent = 0;
    DataSourcePlayer* player = _mediaPlayer;
    VLOGD("this:%p buffer end, mp:%p", static_cast<void*>(this), static_cast<void*>(player));
    const auto stat = player != nullptr ? player->getVeloraStat() : nullptr;
    // exchange returns the former value, so this block runs for the first end alone. Times are cut
    // to milliseconds before subtracting: 2,300,900 us minus a begin of 1,000,950 us gives 2300 -
    // 1000 = 1300.
    if (!_firstBufferEnded.exchange(true)) {
        // The start-up buffering: measured from the play's begin.
        _t3Ms = now / 1000 - _beginTimeUs / 1000;
        // Stays unset when no start-up wait was begun; getStartPlayWaitStatStr reads both values.
        if (_firstWaitStartMs > 0) _startWaitMs = now / 1000 - _firstWaitStartMs;
        VLOGD("first buffer end, mov_seg_dur T3 %lld ms, mp:%p", static_cast<long long>(_t3Ms.load()),
              static_cast<void*>(player));
        if (stat) stat->statPlayPerformanceEventStatIfNotExist(VeloraStat::STAT_KEY_PLAY_EVENT_FIRST_BUFFER_END, now);
        if (player != nullptr) player->onT3(_t3Ms, _beginTimeUs / 1000, now / 1000);
        _firstBufferEndTimeUs = now;
    }
    // An end caused by a new seek skips this block: _seeking must remain true because that seek is
    // still under way, and the stall it cut off is neither measured nor taken back.
    if (reason != kSeekEndReason) {
        std::lock_guard guard(_statsMutex);
        if (_stallStartTimeUs > 0) {
            const int64_t duration = now - _stallStartTimeUs;
            // The play's statistics receive the duration of short stalls too; the threshold below
            // affects just this class's own counters.
            if (stat) stat->addBufferingDurationMs(duration / 1000);
            // The limit itself still counts as short: 3000 us is taken back, 3001 us is kept and
            // added to the total.
            if (duration > kShortStallUs) {
                ++_stallCompletedCount;
                _stallTotalUs += duration;
                if (reason >= 0 && reason <= 15) ++_stallEndByReason[static_cast<size_t>(reason)];
            } else {
                // Undoes the count made at the start, and below also its count by reason, for
                // which _lastStallReason was stored. With three stalls counted, a short one leaves
                // 2 and raises the short count by 1.
                --_stallCount;
                ++_stallShortCount;
                if (_lastStallReason >= 0 && _lastStallReason <= 6) {
                    --_stallStartByReason[static_cast<size_t>(_lastStallReason)];
                }
            }
        } else if (reason >= 0 && reason <= 15 && _seeking) {
            // No stall was open, so this buffering followed a seek; its reasons are counted
            // separately from those of stalls.
            ++_seekBufferEndByReason[static_cast<size_t>(reason)];
        }
        _seeking = false;
    }
    if (stat) {
        // _seeking was cleared above for an ordinary end, so "0" is written for a buffering that a
        // seek cut short while "1" stands for the others.
        stat->setEventTrackStat(VeloraStat::EVENT_STAT_KEY_BUFFER_END,
                                {{std::string(VeloraStat::EVENT_STAT_FIELD_KEY_BUFFER_TYPE), _seeking ? "0" : "1"}});
    }
    if (auto adapter = currentAdapter()) adapter->notifyBufferEnd(static_cast<int>(reason), _seeking);
    // Must precede the reset of _bufferWaitType below, so that the end carries the type the start
    // was reported with. The command is then dropped, so it hears of one end.
    if (_bufferControlCmd) {
        _bufferControlCmd->notifyBufferControlEnd(
            static_cast<BufferType>(_bufferWaitType),
            reason == kSeekEndReason ? CONTROL_STATE_ENDED_BY_SEEK : CONTROL_STATE_ENDED, now / 1000);
        _bufferControlCmd.reset();
    }
    {
        std::lock_guard guard(_statsMutex);
        // Done for every reason, so a stall cut off by a seek does not stay open and get measured
        // by a later end.
        _stallStartTimeUs = -1;
        _lastStallReason = -1;
    }
    _waitStartTimeUs = -1;
    _lastWaitDownloadBytes = -1;
    _lastWaitPercent = -1;
    _bufferWaitTimeMs = -1;
    _bufferWaitType = 0;
    adjustMaxBufferTimeIfNeed(1005, -1.0f);
    sendBufferStateUpdateMsgIfNeeded(false, reason);
    onCheckDLBufferLimitResume(0, true);
}

// For live play, decides whether buffering looks at audio alone. That needs a selected audio
// track; with one, the option decides, and without settings the answer is yes. Other plays return
// early and leave the flag as it was.
void FFmpegDataSource::notifyOnPrepared() {
    _prepared = true;
    if (!_isLive) return;
    bool ignoreVideo = false;
    if (getSelectedTrack(FFmpegMediaTrack::kTypeAudio)) {
        ignoreVideo = !_settings || _settings->getSettingValue("vl_enable_lb_ignore_video",
                                                               "rw.instance.enable_lb_ignore_video", "", "1") == "1";
    }
    _ignoreVideoForBuffering = ignoreVideo;
    VLOGD("this:%p live, ignore video for buffering:%d", static_cast<void*>(this), ignoreVideo ? 1 : 0);
}

// Appends instead of setting, so that calls for several tracks of one kind can each leave their
// name. Missing parameters and other media types write nothing. A profile FFmpeg does not know
// appears as its marker, -99.
void FFmpegDataSource::statCodecInfo(VeloraStat& stat, const AVCodecParameters* params) {
    if (params == nullptr) return;
    const char* name = avcodec_get_name(params->codec_id);
    const std::string text = name != nullptr ? name : "";
    switch (params->codec_type) {
        case AVMEDIA_TYPE_SUBTITLE:
            stat.appendStat(VeloraStat::STAT_KEY_SUBTITLE_CODEC_NAME, text);
            break;
        case AVMEDIA_TYPE_AUDIO:
            stat.appendStat(VeloraStat::STAT_KEY_AUDIO_CODEC_NAME, text);
            break;
        case AVMEDIA_TYPE_VIDEO:
            stat.appendStat(VeloraStat::STAT_KEY_VIDEO_CODEC_NAME, text);
            stat.appendStat(VeloraStat::STAT_KEY_VIDEO_CODEC_PROFILE, std::to_string(params->profile));
            break;
        default:
            break;
    }
}

// Moves the time of an open stall into the interrupted total and closes the stall. A second exit
// commit then finds nothing open and does not add the same time again, nor does a later
// onBufferingEnd count it.
void FFmpegDataSource::interruptBuffering() {
    std::lock_guard guard(_statsMutex);
    if (_stallStartTimeUs <= 0) return;
    _interruptedBufferingUs += _clock->nowUs() - _stallStartTimeUs;
    _stallStartTimeUs = -1;
}

// Builds the figure for the configured start-up wait. No configured wait gives an empty text, one
// that has not begun gives "-1", one that ended after 250 ms gives "250_1", and one still running
// after 400 ms gives "400_0".
std::string FFmpegDataSource::getStartPlayWaitStatStr() {
    if (_configStartPlayWaitTimeMs < 1) return std::string();
    std::string text = "cid:stcmd&stw:";
    if (_firstWaitStartMs < 0) return text + "-1";
    if (_startWaitMs >= 1) return text + std::to_string(_startWaitMs) + "_1";
    return text + std::to_string(_clock->nowUs() / 1000 - _firstWaitStartMs) + "_0";
}

// Reports how long the user had been waiting at exit. One of three cases applies: a stall, a seek
// or the start-up. Stall time goes through the interrupted total, the other two through waitMs,
// and the final figure is their sum.
void FFmpegDataSource::writeExitDurations(bool isExit, VeloraStat& stat) {
    const int64_t now = _clock->nowUs();
    DataSourcePlayer* player = _mediaPlayer;
    int64_t waitMs = 0;
    if (isExit && _isBuffering) {
        const bool firstPlay = player != nullptr && player->isFirstPlayHappened();
        // Without a player there is no telling whether playback began, so an open stall is the one
        // thing that can be measured.
        if (player == nullptr || (firstPlay && !_seeking)) {
            interruptBuffering();
        } else if (firstPlay) {
            const int64_t seekStart = player->getSeekStartTimeUs();
            // Waits under 1000 us are left out, as they would be written as 0 ms. A seek begun 2.5
            // s ago gives 2500.
            if (seekStart > 0 && now - seekStart >= 1000) {
                waitMs = (now - seekStart) / 1000;
                stat.setStat(VeloraStat::STAT_KEY_PLAY_SEEK_EXIT_DUR, waitMs, true);
            }
        } else if (!(_isPlayerPreloading && _prepared) && now - _beginTimeUs >= 1000) {
            // Playback has not begun, so the wait is counted from the play's begin. A preloading
            // player that is already prepared is excluded: it is not waiting for data to start.
            waitMs = (now - _beginTimeUs) / 1000;
            stat.setStat(VeloraStat::STAT_KEY_PLAY_T3_EXIT_DUR, waitMs, true);
        }
    }
    int64_t interruptedMs = 0;
    {
        std::lock_guard guard(_statsMutex);
        // Read outside the exit check, so time interrupted earlier is also written by commits that
        // are not an exit.
        if (_interruptedBufferingUs >= 1000) interruptedMs = _interruptedBufferingUs / 1000;
    }
    if (interruptedMs > 0) stat.setStat(VeloraStat::STAT_KEY_PLAY_BUFFER_EXIT_DUR, interruptedMs, true);
    if (waitMs + interruptedMs != 0) stat.setStat(VeloraStat::STAT_KEY_PLAY_ALL_EXIT_DUR, waitMs + interruptedMs, true);
}

// Writes just the figures that have something to tell; a counter at 0 leaves its key out. The same
// checks keep the averages from dividing by zero.
void FFmpegDataSource::writeLiveStats(VeloraStat& stat) {
    if (!_liveCatchUpEnabled) return;
    std::lock_guard guard(_liveMutex);
    if (_liveIncreaseCount > 0)
        stat.setStat(VeloraStat::STAT_KEY_LIVE_BUFFER_PARAM_INCREASE_COUNT, _liveIncreaseCount, true);
    if (_liveDecreaseCount > 0)
        stat.setStat(VeloraStat::STAT_KEY_LIVE_BUFFER_PARAM_DECREASE_COUNT, _liveDecreaseCount, true);
    if (_liveRecoverCount > 0)
        stat.setStat(VeloraStat::STAT_KEY_LIVE_BUFFER_PARAM_RECOVER_COUNT, _liveRecoverCount, true);
    if (_liveHitMax) stat.setStat(VeloraStat::STAT_KEY_LIVE_BUFFER_PARAM_HIT_MAX, 1, true);
    if (_liveHitMin) stat.setStat(VeloraStat::STAT_KEY_LIVE_BUFFER_PARAM_HIT_MIN, 1, true);
    if (_catchUpCount > 0) {
        stat.setStat(VeloraStat::STAT_KEY_LIVE_CATCH_UP_FRAME_COUNT, _catchUpCount, true);
        // Microseconds become milliseconds before the division by the count: 900,000 us dropped in
        // 4 catch-ups gives 900 / 4 = 225 ms.
        stat.setStat(VeloraStat::STAT_KEY_LIVE_CATCH_UP_FRAME_AVG_DURATION,
                     static_cast<long long>(_droppedCatchUpUs / 1000 / _catchUpCount), true);
    }
    if (_speedupCount > 0) {
        stat.setStat(VeloraStat::STAT_KEY_LIVE_SPEEDUP_COUNT, _speedupCount, true);
        stat.setStat(VeloraStat::STAT_KEY_LIVE_SPEEDUP_AVG_DURATION,
                     static_cast<long long>(_totalSpeedupUs / 1000 / _speedupCount), true);
    }
    if (_feelinglessCatchUpCount > 0) {
        stat.setStat(VeloraStat::STAT_KEY_LIVE_CATCH_UP_FRAME_FEELINGLESS_COUNT, _feelinglessCatchUpCount, true);
    }
}

// Gathers the play's figures into stat, at exit or in between. Counters are read and not reset, so
// a later commit writes running totals again. Stall and speed figures need a completed init; exit,
// network, page and track figures are written without it.
void FFmpegDataSource::statCommit(bool isExit, const std::shared_ptr<VeloraStat>& stat) {
    if (!stat) return;
    if (_initCompleted) {
        // Held for this block alone. writeExitDurations further down locks _statsMutex itself, so
        // the lock has to be released before that call.
        std::lock_guard guard(_statsMutex);
        auto byReason = [&](const char* prefix, const auto& counts) {
            for (size_t i = 0; i < counts.size(); ++i) {
                // The key is the prefix plus the reason number, for example "a_bs3" for stalls
                // started with reason 3; reasons that did not occur leave no key.
                if (counts[i] != 0) stat->setStat(prefix + std::to_string(i), counts[i], true);
            }
        };
        byReason("a_bs", _stallStartByReason);
        byReason("a_be", _stallEndByReason);
        byReason("a_sbe", _seekBufferEndByReason);
        if (_stallCount > 0) {
            stat->setStat(VeloraStat::STAT_KEY_BUFFER_START_COUNT, static_cast<long long>(_stallCount), true);
            stat->setStat(VeloraStat::STAT_KEY_PLAY_TIME_WHEN_BUFFER, static_cast<long long>(_posAtFirstStallMs), true);
        }
        // Totals under one millisecond would be written as 0 and are left out.
        if (_stallTotalUs / 1000 > 0) {
            stat->setStat(VeloraStat::STAT_KEY_BUFFER_TOTAL_DURATION, static_cast<long long>(_stallTotalUs / 1000),
                          true);
        }
        if (_stallCompletedCount > 0) {
            stat->setStat(VeloraStat::STAT_KEY_BUFFER_COMPLETED_COUNT, static_cast<long long>(_stallCompletedCount),
                          true);
        }
        if (_stallShortCount > 0) stat->setStat(VeloraStat::STAT_KEY_BUFFER_EXCEPTION_COUNT, _stallShortCount, true);
    }
    if (_initCompleted) {
        const int64_t speed = getAverageSpeed();
        if (speed > 0) stat->setStat(VeloraStat::STAT_KEY_AVE_SPEED, static_cast<long long>(speed), true);
        const SegmentTimeFigures times = getSegmentTimeFigures();
        if (times.minTs > 0) stat->setStat(VeloraStat::STAT_KEY_MIN_TS_TIME, static_cast<long long>(times.minTs), true);
        if (times.maxTs > 0) stat->setStat(VeloraStat::STAT_KEY_MAX_TS_TIME, static_cast<long long>(times.maxTs), true);
        if (times.aveTs > 0) stat->setStat(VeloraStat::STAT_KEY_AVE_TS_TIME, static_cast<long long>(times.aveTs), true);
        if (times.maxM3u8 != 0) {
            stat->setStat(VeloraStat::STAT_KEY_MAX_M3U8_TIME, static_cast<long long>(times.maxM3u8), true);
        }
        if (times.aveM3u8 != 0) {
            stat->setStat(VeloraStat::STAT_KEY_AVE_M3U8_TIME, static_cast<long long>(times.aveM3u8), true);
        }
        const auto video = getSelectedTrack(FFmpegMediaTrack::kTypeVideo);
        // Having no selected video track gives -1, the same as having no figure, while a measured
        // 0 is still written below.
        const int64_t decodeUs = video ? video->getAverageDecodeTimeUs() : -1;
        // A track that measured nothing has no figure to report.
        if (decodeUs >= 0) {
            stat->setStat(VeloraStat::STAT_KEY_VIDEO_DECODE_TIME_AVG_MS, static_cast<long long>(decodeUs / 1000), true);
        }
        // How much could still be played matters while the play goes on, so the exit commit leaves
        // it out.
        if (!isExit) {
            stat->setStat(VeloraStat::STAT_KEY_PLAYABLE_TIME_MS, static_cast<long long>(getPlayableDurMsAfterCurPos()),
                          true);
        }
        // INT64_MAX stands for a minimum that no measurement has lowered yet.
        if (_minBufferedUs != INT64_MAX) {
            stat->setStat(VeloraStat::STAT_KEY_BUFFER_DURATION_MIN, static_cast<long long>(_minBufferedUs / 1000),
                          true);
        }
    }
    // Comes after the stall figures above, so on exit the open stall is moved to the interrupted
    // total once they are written.
    writeExitDurations(isExit, *stat);
    if (_infiniteBufferCount > 0) stat->setStat(VeloraStat::STAT_KEY_INFINTE_BUFFER_COUNT, _infiniteBufferCount, true);
    stat->setStat(VeloraStat::STAT_KEY_NETWORK_TYPE, NetworkUtil::getNetworkType(), true);
    stat->setStat(VeloraStat::STAT_KEY_NETWORK_SUBTYPE, NetworkUtil::getNetworkSubType(), true);
    if (_settings) {
        const std::string page = _settings->get("rw.instance.page_uri");
        if (!page.empty()) {
            std::string domain;
            std::string path;
            dl::URLUtils::getDomainAndPath(page, domain, path);
            stat->setStat(VeloraStat::STAT_KEY_PAGE_HOST, domain, true);
            stat->setStat(VeloraStat::STAT_KEY_PAGE_URL, page, true);
        }
        const std::string title = _settings->get("rw.instance.page_title");
        if (!title.empty()) stat->setStat(VeloraStat::STAT_KEY_TITLE, title, true);
    }
    // Copied once, so the check and the division below use the same number.
    const int32_t dropEvents = _rawPacketDropCount;
    if (dropEvents > 0) {
        stat->setStat(VeloraStat::STAT_KEY_COUNT_OF_DROPPED_RAW_PACKET, dropEvents, true);
        stat->setStat(VeloraStat::STAT_KEY_NUMBER_OF_DROPPED_RAW_PACKET, _droppedRawPacketCount.load(), true);
        // An average per drop event, not per packet: 300,000 us over 4 events gives "75" ms.
        stat->setStat(VeloraStat::STAT_KEY_DROP_FRAME_AVG_REF_TIME_DIFF_MS,
                      std::to_string(_droppedRawDurationUs / dropEvents / 1000), true);
    }
    // -1 means that no interval is known; an interval of 0 would still be written.
    if (const int64_t gop = _gopAvgIntervalUs; gop != -1) {
        stat->setStat(VeloraStat::STAT_KEY_AVG_GOP_INTERVAL, static_cast<long long>(gop / 1000), true);
    }
    writeLiveStats(*stat);
    // Tracks write while they may still decode; each reads its own counters.
    for (const auto& track : tracksSnapshot()) {
        if (track) track->onCollectStat(stat);
    }
    if (auto adapter = currentAdapter()) {
        // A switch still pending counts as failed.
        const StreamAutoAdapter::Stats a = adapter->collectStat();
        // The count checks also guard the divisions: 2 successful switches taking 5,000,000 us
        // together give an average of 2500 ms.
        if (a.successes > 0) {
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_SUCCESS_COUNT, a.successes, true);
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_SUCCESS_AVG_TIME,
                          static_cast<long long>(a.successTimeUs / a.successes / 1000), true);
        }
        if (a.downgrades > 0) stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_DOWNGRADE_COUNT, a.downgrades, true);
        if (a.failures > 0) {
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_FAILE_AVG_TIME,
                          static_cast<long long>(a.failTimeUs / a.failures / 1000), true);
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_FAIL_COUNT, a.failures, true);
        }
        if (a.requests > 0) {
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_START_COUNT, a.requests, true);
            stat->setStat(VeloraStat::STAT_KEY_STREAM_ADAPTIVE_AVG_STEP, a.stepTotal / a.requests, true);
        }
    }
    if (auto manager = suggestSwitchManager()) manager->collectStat(stat);
}

}  // namespace velora
