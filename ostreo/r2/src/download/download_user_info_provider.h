#pragma once

// The playback-side questions that the download manager, its schedulers and
// its cache writer ask about one resource: read position, buffered time,
// options, interruptions and request-header hooks. A download user answers
// them for itself; the download-manager wrapper answers them for the resource
// (mostly by asking its main user). Every answer here is the neutral one for a
// party that does not know; only the two option lookups must be given.
// Implementations must be thread-safe: the manager's loop, the writer's loop
// and the demuxer's thread all ask, sometimes with a lock of theirs held, so
// an answer must never call back into the asker.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ostreo/r2/src/download/dl_media_data_entry.h"
#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/dl_types.h"

namespace net::qo {
class HttpParams;
}
namespace velora {
class MediaFileAccessor;
class SuggestSwitchSameSourceManager;
}  // namespace velora

class DownloadUserInfoProvider {
public:
    using PlayableRange = std::map<int64_t, int64_t>;
    using PreviewInfoSet = std::set<velora::DLPreviewInfoPtr, velora::PreviewInfoComparator>;
    using ReadingSampleEntries = std::map<int32_t, velora::DLMediaDataEntryPtr>;
    using StreamSampleEntries = std::map<int32_t, std::shared_ptr<velora::DLMediaDataEntryList>>;

    virtual ~DownloadUserInfoProvider() = default;

    virtual std::string getCurrentReadUrlIndex() { return {}; }
    virtual int64_t getCurrentReadPosition() { return -1; }
    virtual int32_t getCurrentOpeningTsNo() { return -1; }
    virtual int64_t getBitRate() { return -1; }
    virtual int64_t getDurationMs() { return -1; }
    virtual int64_t getCurrentPlayTimePositionMs() { return -1; }
    virtual int64_t getCurrentMaxBufferTimeMs() { return -1; }
    virtual int64_t getBufferDurationUs() { return -1; }
    virtual int64_t getFirstBufferTimeMs() { return -1; }
    virtual std::string getPlaybackSpeedHeader() { return {}; }
    virtual int32_t getMaxContinuousTaskErrorCount(velora::DLMediaType /*type*/, int32_t count) { return count; }
    virtual bool isT3Happened() { return false; }
    virtual bool isStreamInfoParsed() { return false; }
    virtual int64_t getTargetCacheMs() { return -1; }
    virtual int64_t getTargetDownloadSize() { return -1; }
    virtual bool isFromPreload() { return false; }
    virtual bool isPlaying() { return false; }
    virtual bool isDownloading() { return false; }
    virtual bool isOnlyDownload() { return false; }
    virtual int64_t getTimePositionMsByBytePosition(int64_t /*bytePosition*/, bool /*flag*/, int64_t /*hint*/) {
        return -1;
    }
    virtual std::shared_ptr<PlayableRange> getPlayableRange(PlayableRange& /*ranges*/) { return nullptr; }
    virtual int64_t getBytePositionByTimePositionMs(int64_t /*timeMs*/, int64_t /*hint*/) { return -1; }
    virtual int64_t getMaxVideoAudioPositionDelta() { return -1; }
    virtual int32_t getProxyInfo(const std::string& /*url*/, int32_t* /*type*/, std::string& /*host*/,
                                 int32_t* /*port*/, std::string& /*auth*/) {
        return -1;
    }
    virtual bool isDLBufferLimitOpen() { return false; }
    virtual bool onCheckDLBufferLimitPause(int64_t /*bufferedBytes*/) { return false; }
    virtual bool isInterruptedBySeek() { return false; }
    virtual bool isInterruptedBySeekOrSeeking() { return false; }
    virtual bool isReadingFirstAvPacketsAfterSeek() { return false; }
    virtual bool isReadInterrupted() { return false; }
    // Empty when unset, when the user is released or its reading interrupted.
    virtual std::string getSettingOption(const std::string& key) = 0;
    // The first non-empty of the three keys, else the default.
    virtual std::string getSettingOption(const std::string& key1, const std::string& key2, const std::string& key3,
                                         const std::string& defaultValue) = 0;
    virtual bool isEnablePerformanceOptimize() { return true; }
    virtual bool isConnectionPersistEnabled() { return false; }
    virtual bool shouldOpenPlaylistOnPlaylistReady() { return false; }
    virtual bool isAllowReuseDLTask() { return false; }
    virtual void onOpenStreamEvent(const std::shared_ptr<velora::MediaFileAccessor>& /*accessor*/) {}
    virtual void onFileDownloadComplete(const std::string& /*name*/, int64_t /*size*/) {}
    virtual void onFileDownloadProgressUpdate(const std::string& /*name*/) {}
    virtual int64_t getReadFrameRetryCount() { return 0; }
    virtual bool isBuffering() { return false; }
    virtual int32_t getDownloadUserRetryCount() { return -1; }
    virtual int32_t getMovType() { return -1; }
    virtual void getPreviewInfos(PreviewInfoSet& /*infos*/) {}
    virtual int64_t getMediaByteOffset() { return -1; }
    virtual bool isEnableDownloadTsDuringHlsParse() { return true; }
    virtual bool isLargeInterleavedAVOptimizeEnabled() { return false; }
    virtual std::shared_ptr<velora::SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() {
        return nullptr;
    }
    virtual bool needVerifyHttpContentType() { return false; }
    virtual bool isEnableTryHttpsUrl() { return false; }
    virtual bool isEnableTsGZip() { return false; }
    virtual int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() { return -1; }
    virtual int64_t getDefaultContinueReadToleranceWhenReschedule() { return 0; }
    virtual int32_t getUnexpectedSeekCount() { return 0; }
    virtual bool isNeedDetectCustomResponseHeader() { return false; }
    virtual void dealWithCustomResponseHeader(net::qo::HttpParams* /*params*/) {}
    virtual bool isNeedAddCustomRequestHeader() { return false; }
    virtual void addCustomRequestHeadersIfNeeded(int32_t /*kind*/, bool /*flag*/, std::string& /*headers*/) {}
    virtual std::shared_ptr<ReadingSampleEntries> findMovStreamsReadingSampleEntry() { return nullptr; }
    virtual std::shared_ptr<StreamSampleEntries> getAllStreamSampleEntries() { return nullptr; }
};
