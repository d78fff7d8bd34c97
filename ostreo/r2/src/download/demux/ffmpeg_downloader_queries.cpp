// The download user's answers to the manager's questions, and the file
// access it offers a stream listener.

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavformat/avio.h>
}

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/turbo/log.h"

namespace velora {

bool FFmpegDownloader::isPrepared() { return mStream ? mStream->getPrepareStatus() : false; }

int64_t FFmpegDownloader::getBitRate() { return mStream ? mStream->getBitRate() : -1; }
int64_t FFmpegDownloader::getDurationMs() { return mStream ? mStream->getDurationMs() : -1; }
int64_t FFmpegDownloader::getCurrentPlayTimePositionMs() {
    return mStream ? mStream->getCurrentPositionUs() / 1000 : -1;
}
int64_t FFmpegDownloader::getCurrentMaxBufferTimeMs() { return mStream ? mStream->getCurrentMaxBufferTimeMs() : -1; }
int64_t FFmpegDownloader::getBufferDurationUs() { return mStream ? mStream->getBufferDurationUs() : -1; }
int64_t FFmpegDownloader::getFirstBufferTimeMs() { return mStream ? mStream->getFirstBufferTimeMs() : -1; }
int64_t FFmpegDownloader::getTargetCacheMs() { return isPrepared() ? _configCacheMsWhenPrepared.load() : -1; }
int64_t FFmpegDownloader::getTargetDownloadSize() { return mStream ? mStream->getConfigPreloadSize() : -1; }
int64_t FFmpegDownloader::getTimePositionMsByBytePosition(int64_t bytePosition, bool flag, int64_t hint) {
    return mStream ? mStream->findMatchPosition(bytePosition, flag, hint) : 0;
}
std::shared_ptr<DownloadUserInfoProvider::PlayableRange> FFmpegDownloader::getPlayableRange(PlayableRange& ranges) {
    return mStream ? mStream->getPlayableRange(ranges) : nullptr;
}
int64_t FFmpegDownloader::getBytePositionByTimePositionMs(int64_t timeMs, int64_t hint) {
    return mStream ? mStream->findMatchBytePosition(timeMs, hint, r2::kPositionTypeNearest) : 0;
}
int64_t FFmpegDownloader::getMaxVideoAudioPositionDelta() {
    return mStream ? mStream->getMaxVideoAudioPositionDelta() : -1;
}
int32_t FFmpegDownloader::getProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                                       std::string& auth) {
    // Asked through the process-wide hook with this input's record; held
    // under the lock close takes, so the record outlives the question.
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked()) return 0;
    r2::FFmpegDataSource::GetProxyInfo(url, type, host, port, auth, mInterruptCallback);
    return 0;
}
bool FFmpegDownloader::isDLBufferLimitOpen() { return mDataSource ? mDataSource->isDLBufferLimitOpen() : false; }
bool FFmpegDownloader::onCheckDLBufferLimitPause(int64_t bufferedBytes) {
    return mStream ? mStream->onCheckDLBufferLimitPause(bufferedBytes) : false;
}
bool FFmpegDownloader::isInterruptedBySeek() { return mStream ? mStream->isInterruptedBySeek() : false; }
bool FFmpegDownloader::isInterruptedBySeekOrSeeking() {
    return mStream ? mStream->isInterruptedBySeekOrSeeking() : false;
}
bool FFmpegDownloader::isReadingFirstAvPacketsAfterSeek() {
    return mStream ? mStream->isReadingFirstAvPacketsAfterSeek() : false;
}
// Stock libavformat knows no stream of ours: its interrupt callback is what
// tells an abort, and a waiting read must end on it.
bool FFmpegDownloader::isReadInterrupted() {
    if (mStream && mStream->isInterrupted()) return true;
    std::lock_guard guard(mInterruptMutex);
    return mWaitInterrupt != nullptr && mWaitInterrupt->callback != nullptr &&
           mWaitInterrupt->callback(mWaitInterrupt->opaque) != 0;
}
void FFmpegDownloader::onFileDownloadComplete(const std::string& name, int64_t size) {
    if (mStreamListener) mStreamListener->onFileProcessComplete(name, size);
}
void FFmpegDownloader::onFileDownloadProgressUpdate(const std::string& name) {
    if (mStreamListener) mStreamListener->onFileProcessProgressUpdate(name);
}
int64_t FFmpegDownloader::getReadFrameRetryCount() { return mStream ? mStream->getReadFrameRetryCount() : 0; }
bool FFmpegDownloader::isBuffering() { return mStream ? mStream->isBuffering() : false; }
int32_t FFmpegDownloader::getDownloadUserRetryCount() { return mStream ? mStream->getRetryCount() : -1; }
void FFmpegDownloader::getPreviewInfos(PreviewInfoSet& infos) {
    if (mStream) mStream->getPreviewInfos(infos);
}
bool FFmpegDownloader::isEnableDownloadTsDuringHlsParse() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_DOWNLOAD_TS_DURING_HLS_PARSE)
                         : false;
}
bool FFmpegDownloader::isLargeInterleavedAVOptimizeEnabled() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_LARGE_INTERLEAVED_AV_OPTIMIZE)
                         : false;
}
std::shared_ptr<SuggestSwitchSameSourceManager> FFmpegDownloader::getSuggestSwitchSameSourceManager() {
    return mDataSource ? mDataSource->getSuggestSwitchSameSourceManager() : nullptr;
}
bool FFmpegDownloader::needVerifyHttpContentType() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_VERIFY_HTTP_CONTENT_TYPE) : false;
}
bool FFmpegDownloader::isEnableTryHttpsUrl() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_TRY_HTTPS_URL) : false;
}
bool FFmpegDownloader::isEnableTsGZip() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_TS_GZIP) : false;
}
int64_t FFmpegDownloader::getMaxKeepTaskTimeUsWhenUnexpectedSeek() {
    return mBTypeFeature ? mBTypeFeature->getMaxKeepTaskTimeUsWhenUnexpectedSeek() : -1;
}
int64_t FFmpegDownloader::getDefaultContinueReadToleranceWhenReschedule() {
    return mBTypeFeature ? mBTypeFeature->getDefaultContinueReadToleranceWhenReschedule() : 0;
}
bool FFmpegDownloader::isNeedDetectCustomResponseHeader() {
    return mBTypeFeature ? mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_DETECT_CUSTOM_RESPONSE_HEADER)
                         : false;
}
std::shared_ptr<DownloadUserInfoProvider::StreamSampleEntries> FFmpegDownloader::getAllStreamSampleEntries() {
    return mStream ? mStream->getAllStreamSampleEntries() : nullptr;
}

