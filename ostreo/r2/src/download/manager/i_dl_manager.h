#pragma once

// What the download-manager wrapper needs of the download manager of one
// resource: lifecycle, the settings the wrapper derives from its users, and
// the operations users reach through the wrapper. The manager implements it;
// the wrapper calls it from the demuxer's thread, the users' loops and the
// watch-later caller, sometimes under its own state lock, so implementations
// must be thread-safe and must not call back into the wrapper's start, stop,
// pause or resume. A manager is always owned through a shared pointer.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/download_user_info_provider.h"
#include "ostreo/r2/src/download/manager/dl_manager_types.h"

struct AVDictionary;

namespace velora {

class DLManagerListener;
class StatisticsCollector;
class VeloraStat;

class IDLManager {
public:
    using Options = std::map<std::string, std::string>;

    virtual ~IDLManager() = default;

    // The wrapper hands itself over on every join; the manager keeps both
    // until it stops, which is what ends the wrapper-manager cycle.
    virtual void setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>& provider) = 0;
    virtual void setListener(const std::shared_ptr<DLManagerListener>& listener) = 0;

    // 0 started, -1 failed.
    virtual int start(const std::string& url, const std::shared_ptr<Options>& options, bool suppressRunningInfo) = 0;
    virtual int stop() = 0;
    virtual int pause(DLManagerPauseReason reason) = 0;
    virtual int resume() = 0;
    virtual bool isNotStarted() = 0;
    virtual bool isPaused() = 0;
    // True when there is nothing to start: complete, or failed (then the
    // listener has heard the error).
    virtual bool checkCompletedOrError() = 0;
    virtual bool isHttpLiveSingleStream() = 0;
    virtual bool isM3u8LiveStream() = 0;

    virtual void setMaxTaskCount(int32_t count) = 0;
    virtual void setSegmentSize(int64_t size) = 0;
    virtual void notifyMainUserChanged() = 0;
    virtual void setFlowControlLimit(bool precise, int64_t wifiMax, int64_t wifiMin, bool needMobile, int64_t mobileMax,
                                     int64_t mobileMin) = 0;
    virtual void setNeedPausedScheduleWhenError(bool flag) = 0;
    virtual int64_t getDownloadMediaBytes() = 0;
    virtual int64_t getFileSize(const std::string& urlIndex) = 0;
    virtual std::string getFileFullPath() = 0;
    virtual bool isNotifiedSupportRangeRequestResult() = 0;
    virtual int32_t getSupportRangeDetectResult() = 0;

    virtual int read(const std::string& urlIndex, int64_t position, uint8_t* buffer, int size) = 0;
    // How many times the entry's bytes were dropped for another version of
    // the server's; a reader inside it must not read on when it changes.
    virtual uint64_t getEntryVersion(const std::string& /*urlIndex*/) { return 0; }
    virtual int notifySeeked(ReadPositionChangeReason reason) = 0;
    virtual int hlsOpenPlaylist(const std::string& url, AVDictionary** options) = 0;
    virtual int hlsOpenTs(const std::string& urlIndex, const int32_t& tsNo) = 0;
    virtual int hlsOpenKey(const std::string& urlIndex, const int32_t& sequenceNo) = 0;
    virtual int hlsOpenInitSection(const std::string& urlIndex, int32_t sequenceNo, int32_t initSectionNo) = 0;
    virtual int32_t getM3u8InitSectionNo(int32_t sequenceNo) = 0;
    // A segment whose key is at `keyUrl`: the first from `from` on, else the
    // first before it; -1 when no segment names it.
    virtual int32_t getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from) = 0;
    // The first segment whose init section is at `url`; -1 when none is.
    virtual int32_t getM3u8InitSectionSegmentNo(const std::string& /*url*/) { return -1; }
    // The back-up host record text of the manager's request parameters.
    virtual void setBackRecord(const std::string& record) = 0;
    virtual int onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) = 0;
    virtual bool isDLBufferLimitPaused() = 0;
    virtual void notifyStreamInfoParsed() = 0;
    virtual void notifyUserSeek() = 0;
    virtual int markWatchLater(bool mark) = 0;
    virtual std::string getWatchLaterInfo(const std::string& key) = 0;
    virtual void addStatisticsCollector(StatisticsCollector* collector) = 0;
    virtual void appendUserType(const std::string& type) = 0;
    virtual void getStatData(VeloraStat* stat) = 0;
    virtual DLMediaType getMediaType() = 0;
    virtual int32_t getM3u8TsCount() = 0;
    virtual int64_t getParsedFileSize() = 0;
    // Bytes of the manager's file in its cache writer; 0 without a writer.
    virtual int64_t getCachedBytes() = 0;
    virtual int32_t getM3U8SegmentNo(const char* url, int64_t byteOffset) = 0;
    virtual int32_t getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo) = 0;
    virtual int32_t getTsNoByTimeMs(int64_t timeMs) = 0;
    virtual int32_t getM3u8TsDurationMs(int32_t tsNo) = 0;
    virtual void onContainerFormat(const char* format) = 0;
    virtual int onSetStartMultiSegmentAtTheBeginning(const std::string& text) = 0;
    virtual int switchSameSource(const std::string& url, const Options& headers, const Options& options, bool flag,
                                 bool internal, bool fallback) = 0;
    virtual void enablePreview(int32_t userId, const std::string& params) = 0;
    virtual void downloadSpecificData(const std::string& params) = 0;
    virtual std::string getDownloadDir() = 0;
    virtual std::string getMainFileName() = 0;
    virtual int getAvailableRangesWithFileIdentity(const std::string& name, std::map<int64_t, int64_t>& ranges) = 0;
    virtual int64_t getFileSizeWithFileIdentity(const std::string& name) = 0;
    virtual std::string getMIMETypeWithFileIdentity(const std::string& name) = 0;
    virtual bool isDownloadFileCompleted(const std::string& name) = 0;
    virtual bool isFileCacheCompleted() = 0;
    virtual int64_t getInitFileCachedBytes() = 0;
    virtual int32_t findNextNeedDownloadTs() = 0;
    virtual void getDataSourceSize(const std::string& name, int64_t& a, int64_t& b, int64_t& c) = 0;
    virtual int64_t getRecentDownloadAvgSpeed(int64_t windowMs) = 0;
    virtual void setCleanReserveRegion(const std::string& region) = 0;
    virtual void setLastPlayTimeUs(int64_t us) = 0;
    virtual void setCleanTimeScale(float scale) = 0;
    virtual int readDownloadedBytes(const std::string& name, int64_t position, uint8_t* buffer, int size) = 0;
};

}  // namespace velora
