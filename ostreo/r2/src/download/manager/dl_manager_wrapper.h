#pragma once

// The shared front of the one download manager of a resource. A process-wide
// map from cache key to wrapper decides which download users share a manager;
// the wrapper keeps those users, elects the main user whose answers stand for
// the resource, derives the manager's task count, segment size and
// flow-control limits from them, and decides when the manager starts, pauses,
// resumes and stops. It is the manager's only provider and listener: queries
// go to the main user (those about interrupts, asked during a user's read or
// item open, to that user), messages fan out to every user.
//
// Thread-safe. Lock order: the map lock, then a wrapper's users lock; a
// wrapper's state lock, then its users lock, then the manager's locks. Users
// are called on a copy of the user list with no users lock held, so they may
// call back into the wrapper's queries; but start, stop, pause and resume
// talk to users (and run the manager, whose messages fan out) under the state
// lock, so a user's onInfo must not call those four on its own thread.
//
//   auto wrapper = DLManagerWrapper::createDLManagerIfNeeded(user, url, cacheKey);
//   wrapper->start(user, url, options, 0);
//   ... wrapper->read(user, index, position, buffer, size) ...
//   wrapper->stop(user);

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/manager/i_dl_manager.h"

class CacheUtils;

namespace velora {

class DLManagerWrapper final : public DLManagerListener,
                               public DownloadUserInfoProvider,
                               public std::enable_shared_from_this<DLManagerWrapper> {
public:
    using UserPtr = std::shared_ptr<IDownloadUser>;
    using UserList = std::vector<UserPtr>;
    using Options = IDLManager::Options;
    // Makes the manager of a new wrapper from its key and cache layout.
    using ManagerFactory =
        std::function<std::shared_ptr<IDLManager>(const std::string& key, const std::shared_ptr<CacheUtils>& cache)>;

    // The manager implementation registers itself here; until then no wrapper
    // can be made.
    static void setManagerFactory(ManagerFactory factory);

    // Joins `user` (null: join without a user, as the watch-later registry
    // does) to the wrapper of the cache key, or of the URL's hash when the
    // key is empty; makes the wrapper when there is none to share. Null only
    // when no manager can be made (no factory registered, or it made none).
    static std::shared_ptr<DLManagerWrapper> createDLManagerIfNeeded(const UserPtr& user, const std::string& url,
                                                                     const std::string& cacheKey);

    ~DLManagerWrapper() override;
    DLManagerWrapper(const DLManagerWrapper&) = delete;
    DLManagerWrapper& operator=(const DLManagerWrapper&) = delete;

    // While alive, the calling thread reads or opens an item for `user`: the
    // manager's interrupt questions asked on this thread (a waiting read, an
    // item open) get that user's answer, not the main user's, so one user's
    // abort or seek never ends another user's read. read() sets it itself.
    // Scopes nest.
    class ReadingFor {
    public:
        ReadingFor(const DLManagerWrapper& wrapper, UserPtr user);
        ~ReadingFor();
        ReadingFor(const ReadingFor&) = delete;
        ReadingFor& operator=(const ReadingFor&) = delete;

    private:
        const UserPtr mUser;
        const DLManagerWrapper* mPreviousWrapper;
        IDownloadUser* mPreviousUser;
    };

    // Lifecycle; each returns 0 (the manager's failures reach the users as
    // info messages). targetDownloadSize <= 0 means none.
    int start(const UserPtr& user, const std::string& url, const std::shared_ptr<Options>& options,
              int64_t targetDownloadSize);
    int stop(const UserPtr& user);
    int pause(const UserPtr& user, DLManagerPauseReason reason);
    int resume(const UserPtr& user);

    UserList copyDownloadUsersLocked();
    int32_t getDownloadUserCount();
    // After every change of the user set or of a user's paused state.
    void notifyDownloaderUserChange();
    UserPtr getHighestPriorityUser();
    UserPtr getPreloadUser();
    int32_t getUserPriority(const UserPtr& user);
    bool isAllInterrupted();
    bool isAllPaused();
    // The six limits of IDownloadUser::getFlowControlLimit, merged over users.
    void getFlowControlLimit(bool& precise, int64_t& wifiMax, int64_t& wifiMin, bool& needMobile, int64_t& mobileMax,
                             int64_t& mobileMin);
    void updateFlowControlLimit();
    void setNeedMobileFlowControl(const UserPtr& user, bool need);
    int32_t getMaxTaskCount(const UserPtr& user);
    int64_t getSegmentSize(const UserPtr& user);
    void onUpdateMaxTaskCount();
    std::string getMainUrlIndex();

    // Operations passed on to the manager.
    int read(const UserPtr& user, std::string& urlIndex, int64_t position, uint8_t* buffer, int size);
    uint64_t getEntryVersion(const std::string& urlIndex);
    int seek(const UserPtr& user, ReadPositionChangeReason reason);
    int hlsOpenPlaylist(const std::string& url, AVDictionary** options);
    int hlsOpenTs(const std::string& urlIndex, const int32_t& tsNo);
    int hlsOpenKey(const std::string& urlIndex, const int32_t& sequenceNo);
    int hlsOpenInitSection(const std::string& urlIndex, int32_t sequenceNo, int32_t initSectionNo);
    int32_t getM3u8InitSectionNo(int32_t sequenceNo);
    int32_t getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from);
    int32_t getM3u8InitSectionSegmentNo(const std::string& url);
    // Only the main user (or anyone while there is none) sets the record.
    void setBackRecord(const UserPtr& user, const std::string& record);
    int onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag);
    bool isDLBufferLimitPaused();
    void notifyStreamInfoParsed(const UserPtr& user);
    void notifyUserSeek(const UserPtr& user);
    int markWatchLater(bool mark);
    std::string getWatchLaterInfo(const std::string& key);
    void addStatisticsCollector(StatisticsCollector* collector);
    void appendUserType(const std::string& type);
    void getStatData(VeloraStat* stat);
    int64_t getFileSize(const UserPtr& user, const std::string& fileIdentity);
    DLMediaType getMediaType();
    int32_t getM3u8TsCount();
    int64_t getParsedFileSize();
    int64_t getDownloadMediaBytes();
    int64_t getCachedBytes();
    int32_t getM3u8SegmentNo(const char* url, int64_t byteOffset);
    int32_t getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo);
    int32_t getTsNoByTimeMs(int64_t timeMs);
    int64_t getM3u8TsDurationMs(int32_t tsNo);
    void onContainerFormat(const char* format);
    int onSetStartMultiSegmentAtTheBeginning(const std::string& text);
    int switchSameSource(const std::string& url, const Options& headers, const Options& options, bool flag);
    void enablePreview(const UserPtr& user, const std::string& params);
    void downloadSpecificData(const std::string& params);
    std::string getDownloadDir();
    std::string getMainFileName();
    int getAvailableRangesWithDownloadFileName(const std::string& name, std::map<int64_t, int64_t>& ranges);
    int64_t getFileSizeWithDownloadFileName(const std::string& name);
    std::string getMIMETypeWithDownloadFileName(const std::string& name);
    bool isDownloadFileCompleted(const std::string& name);
    bool isFileCacheCompleted();
    int64_t getInitFileCachedBytes();
    int32_t findNextNeedDownloadTs();
    void getDataSourceSize(const std::string& name, int64_t& a, int64_t& b, int64_t& c);
    int32_t getSupportRangeDetectResult();
    bool isHttpLiveSingleStream();
    int64_t getRecentDownloadAvgSpeed(int64_t windowMs);
    void setCleanReserveRegion(const std::string& region);
    void setLastPlayTimeUs(int64_t us);
    void setCleanTimeScale(float scale);
    int readDownloadedBytes(const std::string& name, int64_t position, uint8_t* buffer, int size);

    // DLManagerListener: the manager's messages, fanned out to the users.
    void onInfo(DLInfoMsgType type, int64_t arg1, int64_t arg2, const std::string& text) override;
    void onPlayableRanges(const std::shared_ptr<PlayableRanges>& ranges, int32_t value, bool flag1,
                          bool flag2) override;

    // DownloadUserInfoProvider: the resource's answers, mostly the main user's.
    std::string getCurrentReadUrlIndex() override;
    int64_t getCurrentReadPosition() override;
    int32_t getCurrentOpeningTsNo() override;
    int64_t getBitRate() override;
    int64_t getDurationMs() override;
    int64_t getCurrentPlayTimePositionMs() override;
    int64_t getCurrentMaxBufferTimeMs() override;
    int64_t getBufferDurationUs() override;
    int64_t getFirstBufferTimeMs() override;
    int32_t getMaxContinuousTaskErrorCount(DLMediaType type, int32_t count) override;
    bool isT3Happened() override;
    bool isStreamInfoParsed() override;
    int64_t getTargetCacheMs() override;
    int64_t getTargetDownloadSize() override;
    bool isFromPreload() override;
    bool isPlaying() override;
    bool isDownloading() override;
    bool isOnlyDownload() override;
    int64_t getTimePositionMsByBytePosition(int64_t bytePosition, bool flag, int64_t hint) override;
    std::shared_ptr<PlayableRange> getPlayableRange(PlayableRange& ranges) override;
    int64_t getBytePositionByTimePositionMs(int64_t timeMs, int64_t hint) override;
    int64_t getMaxVideoAudioPositionDelta() override;
    int32_t getProxyInfo(const std::string& url, int32_t* type, std::string& host, int32_t* port,
                         std::string& auth) override;
    bool isDLBufferLimitOpen() override;
    bool onCheckDLBufferLimitPause(int64_t bufferedBytes) override;
    bool isInterruptedBySeek() override;
    bool isInterruptedBySeekOrSeeking() override;
    bool isReadInterrupted() override;
    std::string getSettingOption(const std::string& key) override;
    std::string getSettingOption(const std::string& key1, const std::string& key2, const std::string& key3,
                                 const std::string& defaultValue) override;
    bool isEnablePerformanceOptimize() override;
    bool isConnectionPersistEnabled() override;
    bool shouldOpenPlaylistOnPlaylistReady() override;
    bool isAllowReuseDLTask() override;
    void onOpenStreamEvent(const std::shared_ptr<MediaFileAccessor>& accessor) override;
    void onFileDownloadComplete(const std::string& name, int64_t size) override;
    void onFileDownloadProgressUpdate(const std::string& name) override;
    int64_t getReadFrameRetryCount() override;
    bool isBuffering() override;
    int32_t getDownloadUserRetryCount() override;
    int32_t getMovType() override;
    void getPreviewInfos(PreviewInfoSet& infos) override;
    int64_t getMediaByteOffset() override;
    bool isEnableDownloadTsDuringHlsParse() override;
    bool isLargeInterleavedAVOptimizeEnabled() override;
    std::shared_ptr<SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() override;
    bool needVerifyHttpContentType() override;
    bool isEnableTryHttpsUrl() override;
    bool isEnableTsGZip() override;
    int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() override;
    int64_t getDefaultContinueReadToleranceWhenReschedule() override;
    int32_t getUnexpectedSeekCount() override;
    bool isNeedDetectCustomResponseHeader() override;
    void dealWithCustomResponseHeader(net::qo::HttpParams* params) override;
    bool isNeedAddCustomRequestHeader() override;
    void addCustomRequestHeadersIfNeeded(int32_t kind, bool flag, std::string& headers) override;
    std::shared_ptr<ReadingSampleEntries> findMovStreamsReadingSampleEntry() override;
    std::shared_ptr<StreamSampleEntries> getAllStreamSampleEntries() override;

