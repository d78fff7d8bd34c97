// The download user between the player and the manager: play messages, the
// three pause reasons, option callbacks, and manager info turned into stream
// notices and presets.

#include <cstdlib>

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

void FFmpegDownloader::pause(DLManagerPauseReason reason) {
    mIsPaused = true;
    if (mDLManagerWrapper) mDLManagerWrapper->pause(self(), reason);
}

void FFmpegDownloader::resumeIfNeeded() {
    if (mIsStopCaching || mIsPausedByPreparedCache || mIsPausedByPreloadCompleted) return;
    mIsPaused = false;
    if (mDLManagerWrapper) mDLManagerWrapper->resume(self());
}

void FFmpegDownloader::onPlayMessage(r2::MediaPlayMessage kind, int64_t value1, int64_t /*value2*/,
                                     const std::string& /*text*/) {
    switch (kind) {
        case r2::kMediaPlayMessageT3:
            mIsT3Happened = true;
            break;
        case r2::kMediaPlayMessageStreamInfoParsed:
            mIsStreamInfoParsed = true;
            notifyStreamInfoParsedIfNeeded();
            notifyOpenStreamSuccess();
            break;
        case r2::kMediaPlayMessagePlayerSeek:
            if (mDLManagerWrapper) mDLManagerWrapper->notifyUserSeek(self());
            break;
        case r2::kMediaPlayMessagePreloadCompleted:
        case r2::kMediaPlayMessagePlayerStart: {
            auto user = self();
            mTaskQueue.post(TURBO_HERE, [user, kind] { user->onDeferredPlayMessage(kind); });
            break;
        }
        case r2::kMediaPlayMessageCaching:
            mIsStopCaching = value1 == 1;
            if (mIsStopCaching) {
                pause(kDLManagerPauseReasonStopCaching);
            } else {
                resumeIfNeeded();
            }
            break;
        case r2::kMediaPlayMessageStopBegin:
        case r2::kMediaPlayMessageStopBeginOther:
            mCleanReserveRegion = getCleanReserveRegion();
            break;
        case r2::kMediaPlayMessageOpenError:
            if (getDownloadUserRetryCount() == 0) collectStatWhenOpenInputError(value1);
            break;
        default:
            break;
    }
}

void FFmpegDownloader::onDeferredPlayMessage(r2::MediaPlayMessage kind) {
    if (kind == r2::kMediaPlayMessagePreloadCompleted) {
        if (mIsPlayerStarted) return;
        mIsPausedByPreloadCompleted = true;
        VLOGD("PLAYER_PRELOAD_COMPLETED");
        pause(kDLManagerPauseReasonPreloadCompleted);
        return;
    }
    mIsPlayerStarted = true;
    if (mIsPausedByPreloadCompleted) {
        mIsPausedByPreloadCompleted = false;
        VLOGD("PLAYER_START");
        resumeIfNeeded();
    }
}

void FFmpegDownloader::notifyStreamInfoParsedIfNeeded() {
    if (!mIsStreamInfoParsed || !mDLManagerWrapper) return;
    VLOGD("notifyStreamInfoParsed this:%p", static_cast<void*>(this));
    mDLManagerWrapper->notifyStreamInfoParsed(self());
}

void FFmpegDownloader::notifyOpenStreamSuccess() {
    if (mStreamListener) mStreamListener->onOpenStreamEvent(std::shared_ptr<MediaFileAccessor>(self()));
}

void FFmpegDownloader::onPlayableRanges(const std::shared_ptr<DLManagerListener::PlayableRanges>& ranges, int32_t value,
                                        bool flag1, bool flag2) {
    bool joined = false;
    {
        std::lock_guard guard(mMutex);
        if (isClosedOrInterruptedLocked()) return;
        if (mStream) mStream->onCachedPositionsUpdate(ranges, value, flag1, flag2);
        joined = mDLManagerWrapper != nullptr;
    }
    // Ranges may come while open is still joining; the pause needs the
    // wrapper, which is set once and then stays.
    if (joined) checkPrepareCacheEnough(ranges);
}

void FFmpegDownloader::checkPrepareCacheEnough(const std::shared_ptr<DLManagerListener::PlayableRanges>& ranges) {
    const int64_t cacheMs = _configCacheMsWhenPrepared;
    if (cacheMs < 1 || !isPrepared() || !ranges || ranges->empty()) return;
    const int64_t pos = getCurrentPlayTimePositionMs();
    const int64_t target = pos + cacheMs;
    for (const auto& [start, end] : *ranges) {
        const bool covers = pos != 0 ? start <= pos && pos <= end && start <= target && target <= end
                                     : end >= 0 && start <= target && target <= end;
        if (!covers) continue;
        mIsPausedByPreparedCache = true;
        _configCacheMsWhenPrepared = -1;
        pause(kDLManagerPauseReasonPreparedCacheReached);
        return;
    }
}

void FFmpegDownloader::onSetCachePrepared(const std::string& value) {
    const int n = std::atoi(value.c_str());
    if (n == 0 && mIsPausedByPreparedCache) {
        VLOGE("value %s, _configCacheMsWhenPrepared %lld", value.c_str(),
              static_cast<long long>(_configCacheMsWhenPrepared.load()));
        mIsPausedByPreparedCache = false;
        resumeIfNeeded();
    }
    _configCacheMsWhenPrepared = int64_t{n} * 1000;
}

void FFmpegDownloader::onSetShouldCacheInMobile(const std::string& value) {
    mIsNeedMobileFlowControl = value != "true";
    if (mDLManagerWrapper) mDLManagerWrapper->setNeedMobileFlowControl(self(), mIsNeedMobileFlowControl);
}

