// The player core's statistics record: the final or manual assembly and its
// upload, the control-command summary, the plug-in subtitle result lines and
// the user's play begin time.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/player/defer_destruct_helper.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/r2/src/settings/velora_control_cmd.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/turbo/log.h"

namespace r2 {

using velora::VeloraStat;

namespace {

// A task running this long on the default looper counts as slow.
constexpr int64_t kSlowTaskThresholdUs = 6000000;
// Limits only the names written into the text; the total in statSlowTasks still counts the tasks
// beyond it.
constexpr size_t kMaxSlowTasksListed = 10;
// Mean frame durations above this (a slide show) are reported.
constexpr int64_t kLongFrameDurationUs = 1000000;
constexpr uint32_t kMetaKeyAverageFrameDurationUs = 39;

// Integer division drops the rest: 1999 us gives 1 ms and 999 us gives 0, so callers that leave
// out zero values also leave out anything shorter than a millisecond.
int64_t usToMs(int64_t us) { return us / 1000; }

// Matches a part anywhere inside the text and is case-sensitive, which is why isCredentialOption
// lowers the name first.
bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return text.find(p) != std::string::npos; });
}

}  // namespace

// Decides by the option's name alone, never by its value. The match is on substrings, so a longer
// name such as "http_proxy_url" is held back through "proxy", and so is a harmless one like
// "author" through "auth". A new option that carries a secret under a name without one of these
// words needs its word added here.
bool MediaPlayer::isCredentialOption(const std::string& name) {
    std::string lower = name;
    // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
    // char values, which bytes above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return containsAny(lower,
                       {"auth", "password", "passwd", "secret", "token", "cookie", "header", "credential", "proxy"});
}

// Anything without "://" is reported word for word, so a value that is secret but is not a URL
// depends on isCredentialOption having skipped it by name.
std::string MediaPlayer::reportedOptionValue(const std::string& value) {
    // Signed URLs carry their secret in the query; user information and the
    // fragment may too.
    if (value.find("://") == std::string::npos) return value;
    return dl::URLUtils::getRedactedURL(value);
}