private:
    DLManagerWrapper(const std::string& key, const ManagerFactory& factory);

    void addUser(const UserPtr& user);
    void removeUser(const UserPtr& user);
    void switchMainDownloadUserIfNeeded();
    void updateAgent();
    void pushFlowControlLimit();
    int innerStart(const std::string& url, const std::shared_ptr<Options>& options, bool suppressRunningInfo);
    // What the manager already knows, for a user that joins late.
    void notifyMediaInfoIfNeeded(const UserPtr& user);
    void initDLManager();
    int32_t preloadProgress(int64_t targetDownloadSize);
    UserPtr mainUser();
    void setMainUser(const UserPtr& user);
    bool hasAgentBit(int32_t bit) const { return (mAgent.load() & bit) != 0; }

    // Runs `ask` on the main user, or answers `none` without one.
    template <typename R, typename F>
    R askMainUser(R none, F&& ask) {
        const UserPtr user = mainUser();
        return user ? ask(*user) : none;
    }
    // The user this thread reads for on this wrapper (see ReadingFor), else
    // the main user.
    template <typename R, typename F>
    R askReadingUser(R none, F&& ask) {
        if (IDownloadUser* reading = readingUserOnThisThread()) return ask(*reading);
        return askMainUser(none, std::forward<F>(ask));
    }
    IDownloadUser* readingUserOnThisThread() const;

    std::shared_ptr<const UserList> mDownloadUsers;  // replaced, never changed, under mUsersLock
    std::shared_ptr<CacheUtils> mCacheUtils;
    std::shared_ptr<IDLManager> mDLManager;
    const std::string mKey;
    const std::string mEmptyText;
    UserPtr mMainDownloadUser;  // under mUsersLock
    // Written by concurrent joins as well as under mStateLock.
    std::atomic<int32_t> mAgent{0};
    std::atomic<bool> mPreloadPaused{false};
    std::mutex mStateLock;
    bool mStopped = false;  // under mStateLock
    std::mutex mUsersLock;
};

}  // namespace velora