void FFmpegDownloader::onSetDlStrategyMaxTaskCount(const std::string& value) {
    VLOGD("onSetDlStrategyMaxTaskCount %s", value.c_str());
    if (mDLManagerWrapper) mDLManagerWrapper->onUpdateMaxTaskCount();
}

void FFmpegDownloader::onSetStartMultiSegmentAtTheBeginning(const std::string& value) {
    if (mDLManagerWrapper) mDLManagerWrapper->onSetStartMultiSegmentAtTheBeginning(value);
}

void FFmpegDownloader::onSetSwitchSameSource(const std::string& value, bool flag) {
    switchSameSourceFromOption(value, flag);
}

int FFmpegDownloader::switchSameSourceFromOption(const std::string& value, bool flag) {
    if (!mDLManagerWrapper) return 0;
    const auto [url, headers, options] = StringUtils::parseSwitchVideoOptionValue(value);
    if (url.empty()) {
        // Keep the full-width comma of this message.
        VLOGE("parse option error\uFF0C value:%s", value.c_str());
        return 0;
    }
    return mDLManagerWrapper->switchSameSource(url, headers, options, flag);
}

void FFmpegDownloader::onSetEnablePreview(const std::string& value) {
    if (mDLManagerWrapper) mDLManagerWrapper->enablePreview(self(), value);
}

void FFmpegDownloader::onSetDownloadSpecificData(const std::string& value) {
    if (mDLManagerWrapper) mDLManagerWrapper->downloadSpecificData(value);
}

int FFmpegDownloader::onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) {
    return mDLManagerWrapper ? mDLManagerWrapper->onCheckDLBufferLimitResume(reason, value1, value2, flag) : 0;
}

bool FFmpegDownloader::isDLBufferLimitPaused() {
    return mDLManagerWrapper ? mDLManagerWrapper->isDLBufferLimitPaused() : false;
}

void FFmpegDownloader::notifyMedia(int32_t code, int64_t value1, int64_t value2, const std::string& text) {
    if (mStream) mStream->notifyMediaMsg(code, value1, value2, text);
}

void FFmpegDownloader::onInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) {
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked() || type < DLInfoMsgFormat || type > DLInfoMsgSpecificDataPaths) return;
    const auto& wrapper = mDLManagerWrapper;
    switch (type) {
        case DLInfoMsgFormat:
            if (wrapper) mMediaType = wrapper->getMediaType();
            if (mMediaType == kDLMediaTypeM3u8Vod && mSettings && wrapper) {
                const int32_t count = wrapper->getM3u8TsCount();
                if (count >= 1) mSettings->__setPresetValue("ro.instance.ts_count", std::to_string(count));
            }
            break;
        case DLInfoMsgCompleted:
        case DLInfoMsgRunning:
            if (mStream && wrapper) {
                const int64_t downloaded = wrapper->getDownloadMediaBytes();
                const int64_t cached = wrapper->getCachedBytes();
                VLOGD("%lld %lld", static_cast<long long>(downloaded), static_cast<long long>(cached));
                mStream->onDataBytesUpdate(downloaded, cached, wrapper->getFileSize(self(), readIndex()));
            }
            if (type == DLInfoMsgCompleted) notifyMedia(1017, value1, value2, std::string());
            break;
        case DLInfoMsgRangeSupport:
            if (mStream && value1 == 0) mStream->notifyUnSeekable();
            notifyMedia(1016, value1, value2, std::string());
            break;
        case DLInfoMsgDataBytes: {
            if (mStreamListener) mStreamListener->onNetworkSpeed(static_cast<int>(value1), 0);
            if (!wrapper || !mStream) break;
            const int64_t now = nowMs();
            if (!wrapper->isFromPreload() && now - mLastDataBytesNotifyMs < kDataBytesNoticeIntervalMs) break;
            mLastDataBytesNotifyMs = now;
            mStream->onDataBytesUpdate(wrapper->getDownloadMediaBytes(), wrapper->getCachedBytes() + value2,
                                       wrapper->getFileSize(self(), readIndex()));
            break;
        }
        case DLInfoMsgServerAddress:
            r2::FFmpegDataSource::ReceiveServerIP(text, mInterruptCallback);
            break;
        case DLInfoMsgResponseHeaders:
            r2::FFmpegDataSource::ReceiveResponseHeader(text, mInterruptCallback);
            break;
        case DLInfoMsgContentLength:
            if (mSettings) mSettings->__setPresetValue("ro.instance.content_length", std::to_string(value1));
            mContentLength = value1;
            break;
        case DLInfoMsgCacheFilePath:
            if (mSettings) mSettings->__setPresetValue("ro.instance.cache_file_path", text);
            break;
        case DLInfoMsgTargetSizeReached:
            notifyMedia(1013, value1, value2, std::string());
            break;
        case DLInfoMsgPreloadInterrupted:
            notifyMedia(1014, value1, value2, std::string());
            break;
        case DLInfoMsgPreloadError:
            notifyMedia(1015, value1, value2, std::string());
            break;
        case DLInfoMsgSwitchSourceResult:
            notifyMedia(1010, value1, value2, std::string());
            break;
        case DLInfoMsgPreviewInfo:
            if (value1 < 0 || value1 == mId) notifyMedia(1018, value1, value2, text);
            break;
        case DLInfoMsgItemFailed:
            notifyMedia(1020, value1, value2, text);
            break;
        case DLInfoMsgIntercepted:
            notifyMedia(1021, value1, value2, text);
            break;
        case DLInfoMsgResolutionInfo:
            notifyMedia(1022, value1, value2, text);
            break;
        case DLInfoMsgSpecificDataPaths:
            notifyMedia(1023, value1, value2, text);
            break;
        default:
            break;
    }
}

}  // namespace velora