// Fills _stat and uploads it, in one of two modes. The reason "play_end" makes the report final:
// it closes the play clock and resets the seek start counts. Any other reason, such as "manual",
// takes an interim snapshot and leaves the play clock running. _stat must exist, as it is used
// without a check, while the settings, data source, track players and provider may each be
// missing.
void MediaPlayer::setStatResultAndUpload(int result, const std::string& reason) {
    VLOGD("this:%p, result:%d, reason:%s, _statPlayEnd:%d, _disableStat:%d, _isStoped:%d, _stat:%p, _statProvider:%p",
          static_cast<void*>(this), result, reason.c_str(), _statPlayEnd.load() ? 1 : 0, _disableStat.load() ? 1 : 0,
          _isStoped.load() ? 1 : 0, static_cast<void*>(_stat.get()), static_cast<void*>(_statProvider));
    // This check has to come before the flag is set below: the "play_end" call itself still
    // passes, and calls that find the flag set return here.
    if (_statPlayEnd.load() || _disableStat.load() || _isStoped.load()) return;
    if (!reason.empty()) {
        _stat->setStat(VeloraStat::STAT_KEY_REASON, std::string_view(reason), true);
        if (reason == "play_end") _statPlayEnd = true;
    }
    // Read once, so that the play clock, the data source commit and the counter reset at the end
    // all act on the same mode.
    const bool final = _statPlayEnd.load();
    // A released player that never finished stopping, if any.
    const std::string unreleased = DeferDestructHelper::getInstance().stuckDescription();
    if (!unreleased.empty()) {
        _stat->setStat(VeloraStat::STAT_KEY_MEDIA_PLAY_UNABLE_RELEASE, std::string_view(unreleased), true);
    }
    // Stays 0 when nothing was played, and the frame rate further down is then left out.
    int64_t playedUs = 0;
    {
        // Guards the play clock fields. The scope ends before the players are collected, and
        // statSeekFigures takes the same mutex again later.
        std::lock_guard timing(_timingMutex);
        const int64_t now = nowUs();
        if (final) {
            // A start of -1 means the clock is not running. With 4000000 us gathered and a stretch
            // running for 1500000 us, the sum is 5500000 us and 5500 ms is reported.
            if (_realPlayStartUs >= 0) _realPlayDurationUs += now - _realPlayStartUs;
            _realPlayStartUs = -1;
            if (_realPlayDurationUs > 0) {
                playedUs = _realPlayDurationUs;
                _stat->setStat(VeloraStat::STAT_KEY_REAL_PLAY_DUR, static_cast<long long>(usToMs(playedUs)), true);
                // Emptied once reported, so the same play time cannot enter a later sum again.
                _realPlayDurationUs = 0;
            }
        } else {
            // The interim report adds the running stretch to a local value only. The members stay
            // as they are, so the next report again covers the whole time since the last reset.
            playedUs = _realPlayDurationUs + (_realPlayStartUs >= 0 ? now - _realPlayStartUs : 0);
            _stat->setStat(VeloraStat::STAT_KEY_REAL_PLAY_DUR, static_cast<long long>(usToMs(playedUs)), true);
        }
    }
    auto video = videoPlayer();
    auto audio = audioPlayer();
    auto subtitle = getSubtitlePlayer();
    // A missing player writes neither its key nor its figures. The shared pointers taken above
    // keep the three players alive while they are being collected.
    const auto collectPlayer = [this](velora::MediaTrackPlayer* player, std::string_view key) {
        if (player == nullptr) return;
        _stat->setStat(key, std::string_view("1"), true);
        player->onCollectStat(_stat);
    };
    collectPlayer(video.get(), VeloraStat::STAT_KEY_VIDEO_TRACK_EXISTS);
    collectPlayer(audio.get(), VeloraStat::STAT_KEY_AUDIO_TRACK_EXISTS);
    collectPlayer(subtitle.get(), VeloraStat::STAT_KEY_SUBTITLE_TRACK_PLAYED);

    _stat->setStat(VeloraStat::STAT_KEY_RESULT, result, true);
    if (_forceLoadingCount.load() > 0)
        _stat->setStat(VeloraStat::STAT_KEY_FORCE_LOADING, _forceLoadingCount.load(), true);
    if (_isLowMemory.load()) _stat->setStat(VeloraStat::STAT_KEY_LOW_MEM, 1, true);
    if (_settings) {
        _stat->setStat(VeloraStat::STAT_KEY_BUSINESS_UNIT,
                       std::string_view(_settings->get("rw.instance.business_unit")), true);
        _stat->setStat(VeloraStat::STAT_KEY_RENDER_ARCH, std::string_view(_settings->get("rw.instance.render_arch")),
                       true);
        _stat->setStat(VeloraStat::STAT_KEY_PCDN_INFO, std::string_view(_settings->get("rw.instance.pcdn_info")), true);
    }
    _statisticsCollector.collectStatisticsData(_stat.get());
    if (_dataSource) _dataSource->statCommit(final, _stat);
    if (auto generator = previewImageGenerator()) generator->onCollectStat(_stat);

    if (auto consumer = videoConsumerOf(video.get())) {
        consumer->onCollectStat(_stat.get());
        // Also keeps the division below from having a zero divisor. 150 completed frames over
        // 5000000 us of play give 150 * 1000000 / 5000000 = 30 frames per second.
        if (playedUs > 0) {
            const double fps = static_cast<double>(consumer->getRenderCompleteFrameCount()) * 1000000.0 /
                               static_cast<double>(playedUs);
            _stat->setStat(VeloraStat::STAT_KEY_REALFPS, fps, true, 2);
        }
    }
    if (audio) {
        if (auto consumer = audio->getConsumer()) consumer->onCollectStat(_stat.get());
    }

    statSeekFigures();

    const int64_t endPosMs = usToMs(getPositionUs(false));
    // A position of 0, or one under a millisecond, is left out rather than reported as 0.
    if (endPosMs != 0) _stat->setStat(VeloraStat::STAT_KEY_ENDPOS, static_cast<long long>(endPosMs), true);
    if (_playStatStatus.load() != 0) _stat->setStat(VeloraStat::STAT_KEY_ENDSTATUS, _playStatStatus.load(), true);
    const int64_t nowMs = usToMs(nowUs());
    // The value is the time elapsed since _createTimeMs, not a clock time. The same nowMs is used
    // again below, so the figures of one report share one moment.
    _stat->setStat(VeloraStat::STAT_KEY_ENDTIME, static_cast<long long>(nowMs - _createTimeMs), true);
    // Only the exact reason "manual" gets its own action name; all other reasons, the empty one
    // included, are reported as "velora".
    _stat->setStat(VeloraStat::STAT_KEY_EVENT_ACTION, std::string_view(reason == "manual" ? "velora_manual" : "velora"),
                   true);
    _stat->setStat(VeloraStat::STAT_KEY_PLAYER_TYPE, std::string_view("1"), true);

    // A started player reports the byte count that was stored earlier. One that has not started
    // has its count read from the data source now, and its time is measured from the start of init
    // up to this report.
    if (hasState(kStateStarted)) {
        if (_startNetworkBytes.load() > 0) {
            _stat->setStat(VeloraStat::STAT_KEY_PREPARED_BYTES, static_cast<long long>(_startNetworkBytes.load()),
                           true);
            if (_startToInitMs.load() > 0)
                _stat->setStat(VeloraStat::STAT_KEY_INIT_START_TIME, static_cast<long long>(_startToInitMs.load()),
                               true);
        }
    } else if (_dataSource) {
        _startNetworkBytes = _dataSource->getDownloadNetworkBytes();
        if (_startNetworkBytes.load() > 0) {
            _stat->setStat(VeloraStat::STAT_KEY_PREPARED_BYTES, static_cast<long long>(_startNetworkBytes.load()),
                           true);
            if (_initStartTimeMs.load() > 0)
                _stat->setStat(VeloraStat::STAT_KEY_INIT_STOP_TIME,
                               static_cast<long long>(nowMs - _initStartTimeMs.load()), true);
        }
    }

    // Counters that never moved are left out of the record instead of appearing as 0.
    const auto positive = [this](std::string_view key, int32_t value) {
        if (value > 0) _stat->setStat(key, value, true);
    };
    positive(VeloraStat::STAT_KEY_ADD_PLUGIN_SUBTITLE_COUNT, _pluginSubtitleAddCount.load());
    positive(VeloraStat::STAT_KEY_ADD_PLUGIN_SUBTITLE_SUCCESS_COUNT, _pluginSubtitleSuccessCount.load());
    positive(VeloraStat::STAT_KEY_ADD_PLUGIN_SUBTITLE_FAIL_COUNT, _pluginSubtitleFailCount.load());
    positive(VeloraStat::STAT_KEY_SUBTITLE_SELECT_COUNT, _subtitleSelectCount.load());
    positive(VeloraStat::STAT_KEY_AUDIO_SELECT_COUNT, _audioSelectCount.load());

    if (_settings) {
        // The instance's own options under their own names; what may carry a
        // secret stays out of the record.
        for (const auto& [name, value] : _settings->getInstanceOptions()) {
            // The name is checked before the value is used at all; what remains still goes through
            // reportedOptionValue, since a harmless name can hold a signed URL.
            if (isCredentialOption(name)) continue;
            _stat->setStat(name, std::string_view(reportedOptionValue(value)), false);
        }
    }
    _stat->setStat(VeloraStat::STAT_KEY_VELORA_INSTANCE_ID,
                   std::string_view(_settings ? _settings->get("rw.instance.velora_instance_id") : std::string()),
                   true);
    _stat->setStat(VeloraStat::STAT_KEY_MEDIA_PLAY_INSTANCE_COUNT, _sInstanceCount.load(), true);
    // The audio output here is never an OpenSL ES engine.
    _stat->setStat(VeloraStat::STAT_KEY_USE_OPENSLES, 0, true);
    _stat->setStat(VeloraStat::STAT_KEY_OPENSLES_REUSED, 0, true);
    _stat->setStat(VeloraStat::STAT_KEY_HW_INFO_LIVE, _isLive.load() ? 1 : 0, true);
    _stat->setStat(VeloraStat::STAT_KEY_LAST_PLAY_SPEED, static_cast<double>(_playbackSpeed.load()), true, 2);
    positive(VeloraStat::STAT_KEY_LOOP_PLAY_COUNT, _loopPlayCount.load());
    if (_initialPlaybackTimeUs.load() > 0)
        _stat->setStat(VeloraStat::STAT_KEY_INIT_PLAYBACK_TIME, static_cast<long long>(usToMs(_initialPlaybackTimeUs)),
                       true);
    {
        std::lock_guard lock(_visibilityMutex);
        // Visible time is reported only once the user's play begin time has been set.
        if (_userPlayBeginTimeUs > 0) {
            if (_containerVisible) {
                statVisibilityLocked(nowMs);
                // The running visible stretch is accounted up to nowMs, and the next one starts at
                // that same moment. Without this step a following report would count the stretch
                // from its old start again.
                _visibilityChangeMs = nowMs;
            }
            _stat->setStat(VeloraStat::STAT_KEY_CONTAINER_VISIBLE_TOTAL_DUR, static_cast<long long>(_visibleTotalMs),
                           true);
        }
    }
    int64_t frameDurationUs = 0;
    // The limit itself is not reported: 1000000 us is left out, 1500000 us is written as 1500.
    if (_metaData.getInt64(kMetaKeyAverageFrameDurationUs, frameDurationUs) && frameDurationUs > kLongFrameDurationUs) {
        _stat->setStat(VeloraStat::STAT_KEY_AVG_FRAME_DURATION_LARGR_1S_MS,
                       static_cast<long long>(frameDurationUs / 1000), true);
    }
    {
        std::lock_guard timing(_timingMutex);
        positive(VeloraStat::STAT_KEY_SLOW_SEEK_4S_COUNT, _seekCounters.slow4sCount);
        positive(VeloraStat::STAT_KEY_SLOW_SEEK_6S_COUNT, _seekCounters.slow6sCount);
    }
    positive(VeloraStat::STAT_KEY_MANUNAL_COLLECT_STAT_COUNT, _manualStatCount.load());
    statSlowTasks();
    if (_btypeFeature) _btypeFeature->onCollectStat(*_stat);
    // The last writer into the record. Anything new has to be set before the upload that follows,
    // or it misses this report.
    statControlCmdResult();

    if (_statProvider != nullptr) _statProvider->upload(_stat);
    // Only the two start counts are cleared, yet that is enough to silence the main groups in
    // statSeekFigures, which test them first. The other seek counters keep their values.
    if (final) {
        std::lock_guard timing(_timingMutex);
        _seekCounters.startCount = 0;
        _seekCounters.innerStartCount = 0;
    }
}

