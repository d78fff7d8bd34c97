/*
 * Turns the counters, flags and texts of one download manager into keyed entries on a VeloraStat.
 * The report takes the host's facts first, copies the shared texts under the state lock, and does
 * the writing after that lock is released, loading counters as it goes. Many entries pass a guard
 * first, so a key that is absent usually means there was nothing to tell, while others go out on
 * each call. The task dump comes last, because whether it is made depends on the result and exit
 * duration read back from the stat.
 */
#include "ostreo/r2/src/download/manager/dl_stat_report.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostreo/r2/src/download/task/dl_m3u8_live_playlist_updater.h"
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/hls/dl_hls_session.h"
#include "ostreo/r2/src/download/manager/dl_flow_control.h"
#include "ostreo/r2/src/download/manager/dl_source_switch.h"
#include "ostreo/r2/src/download/manager/dl_stat_registry.h"
#include "ostreo/r2/src/download/manager/dl_task_message_state.h"
#include "ostreo/r2/src/download/manager/dl_transfer_figures.h"
#include "ostreo/r2/src/download/net/net_manager_adapter.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace dl {

// Parts is copied, but its members are references, so the host and the five collaborators must
// outlive the report.
DLStatReport::DLStatReport(DLStatReportHost& host, Parts parts) : _host(host), _parts(parts) {}