bool FFmpegDownloader::isAllowReuseDLTask() {
    if (!mIsAllowReuseDLTask) return false;
    if (mReuseDLTaskStrategy == 2 && !isT3Happened()) {
        VLOGD("T3 not happen");
        return false;
    }
    if (mReuseDLTaskStrategy == 3 && !isStreamInfoParsed()) {
        VLOGD("StreamInfo not parsed");
        return false;
    }
    if (!mStream) return false;
    return !mStream->isReadingFirstAvPacketsAfterSeek();
}

bool FFmpegDownloader::isNeedAddCustomRequestHeader() {
    if (!mBTypeFeature) return false;
    if (mAddCustomRequestHeaderState < 0) {
        mAddCustomRequestHeaderState =
            mBTypeFeature->isEnableFeature(VeloraBTypeFeature::FEATURE_ADD_CUSTOM_REQUEST_HEADER) ? 1 : 0;
    }
    return mAddCustomRequestHeaderState == 1;
}

void FFmpegDownloader::addCustomRequestHeadersIfNeeded(int32_t tsNo, bool flag, std::string& headers) {
    if (!mBTypeFeature) return;
    auto type = VeloraBTypeFeature::PLAY_ACTION_SEEK;
    if (tsNo < 0 || tsNo < mSeekTsRangeStart || tsNo > mSeekTsRangeEnd) {
        type = VeloraBTypeFeature::PLAY_ACTION_FIRST_PLAY;
        if (!flag) {
            type = mIsForwardSeekBeforeParse ? VeloraBTypeFeature::PLAY_ACTION_REQUEST_MOOV
                                             : VeloraBTypeFeature::PLAY_ACTION_NORMAL;
        }
    }
    const float speed = mDataSource ? mDataSource->getPlaybackSpeed() : 1.0f;
    mBTypeFeature->addCustomRequestHeadersIfNeeded(headers, type, speed);
}

std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> FFmpegDownloader::findMovStreamsReadingSampleEntry() {
    const int64_t position = mLastSeekPosition;
    if (mSampleEntryQueryPosition == position && mSampleEntryCache) return mSampleEntryCache;
    if (!mStream) return nullptr;
    mSampleEntryCache = mStream->findMovStreamsReadingSampleEntry(position);
    mSampleEntryQueryPosition = position;
    return mSampleEntryCache;
}