// Works on a copy taken under _timingMutex, so the figures belong together even if a seek ends
// meanwhile, and the lock is not held while _stat is written.
void MediaPlayer::statSeekFigures() {
    SeekCounters c;
    {
        std::lock_guard timing(_timingMutex);
        c = _seekCounters;
    }
    // The start count opens the whole group: with no start recorded, the finished and pre-render
    // counts are not written either. Within the group a count of 0 is reported as it is.
    if (c.startCount != 0) {
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_START_COUNT, c.startCount, true);
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_OVER_COUNT, c.overCount, true);
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_PRE_RENDER_COUNT, c.preRenderCount, true);
        // Below 1000 us the total would round to 0 ms, so both the total and the average are left
        // out.
        if (c.totalDurationUs >= 1000) {
            const long long ms = usToMs(c.totalDurationUs);
            _stat->setStat(VeloraStat::STAT_KEY_SEEK_TOTAL_DUR, ms, true);
            // The average is taken over finished seeks, not started ones, and in whole
            // milliseconds: 2500000 us over 3 finished seeks gives 2500 / 3 = 833. The check
            // avoids a division by zero while the first seek is still under way.
            if (c.overCount > 0) _stat->setStat(VeloraStat::STAT_KEY_SEEK_AV_DUR, ms / c.overCount, true);
        }
    }
    // The inner seeks have their own counters and follow the same rules as the group above.
    if (c.innerStartCount != 0) {
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_INNER_START_COUNT, c.innerStartCount, true);
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_INNER_OVER_COUNT, c.innerOverCount, true);
        if (c.innerTotalDurationUs >= 1000) {
            const long long ms = usToMs(c.innerTotalDurationUs);
            _stat->setStat(VeloraStat::STAT_KEY_SEEK_INNER_TOTAL_DUR, ms, true);
            if (c.innerOverCount > 0)
                _stat->setStat(VeloraStat::STAT_KEY_SEEK_INNER_AV_DUR, ms / c.innerOverCount, true);
        }
    }
    if (c.inBufferingCount > 0) _stat->setStat(VeloraStat::STAT_KEY_SEEK_IN_BUFFERING_COUNT, c.inBufferingCount, true);
    if (c.jumpBackCount > 0) {
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_JUMP_BACK_COUNT, static_cast<long long>(c.jumpBackCount), true);
        // Divided by the count first and turned into milliseconds after: 10000000 us over 3 jumps
        // gives 3333333 us, reported as 3333 ms.
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_JUMP_BACK_AVG_TIME_MS,
                       static_cast<long long>(c.jumpBackTotalUs / c.jumpBackCount / 1000), true);
    }
    if (c.jumpForwardCount > 0) {
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_JUMP_FORWARD_COUNT, static_cast<long long>(c.jumpForwardCount), true);
        _stat->setStat(VeloraStat::STAT_KEY_SEEK_JUMP_FORWARD_AVG_TIME_MS,
                       static_cast<long long>(c.jumpForwardTotalUs / c.jumpForwardCount / 1000), true);
    }
}