// The report is not one snapshot: the facts are taken at the start, while the counters are loaded
// one by one and may move on in between.
void DLStatReport::collect(velora::VeloraStat* stat) {
    if (!stat) return;
    const DLTransferFigures& figures = _parts.figures;
    // Taken before the state lock below: detectRecord is read under that same mutex, which is not
    // recursive, so a call from inside the locked block could deadlock.
    const DLStatFacts facts = _host.facts();
    using S = velora::VeloraStat;
    // Narrows to int, so byte counts, time sums and other figures that may pass 32 bits belong in
    // setInt64.
    auto setInt = [&](std::string_view key, int64_t v) { stat->setStat(key, static_cast<int>(v), true); };
    // int64_t is long on some platforms; the cast picks the long long overload there too.
    auto setInt64 = [&](std::string_view key, int64_t v) { stat->setStat(key, static_cast<long long>(v), true); };
    auto setText = [&](std::string_view key, const std::string& v) { stat->setStat(key, std::string_view(v), true); };

    // Read once, so that the guard, the divisor of the averages and the reported count agree even
    // while connections are being added. The division drops the remainder: a send time sum of 901
    // over 4 connections is reported as 225.
    const int32_t connected = figures.connectedCount.load();
    if (connected > 0) {
        // This average arrives ready made in the facts and is not divided here; its default of -1
        // keeps the key out.
        const int32_t avg = facts.normalConnectAvgTimeMs;
        if (avg > 0) setInt64(S::STAT_KEY_CONNEDTED, avg);
        setInt64(S::STAT_KEY_SEND, figures.sendTimeSum.load() / connected);
        setInt64(S::STAT_KEY_RECVED, figures.firstByteTimeSum.load() / connected);
        setInt64(S::STAT_KEY_TOTAL_RECEIVED_TIME, figures.receivedTimeSum.load() / connected);
        setInt(S::STAT_KEY_TASK_COUNT, connected);
        if (figures.reusedConnectCount.load() > 0) {
            setInt64(S::STAT_KEY_KEEPALIVE_COUNT, figures.reusedConnectCount.load());
        }
    }
    if (facts.createdTaskCount > 0) {
        setInt(S::STAT_KEY_DLTASK_CREATED_COUNT, facts.createdTaskCount);
        const int32_t interrupted = facts.taskInterruptCount;
        if (interrupted > 0) {
            VLOGD("taskInterruptCount:%d", interrupted);
            setInt(S::STAT_KEY_DLTASK_INTERRUPT_COUNT, interrupted);
        }
    }
    if (_parts.messages.finishedTaskCount.load() > 0)
        setInt(S::STAT_KEY_DLTASK_FINISH_COUNT, _parts.messages.finishedTaskCount.load());
    setInt(S::STAT_KEY_STORAGE_TYPE, 0);
    // The guard also keeps the average from dividing by zero. A sum of 50 ms over 3 lookups is
    // reported as 16.
    if (figures.dnsCount.load() != 0) {
        setInt64(S::STAT_KEY_DNS_MAX, figures.dnsMaxMs.load());
        setInt64(S::STAT_KEY_DNS_AVG, figures.dnsSumMs.load() / figures.dnsCount.load());
    }

    std::string switchUrl, contentType, contentEncoding, segmentErrorText, redirFrom, redirTo, serverIp;
    std::string defaultResolution, highestResolution, defaultBandwidth, maxBandwidth, notSupportReason;
    const std::string userTypes = _parts.registry.userTypes();
    velora::DLHLSParserPtr parser;
    {
        // Only copies are made under the lock. The calls to the host, the session and the stat
        // come after it, so they neither hold up other users of the lock nor deadlock if they take
        // it themselves.
        std::lock_guard guard(_host.stateLock());
        switchUrl = _parts.switching.url;
        contentType = _parts.messages.contentType;
        contentEncoding = _parts.messages.contentEncoding;
        segmentErrorText = _parts.messages.segmentErrorText;
        redirFrom = _parts.messages.lastRedirectFrom;
        redirTo = _parts.messages.lastRedirectTo;
        serverIp = _parts.messages.serverIp;
        notSupportReason = facts.detectRecord;
    }
    const auto hls = _host.hlsSession();
    // The session is never null, but the parser is tested before each use below; a new use needs
    // the same test.
    parser = hls->getParser();
    // Until the parse is finished these four texts stay empty, and empty texts are not written
    // further down.
    if (hls->isHlsParseFinished()) {
        defaultResolution = hls->getDefaultResolution();
        highestResolution = hls->getHighestResolution();
        defaultBandwidth = hls->getDefaultBandwidth();
        maxBandwidth = hls->getMaxBandwidth();
    }

    if (_parts.switching.requested.load()) {
        setInt(S::STAT_KEY_SWITCH_SRC, 1);
        if (!switchUrl.empty()) setText(S::STAT_KEY_SWITCH_SAME_SOURCE_URL, _host.urlForReport(switchUrl));
        setInt(S::STAT_KEY_SWITCH_SAME_SOURCE_STATE, _parts.switching.state.load());
        // The failed type goes out in whatever state the switch is, so it has to be read together
        // with the state; the code is added only for a failed switch.
        setInt(S::STAT_KEY_SWITCH_SAME_SOURCE_FAILED_TYPE, _parts.switching.failedType.load());
        if (_parts.switching.state.load() == kDLSwitchStateFailed) {
            setInt(S::STAT_KEY_SWITCH_SAME_SOURCE_FAILED_CODE, _parts.switching.failedCode.load());
        }
    }
    if (!userTypes.empty()) setText(S::STAT_KEY_DOWNLOADER_USER_TYPE, userTypes);
    // Kept in a local because the detected task count is compared with it further down.
    const int32_t configuredMaxTasks = _parts.flow.configMaxTaskCount.load();
    setInt(S::STAT_KEY_CACHE_THREAD, configuredMaxTasks);
    setInt(S::STAT_KEY_HTTP_FEATURE, static_cast<int32_t>(_parts.messages.transferKind.load()));
    if (!contentType.empty()) setText(S::STAT_KEY_HTTP_CONTENT_TYPE, contentType);
    if (!contentEncoding.empty()) setText(S::STAT_KEY_HTTP_CONTENT_ENCODING, contentEncoding);
    setInt(S::STAT_KEY_USED_DEST_URL, facts.preferRedirectUsed ? 1 : 0);
    setInt(S::STAT_KEY_ENABLE_DEST_URL, facts.preferRedirectConfigured ? 1 : 0);
    setInt(S::STAT_KEY_PRELOAD_AGENT, facts.preloadAgent);
    if (hls->isMasterPlaylist()) setText(S::STAT_KEY_HLS_IS_VARIANTS, "1");
    if (parser) {
        // The session's count wins when it is positive; otherwise the parser's is used. With 0
        // from the session and 3 from the parser, 3 is reported.
        const int32_t count = hls->getPlaylistCount() > 0 ? hls->getPlaylistCount() : parser->getPlaylistCount();
        // The resolutions and bandwidths hang on this count: when it is 0 they are left out even
        // if the session has filled them.
        if (count > 0) {
            setInt(S::STAT_KEY_HLS_PLAYLIST_COUNT, count);
            if (!defaultResolution.empty()) setText(S::STAT_KEY_HLS_DEFAULT_RESOLUTION, defaultResolution);
            if (!highestResolution.empty()) setText(S::STAT_KEY_HLS_HIGHEST_RESOLUTION, highestResolution);
            if (!defaultBandwidth.empty()) setText(S::STAT_KEY_HLS_DEFAULT_BAND_WIDTH, defaultBandwidth);
            if (!maxBandwidth.empty()) setText(S::STAT_KEY_HLS_MAX_BAND_WIDTH, maxBandwidth);
        }
        if (parser->segmentCount() > 0) setInt(S::STAT_KEY_HLS_TS_COUNT, parser->segmentCount());
        if (parser->getKeyMethod() != 0) setInt(S::STAT_KEY_HLS_KEY_TYPE, parser->getKeyMethod());
        // -1 is the only length held back, so a playlist of length 0 is still reported.
        if (hls->getPlaylistContentLength() != -1) {
            setInt64(S::STAT_KEY_M3U8_MAIN_INDEX_FILE_SIZE, hls->getPlaylistContentLength());
        }
        // The result means something only when such a download was started, so the two keys go out
        // together or not at all.
        if (hls->isTsDownloadStartedDuringHlsParse()) {
            setInt(S::STAT_KEY_STARTED_DOWNLOAD_TS_DURING_HLS_PARSE, 1);
            setInt(S::STAT_KEY_DOWNLOAD_TS_DURING_HLS_PARSE_RESULT, hls->getTsDuringHlsParseState());
        }
    }
    setInt(S::STAT_KEY_PLAY_DL_SEGMENT_STRATEGY_MAX_TASK_COUNT, facts.maxTaskCount);
    setInt(S::STAT_KEY_PLAY_DL_SEGMENT_ERROR_CODE, _parts.messages.segmentErrorCode.load());
    if (!segmentErrorText.empty()) setText(S::STAT_KEY_PLAY_DL_SEGMENT_ERROR_MSG, segmentErrorText);
    const int32_t rangeResult = facts.supportRangeDetectResult;
    setInt(S::STAT_KEY_SUPPORT_RANGE_REQUEST, rangeResult);
    // Only 0 brings the reason along, and it is written even when its text is empty. The default
    // of -1 is reported without one.
    if (rangeResult == 0)
        stat->setStat(S::STAT_KEY_NOT_SUPPORT_RANGE_REQUEST_REASON, std::string_view(notSupportReason), true);
    // Here too -1 keeps the key out, while 0 is a real answer and is written.
    if (_parts.messages.tsSupportRangeRequest.load() != -1)
        setInt(S::STAT_KEY_TS_SUPPORT_RANGE_REQUEST, _parts.messages.tsSupportRangeRequest.load());
    const int32_t detected = facts.detectMaxSupportTaskCount;
    // Reported only when it tells more than the configured count: with 4 configured, a detected 2
    // is written, while 4 or INT32_MAX is not.
    if (detected != INT32_MAX && detected != configuredMaxTasks) {
        setInt(S::STAT_KEY_DETECT_SUPPORT_MAX_TASK_COUNT, detected);
    }
    if (_parts.messages.downloadMediaBytes.load() > 0)
        setInt64(S::STAT_KEY_DOWNLOAD_MEDIA_BYTES, _parts.messages.downloadMediaBytes.load());
    if (_parts.messages.downloadNetworkBytes.load() > 0)
        setInt64(S::STAT_KEY_DOWNLOAD_NETWORK_BYTES, _parts.messages.downloadNetworkBytes.load());
    if (std::string v = _host.option("a_ext"); !v.empty()) setText(S::STAT_KEY_EXT, v);
    if (std::string v = _host.option("a_ext1"); !v.empty()) setText(S::STAT_KEY_EXT1, v);
    // A time of 0 means the event has not happened, so no event is recorded; the same holds for
    // the redirect, connect and first data times below.
    if (facts.firstStartDownloadTimeUs > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(S::STAT_KEY_PLAY_EVENT_FIRST_START_DOWNLOAD,
                                                     facts.firstStartDownloadTimeUs);
    }
    if (figures.firstRedirectTimeUs.load() > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(S::STAT_KEY_PLAY_EVENT_FIRST_REDIRECT,
                                                     figures.firstRedirectTimeUs.load());
    }
    if (figures.firstConnectedTimeUs.load() > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(S::STAT_KEY_PLAY_EVENT_FIRST_CONNECTED,
                                                     figures.firstConnectedTimeUs.load());
    }
    // This is a duration and not a point in time: 0 ms is a valid result, so only negative values
    // are left out.
    if (figures.firstDnsTimeMs.load() >= 0) {
        setInt64(S::STAT_KEY_FIRST_ELAPSED_TIME_DNS_RESOLVE, figures.firstDnsTimeMs.load());
    }
    if (figures.firstReceiveDataTimeUs.load() > 0) {
        stat->statPlayPerformanceEventStatIfNotExist(S::STAT_KEY_PLAY_EVENT_FIRST_RECEIVE_DATA,
                                                     figures.firstReceiveDataTimeUs.load());
    }
    if (std::string v = _host.option("a_pcdn_info"); !v.empty()) setText(S::STAT_KEY_PCDN_INFO, v);
    // Redirect URLs go through urlForReport, as the switch URL does; a URL added to the report
    // should take the same way.
    if (!redirFrom.empty()) setText(S::STAT_KEY_REDIR_FROM_URL, _host.urlForReport(redirFrom));
    if (!redirTo.empty()) setText(S::STAT_KEY_REDIR_URL, _host.urlForReport(redirTo));
    if (facts.ignoreRedirectUrl) setText(S::STAT_KEY_IGNORE_REDIRECT_URL, "1");
    if (!serverIp.empty()) setText(S::STAT_KEY_IP, serverIp);
    if (facts.secondSegmentErrorCount > 0) setInt64(S::STAT_KEY_SECOND_SEGMENT_ERROR, facts.secondSegmentErrorCount);
    if (facts.reuseTaskCount > 0) setInt(S::STAT_KEY_REUSE_DLTASK_COUNT, facts.reuseTaskCount);
    if (parser && parser->hasDiscontinuity()) setText(S::STAT_KEY_M3U8_HAS_DISCONTINUITY, "1");
    if (parser && parser->hasByteRange()) setText(S::STAT_KEY_M3U8_HAS_BYTE_RANGE, "1");
    if (parser && hls->hasAlternateMedia()) setText(S::STAT_KEY_M3U8_HAS_ALTERNATE_MEDIA, "1");
    if (facts.restartBadTaskCount > 0) setInt(S::STAT_KEY_RESTART_BAD_TASK_COUNT, facts.restartBadTaskCount);
    if (auto updater = hls->getLivePlaylistUpdater()) updater->onCollectStat(stat);
    const auto moduleType = static_cast<int32_t>(net::qo::NetManagerAdapter::Instance().GetNetModuleType());
    if (moduleType != 0) setInt(S::STAT_KEY_NET_MODULE_TYPE, moduleType);
    // With a status of 0 the interval is dropped as well, so its default of -1 does not show up as
    // a figure.
    if (facts.previewStatus != 0) {
        setInt(S::STAT_KEY_PREVIEW_SCHEDULER_STATUS, facts.previewStatus);
        setInt64(S::STAT_KEY_PREVIEW_SCHEDULER_TS_INTERVAL_MS, facts.previewIntervalMs);
    }
    // The retry count depends on the error count and not on itself: 3 errors with 0 retries writes
    // both, which shows that no retry was made.
    if (figures.http202ErrorCount.load() > 0) {
        setInt(S::STAT_KEY_HTTP_202_ERROR_COUNT, figures.http202ErrorCount.load());
        setInt(S::STAT_KEY_HTTP_202_RETRY_COUNT, figures.http202RetryCount.load());
    }
    if (facts.cacheFileDeletedCount > 0) setInt(S::STAT_KEY_CACHE_FILE_DELETED_COUNT, facts.cacheFileDeletedCount);
    // Sequence 0 counts as present. The entry is only a flag; the number itself is not reported.
    if (parser && parser->getMediaSequence() >= 0) setText(S::STAT_KEY_M3U8_HAS_MEDIA_SEQUENCE, "1");
    setInt(S::STAT_KEY_DL_MANAGER_STATE, facts.state);
    if (_parts.flow.pauseReason.load() > 0) setInt(S::STAT_KEY_DL_MANAGER_PAUSE_REASON, _parts.flow.pauseReason.load());
    if (_parts.flow.pausedSinceCacheFullInMobile.load())
        setInt(S::STAT_KEY_PAUSED_SINCE_CACHE_FULL_IN_MOBILE, _parts.flow.pauseReason.load());
    if (_parts.flow.bufferLimitPaused.load()) setInt(S::STAT_KEY_DLBUFFER_LIMIT_PAUSE, 1);
    const bool timerStarted = facts.schedulerTimerStarted;
    setInt(S::STAT_KEY_DL_SCHEDULER_IS_STARTED, timerStarted ? 1 : 0);
    // A stop reason is given only while the timer is not running. 0 is a reason like the others,
    // and a negative value means none was noted.
    if (!timerStarted && facts.schedulerTimerStopReason >= 0) {
        setInt(S::STAT_KEY_DL_STOP_SCHEDULER_TIMER_REASON, facts.schedulerTimerStopReason);
    }
    // Hits and misses have guards of their own, so a run with hits only reports no miss average
    // and does not divide by zero.
    if (figures.cdnHitCount.load() > 0) {
        setInt(S::STAT_KEY_CDN_CACHE_HIT_COUNT, figures.cdnHitCount.load());
        setInt64(S::STAT_KEY_CDN_CACHE_HIT_AVERAGE_COST_TIME_MS,
                 figures.cdnHitTimeSum.load() / figures.cdnHitCount.load());
    }
    if (figures.cdnMissCount.load() > 0) {
        setInt(S::STAT_KEY_CDN_CACHE_MISS_COUNT, figures.cdnMissCount.load());
        setInt64(S::STAT_KEY_CDN_CACHE_MISS_AVERAGE_COST_TIME_MS,
                 figures.cdnMissTimeSum.load() / figures.cdnMissCount.load());
    }
    // These flags are written only when set, so an absent key reads as false, unlike the 0 or 1
    // entries above.
    if (_parts.switching.autoSwitchedM3u8Url.load()) setText(S::STAT_KEY_AUTO_SWITCH_M3U8_URL, "1");
    if (_parts.switching.httpsFallbackUsed.load()) setText(S::STAT_KEY_REREY_HTTPS_URL, "1");
    if (facts.largeInterleavedSwitched) setText(S::STAT_KEY_LARGE_INTERLEAVED_AV_OPTIMIZED, "1");
    _host.collectSchedulerStat(stat);

    // Task dump: always for an abnormal playback, else only at a detailed level.
    const std::string result = stat->get(S::STAT_KEY_RESULT);
    const std::string exitDur = stat->get(S::STAT_KEY_PLAY_ALL_EXIT_DUR);
    // strtoll yields 0 for an empty or non-numeric text, so such a result does not count as
    // abnormal. The duration must exceed the limit: with a limit of 3000, 3000 is normal and 3001
    // is abnormal. Both values have to be on the stat before collect is called.
    const bool abnormal = std::strtoll(result.c_str(), nullptr, 10) != 0 ||
                          std::strtoll(exitDur.c_str(), nullptr, 10) > facts.uploadQonetStatBufExitMs;
    // A normal playback below level 4 ends here, so a figure meant for each report must be written
    // above this line.
    if (!abnormal && stat->getLevel() < 4) return;
    // The tasks are marked for reports of their own only when the playback was abnormal and the
    // upload is enabled; a dump made for the level alone passes false.
    setText(S::STAT_KEY_DL_TASK_STATE, _host.taskDump(abnormal && facts.uploadQonetStat));
}

}  // namespace dl