void FFmpegDownloader::dealWithCustomResponseHeader(net::qo::HttpParams* params) {
    if (!mBTypeFeature || params == nullptr) return;
    auto stream = mStream;
    mBTypeFeature->dealWithCustomResponseHeader(
        [params](const std::string& name) { return params->GetHeaderValue(name); },
        [stream](int32_t code, int64_t a, int64_t b, const std::string& text) {
            if (stream) stream->notifyMediaMsg(code, a, b, text);
        });
}

// --- MediaDataSourceObserver ---

void FFmpegDownloader::getDataSourceSize(int64_t& a, int64_t& b, int64_t& c) {
    if (mDLManagerWrapper) mDLManagerWrapper->getDataSourceSize(readIndex(), a, b, c);
}
int32_t FFmpegDownloader::getSupportRangeDetectResult() {
    return mDLManagerWrapper ? mDLManagerWrapper->getSupportRangeDetectResult() : -1;
}
bool FFmpegDownloader::isHttpLiveSingleStream() {
    return mDLManagerWrapper ? mDLManagerWrapper->isHttpLiveSingleStream() : false;
}
int64_t FFmpegDownloader::getRecentDownloadAvgSpeed(int64_t windowMs) {
    return mDLManagerWrapper ? mDLManagerWrapper->getRecentDownloadAvgSpeed(windowMs) : 0;
}
bool FFmpegDownloader::isFileCacheCompleted() {
    return mDLManagerWrapper ? mDLManagerWrapper->isFileCacheCompleted() : false;
}
int64_t FFmpegDownloader::getInitFileCachedBytes() {
    return mDLManagerWrapper ? mDLManagerWrapper->getInitFileCachedBytes() : -1;
}

// --- MediaFileAccessor ---

int FFmpegDownloader::getFileAvailableRanges(const std::string& name, std::map<int64_t, int64_t>& ranges) {
    return mDLManagerWrapper ? mDLManagerWrapper->getAvailableRangesWithDownloadFileName(name, ranges) : -1;
}
int64_t FFmpegDownloader::getFileSize(const std::string& name) {
    return mDLManagerWrapper ? mDLManagerWrapper->getFileSizeWithDownloadFileName(name) : -1;
}
std::string FFmpegDownloader::getMIMEType(const std::string& name) {
    return mDLManagerWrapper ? mDLManagerWrapper->getMIMETypeWithDownloadFileName(name) : std::string();
}
bool FFmpegDownloader::isFileCompleted(const std::string& name) {
    return mDLManagerWrapper ? mDLManagerWrapper->isDownloadFileCompleted(name) : false;
}
int FFmpegDownloader::getFileMediaType() {
    return mDLManagerWrapper ? mDLManagerWrapper->getMediaType() : kDLMediaTypeUnknown;
}
std::string FFmpegDownloader::getDownloadDir() {
    return mDLManagerWrapper ? mDLManagerWrapper->getDownloadDir() : std::string();
}
std::string FFmpegDownloader::getMainFileName() {
    return mDLManagerWrapper ? mDLManagerWrapper->getMainFileName() : std::string();
}

bool FFmpegDownloader::requestFile(const std::string& name, int64_t start, int64_t /*end*/) {
    std::lock_guard guard(mFileAccessMutex);
    if (!mDLManagerWrapper) return false;
    if (mDLManagerWrapper->getMediaType() == kDLMediaTypeFile) return seek(start, SEEK_SET) >= 0;
    if (name.empty()) return true;
    int n = std::atoi(name.c_str());
    if (n < 0) n = 0;
    const std::string index = mDLManagerWrapper->getMainUrlIndex();
    const std::string path = index + std::string(CacheUtils::ContentsSuffix) + "/" + name;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".key") == 0) {
        setReadIndex(path);
        return mDLManagerWrapper->hlsOpenKey(path, n) == 0;
    }
    const int32_t next = mDLManagerWrapper->findNextNeedDownloadTs();
    if (next >= 0 && next <= n && n <= next + 3) {
        VLOGI("requested ts is in range and will be scheduled for download soon, startTsNo:%d, requestedTsNo:%d", next,
              n);
        return true;
    }
    mOpeningTsNo = n;
    setReadIndex(path);
    return mDLManagerWrapper->hlsOpenTs(path, mOpeningTsNo.load()) == 0;
}

}  // namespace velora