// Builds one text of "name,runs,average ms" entries joined by '|', the most frequent task first.
// Nothing is written when the counts add up to 0.
void MediaPlayer::statSlowTasks() {
    // Asked before the tasks are fetched, so that what the looper logs now can still be part of
    // this report.
    if (auto looper = turbo::Looper::defaultLooper()) looper->logSlowTaskIfNeeded(kSlowTaskThresholdUs);
    const auto all = turbo::SlowTaskLogger::getInstance().takeAll();
    std::vector<std::pair<std::string, turbo::SlowTaskLogger::SlowTaskInfo>> tasks(all.begin(), all.end());
    // Sorting by falling count makes the limit below drop the least frequent tasks; being stable,
    // it keeps tasks with equal counts in the order they were received.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    int64_t total = 0;
    std::string text;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const auto& [name, info] = tasks[i];
        // Added before the limit is tested, so the reported count can be larger than the sum of
        // the listed runs.
        total += info.count;
        if (i >= kMaxSlowTasksListed || info.count <= 0) continue;
        // Large enough for two commas, a full int, a full 64-bit number and the closing zero. The
        // name is appended separately because its length has no limit here.
        char line[64];
        // The check above guarantees a count over 0 for this division. A task "decode" with 4 runs
        // and 30000000 us in total gives 30000 / 4 = 7500 and the entry "decode,4,7500".
        std::snprintf(line, sizeof(line), ",%d,%lli", info.count,
                      static_cast<long long>(info.totalElapsedUs / 1000 / info.count));
        if (!text.empty()) text += '|';
        text += name;
        text += line;
    }
    if (total > 0) {
        _stat->setStat(VeloraStat::STAT_KEY_SLOW_TASK_COUNT, static_cast<long long>(total), true);
        _stat->setStat(VeloraStat::STAT_KEY_SLOW_TASKS, std::string_view(text), true);
    }
}

// Joins the results of the buffer control commands in list order. The key is written even when
// there are no commands, with an empty text.
void MediaPlayer::statControlCmdResult() {
    std::string text;
    // The data source keeps no start-up wait summary or buffering clock of
    // its own here: the last command hears no buffering time (0).
    const int64_t bufferingMs = -1;
    {
        // Held for the whole loop, so the list cannot change between finding the last command and
        // reading its result.
        std::lock_guard lock(_controlCmdMutex);
        for (size_t i = 0; i < _bufferControlCmds.size(); ++i) {
            // The test looks at the text, not the position: empty results at the front leave no
            // '|', while an empty one in the middle leaves two in a row.
            if (!text.empty()) text += '|';
            // Only the last command is told the time, and before its result is read, so that the
            // result can take it into account.
            if (i + 1 == _bufferControlCmds.size())
                _bufferControlCmds[i]->notifyCurrentBufferTimeWhenStat(std::max<int64_t>(bufferingMs, 0));
            text += _bufferControlCmds[i]->getStatResult();
        }
    }
    VLOGD("result:%s", text.c_str());
    // Written after the mutex is released, since only the loop needs the command list.
    _stat->setStat(VeloraStat::STAT_KEY_CMD_CONTROL_RESULT, std::string_view(text), true);
}

// Appends one line per call in the form type;elapsed;result;charset, with the raw text as a fifth
// field only if there is one. An SRT file added 250 ms after its creation with result 0 could read
// "srt;250000;0;utf-8".
void MediaPlayer::statAddPluginSubtitleResult(const std::shared_ptr<velora::PluginSubtitle>& subtitle, int result) {
    if (!subtitle) return;
    // Given in microseconds, unlike most times in the record. -1 stands for a subtitle without a
    // creation time, which keeps it apart from a real 0.
    const int64_t sinceUs = subtitle->createTimeUs > 0 ? nowUs() - subtitle->createTimeUs : -1;
    std::string line =
        subtitle->type + ";" + std::to_string(sinceUs) + ";" + std::to_string(result) + ";" + subtitle->charset;
    if (!subtitle->rawBase64.empty()) line += ";" + subtitle->rawBase64;
    _stat->appendStat(VeloraStat::STAT_KEY_ADD_PLUGIN_SUBTITLE_INFO, line);
}

}  // namespace r2
