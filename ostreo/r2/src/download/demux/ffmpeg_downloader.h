#pragma once

// The download user behind one input the demuxer opens through the
// read-through callbacks: it turns opens, reads, seeks and the HLS item opens
// into operations on the resource's shared download-manager wrapper, answers
// the manager's questions about this input, relays the player's messages and
// option changes, and keeps the cache-reserve and statistics figures.
//
// Always owned through a shared pointer. The demuxer's thread calls open,
// read, seek, the HLS opens, setMovState and close one at a time; the
// manager's loop, the settings writer and the statistics collector call the
// rest at any time. mMutex keeps the option accessors and manager messages off
// the settings once the user is closed.
//
//   auto user = std::make_shared<FFmpegDownloader>();
//   user->open(url, 0, &options, &interruptCallback);
//   user->read(buffer, size); user->seek(0, SEEK_SET); ...
//   user->close();

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/statistics_collector.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

struct AVDictionary;
struct AVIOInterruptCB;

namespace velora {

class VeloraBTypeFeature;
struct CleanParam;

class FFmpegDownloader : public IDownloadUser,
                         public SettingsCacheListener,
                         public r2::MediaDataSourceObserver,
                         public MediaFileAccessor,
                         public VeloraStrUpdateListener,
                         public CollectStatisticsListener,
                         public std::enable_shared_from_this<FFmpegDownloader> {
public:
    using ReserveRegion = std::vector<std::pair<int64_t, int64_t>>;

    static constexpr int64_t kMaxReserveBytes = int64_t{50} << 20;
    static constexpr int64_t kCleanDelayUs = 10'000'000;
    static constexpr int64_t kDataBytesNoticeIntervalMs = 801;
    static constexpr int64_t kReadWaitStatMs = 1001;

    // The clock gives the steady times (read start, notices, MP4 report).
    explicit FFmpegDownloader(std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    ~FFmpegDownloader() override;
    FFmpegDownloader(const FFmpegDownloader&) = delete;
    FFmpegDownloader& operator=(const FFmpegDownloader&) = delete;

    // --- Demuxer operations (the demuxer's thread) ---
    int open(const char* url, int flags, AVDictionary** options, AVIOInterruptCB* interruptCallback);
    int read(uint8_t* buffer, int size);
    int hlsRead(uint8_t* buffer, int size) { return read(buffer, size); }
    int64_t seek(int64_t offset, int whence);
    int close();
    int hlsOpenPlaylist(const std::string& url, int flags, AVIOInterruptCB* interruptCallback, AVDictionary** options);
    int hlsOpenTs(const std::string& url, int flags, AVIOInterruptCB* interruptCallback, AVDictionary** options);
    int hlsOpenKey(const std::string& url, int flags, AVIOInterruptCB* interruptCallback, AVDictionary** options);
    int hlsOpenInitSection(const std::string& url, int flags, AVIOInterruptCB* interruptCallback,
                           AVDictionary** options);
    int setMovState(int state, int64_t value);
    // Which HLS item an URL names for the bridge: 1 playlist, 2 segment (its
    // number in `number`), 3 key, 4 init section (the segment they precede
    // in `number`), -1 without a wrapper.
    int classifyHlsItem(const std::string& url, int64_t offset, int32_t& number);

    // --- Configuration ---
    void initConfig();
    void updateHttpDNSSettings();
    std::shared_ptr<CleanParam> makeCleanParam() const;
    void onVeloraStrUpdated(const std::string& veloraStr) override;

    // --- Player messages, pause and resume ---
    void pause(DLManagerPauseReason reason);
    void resumeIfNeeded();
    int switchSameSourceFromOption(const std::string& value, bool flag);

    // --- Reserve region, cleaning and statistics ---
    std::string getCleanReserveRegion();
    void cleanCacheAsync();
    void updateCleanTimeScale();
    void collectStatWhenOpenInputError(int64_t errorCode);
    std::string getInvalidDataFileHeaderContent();
    void onCollectStat(VeloraStat* stat) override;
    void onStatEnd(StatisticsCollector* /*collector*/) override {}

    bool isPrepared();
    const std::shared_ptr<DLManagerWrapper>& wrapper() const { return mDLManagerWrapper; }
    // The URL opened; the demuxer's thread only.
    const std::string& url() const { return mUrl; }

    // --- IDownloadUser and the provider queries ---
    std::string getCurrentReadUrlIndex() override { return readIndex(); }
    int64_t getCurrentReadPosition() override { return mReadPosition; }
    int32_t getCurrentOpeningTsNo() override { return mOpeningTsNo; }
    int64_t getBitRate() override;
    int64_t getDurationMs() override;
    int64_t getCurrentPlayTimePositionMs() override;
    int64_t getCurrentMaxBufferTimeMs() override;
    int64_t getBufferDurationUs() override;
    int64_t getFirstBufferTimeMs() override;
    bool isT3Happened() override { return mIsT3Happened; }
    bool isStreamInfoParsed() override { return mIsStreamInfoParsed; }
    int64_t getTargetCacheMs() override;
    int64_t getTargetDownloadSize() override;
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
    bool isReadingFirstAvPacketsAfterSeek() override;
    bool isReadInterrupted() override;
    std::string getSettingOption(const std::string& key) override;
    std::string getSettingOption(const std::string& key1, const std::string& key2, const std::string& key3,
                                 const std::string& defaultValue) override;
    bool isEnablePerformanceOptimize() override { return mIsEnablePerformanceOptimize; }
    bool isConnectionPersistEnabled() override { return mIsConnectionPersistEnabled; }
    bool isAllowReuseDLTask() override;
    void onFileDownloadComplete(const std::string& name, int64_t size) override;
    void onFileDownloadProgressUpdate(const std::string& name) override;
    int64_t getReadFrameRetryCount() override;
    bool isBuffering() override;
    int32_t getDownloadUserRetryCount() override;
    int32_t getMovType() override { return mMovType; }
    void getPreviewInfos(PreviewInfoSet& infos) override;
    int64_t getMediaByteOffset() override { return mMediaByteOffset; }
    bool isEnableDownloadTsDuringHlsParse() override;
    bool isLargeInterleavedAVOptimizeEnabled() override;
    std::shared_ptr<SuggestSwitchSameSourceManager> getSuggestSwitchSameSourceManager() override;
    bool needVerifyHttpContentType() override;
    bool isEnableTryHttpsUrl() override;
    bool isEnableTsGZip() override;
    int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek() override;
    int64_t getDefaultContinueReadToleranceWhenReschedule() override;
    int32_t getUnexpectedSeekCount() override { return mUnexpectedSeekCount; }
    bool isNeedDetectCustomResponseHeader() override;
    void dealWithCustomResponseHeader(net::qo::HttpParams* params) override;
    bool isNeedAddCustomRequestHeader() override;
    void addCustomRequestHeadersIfNeeded(int32_t tsNo, bool flag, std::string& headers) override;
    std::shared_ptr<ReadingSampleEntries> findMovStreamsReadingSampleEntry() override;
    std::shared_ptr<StreamSampleEntries> getAllStreamSampleEntries() override;

    int32_t getAgent() override { return kDLUserAgentPlay; }
    bool isPaused() override { return mIsPaused; }
    void getFlowControlLimit(bool& precise, int64_t& wifiMax, int64_t& wifiMin, bool& needMobile, int64_t& mobileMax,
                             int64_t& mobileMin) override;
    bool isFlowControlFollowMainUser() override { return mIsFlowControlFollowMainUser; }
    void updateSettingOption(const std::string& key, const std::string& value) override;
    void onInfo(DLInfoMsgType type, int64_t value1, int64_t value2, const std::string& text) override;
    void onPlayableRanges(const std::shared_ptr<DLManagerListener::PlayableRanges>& ranges, int32_t value, bool flag1,
                          bool flag2) override;

    // --- SettingsCacheListener ---
    void onSetShouldCacheInMobile(const std::string& value) override;
    void onSetCachePrepared(const std::string& value) override;
    void onSetDlStrategyMaxTaskCount(const std::string& value) override;
    void onSetStartMultiSegmentAtTheBeginning(const std::string& value) override;
    void onSetSwitchSameSource(const std::string& value, bool flag) override;
    void onSetEnablePreview(const std::string& value) override;
    void onSetDownloadSpecificData(const std::string& value) override;

    // --- MediaDataSourceObserver ---
    void onContainerFormat(const char* format) override;
    int onCheckDLBufferLimitResume(const char* reason, int64_t value1, int64_t value2, bool flag) override;
    void onPlayMessage(r2::MediaPlayMessage kind, int64_t value1, int64_t value2, const std::string& text) override;
    void getDataSourceSize(int64_t& a, int64_t& b, int64_t& c) override;
    int32_t getSupportRangeDetectResult() override;
    bool isHttpLiveSingleStream() override;
    int64_t getRecentDownloadAvgSpeed(int64_t windowMs) override;
    int64_t getTotalReadBytes() override { return mTotalReadBytes; }
    bool isFileCacheCompleted() override;
    int64_t getInitFileCachedBytes() override;
    bool isDLBufferLimitPaused() override;

    // --- MediaFileAccessor ---
    int getFileAvailableRanges(const std::string& name, std::map<int64_t, int64_t>& ranges) override;
    int64_t getFileSize(const std::string& name) override;
    std::string getMIMEType(const std::string& name) override;
    bool isFileCompleted(const std::string& name) override;
    bool requestFile(const std::string& name, int64_t start, int64_t end) override;
    int getFileMediaType() override;
    std::string getDownloadDir() override;
    std::string getMainFileName() override;

    // Read by tests and statistics; written on the demuxer's thread.
    int64_t readPosition() const { return mReadPosition; }
    bool isForwardSeekBeforeParse() const { return mIsForwardSeekBeforeParse; }
    int64_t configCacheMsWhenPrepared() const { return _configCacheMsWhenPrepared; }
    int32_t reuseDLTaskStrategy() const { return mReuseDLTaskStrategy; }
    const std::string& cleanReserveRegion() const { return mCleanReserveRegion; }

protected:
    std::shared_ptr<FFmpegDownloader> self() { return shared_from_this(); }
    int64_t nowMs() const { return mClock->nowUs() / 1000; }
    // The read index changes on the demuxer's thread while the manager's
    // loop asks for it: a copy under its own lock.
    std::string readIndex() const {
        std::lock_guard guard(mIndexMutex);
        return mCurReadIndex;
    }
    void setReadIndex(std::string index) {
        std::lock_guard guard(mIndexMutex);
        mCurReadIndex = std::move(index);
    }
    bool isClosedOrInterruptedLocked();
    void updateTsRangeOpenBySeek();
    void checkPrepareCacheEnough(const std::shared_ptr<DLManagerListener::PlayableRanges>& ranges);
    void notifyStreamInfoParsedIfNeeded();
    void notifyOpenStreamSuccess();
    void notifyMedia(int32_t code, int64_t value1, int64_t value2, const std::string& text);
    void onDeferredPlayMessage(r2::MediaPlayMessage kind);
    ReserveRegion computeReserveRegion(bool& ok);
    // A read `n` of the segment item: kept while the segment is of the
    // version its first byte was read in; under another version, read again
    // there when that one starts with the bytes handed on, else
    // kDLReadItemReplaced.
    int keepToOneVersion(std::string& index, uint8_t* buffer, int size, int n);
    // 1 when the segment's current version starts with the bytes handed on
    // (read again through `scratch`), 0 when it does not, else the read's
    // error.
    int startsWithBytesHandedOn(std::string& index, uint8_t* scratch, int size);
    static uint64_t digestOf(uint64_t digest, const uint8_t* bytes, int size);
    int64_t mapReserveTime(int64_t timeUs, int64_t fileSize, r2::PositionType type);

    const std::shared_ptr<const turbo::Clock> mClock;
    mutable std::mutex mIndexMutex;
    std::string mCurReadIndex;  // under mIndexMutex
    std::string mMainUrlIndex;
    std::string mUrl;
    std::atomic<int64_t> mReadPosition{0};
    std::atomic<int32_t> mUnexpectedSeekCount{0};
    std::atomic<int64_t> mMoovSize{-1};
    std::atomic<int64_t> mMovParsedTimeMs{0};
    std::atomic<int32_t> mMovType{-1};
    std::atomic<int32_t> mOpeningTsNo{-1};
    // The version of the segment being read as its first byte was read
    // (kNoItemVersion while the item is no segment), and a digest of the
    // bytes handed on from it (64-bit FNV-1a).
    static constexpr uint64_t kNoItemVersion = UINT64_MAX;
    static constexpr uint64_t kDigestStart = 14695981039346656037ull;
    // Versions a read checks in turn before it gives up (each may change
    // again while it is checked).
    static constexpr int kVersionTurns = 3;
    std::atomic<uint64_t> mItemVersion{kNoItemVersion};
    std::atomic<uint64_t> mItemDigest{kDigestStart};
    std::shared_ptr<r2::FFmpegMediaStream> mStream;
    std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> mDataSource;
    std::shared_ptr<r2::IFFmpegMediaStreamListener> mStreamListener;
    // Written once by open under mMutex, which the manager's messages take.
    std::shared_ptr<DLManagerWrapper> mDLManagerWrapper;
    std::shared_ptr<VeloraSettings> mSettings;
    std::atomic<int64_t> mLastDataBytesNotifyMs{0};
    std::atomic<int64_t> _configCacheMsWhenPrepared{-1};
    std::atomic<bool> mIsPausedByPreparedCache{false};
    std::atomic<bool> mIsPausedByPreloadCompleted{false};
    AVIOInterruptCB* mInterruptCallback = nullptr;
    // The demuxer's own interrupt callback, asked while a read or an open
    // waits; cleared by close, after which the record may be gone.
    std::mutex mInterruptMutex;
    const AVIOInterruptCB* mWaitInterrupt = nullptr;
    std::mutex mMutex;
    std::mutex mFileAccessMutex;
    std::atomic<bool> mIsT3Happened{false};
    std::atomic<bool> mIsStreamInfoParsed{false};
    std::atomic<bool> mIsPaused{false};
    std::atomic<bool> mIsStopCaching{false};
    std::atomic<bool> mIsNeedMobileFlowControl{false};
    std::atomic<int32_t> mWifiLimitMaxMs{-1};
    std::atomic<int32_t> mMobileLimitMaxMs{120000};
    std::atomic<int32_t> mWifiLimitMinMs{-1};
    std::atomic<int32_t> mMobileLimitMinMs{-1};
    std::atomic<bool> mIsPreciseFlowControl{false};
    std::atomic<bool> mIsFlowControlFollowMainUser{false};
    bool mIsClosed = false;  // under mMutex
    std::atomic<bool> mIsConnectionPersistEnabled{false};
    std::atomic<bool> mIsAllowReuseDLTask{false};
    std::atomic<int32_t> mReuseDLTaskStrategy{3};
    std::atomic<bool> mIsMoovAfterMdat{false};
    std::atomic<int32_t> mMediaType{0};
    std::atomic<int64_t> mTotalReadBytes{0};
    std::atomic<bool> mIsPlayerStarted{false};
    std::atomic<int32_t> mLastReadError{0};
    std::atomic<int32_t> mReadErrorCount{0};
    std::atomic<int64_t> mReadStartTimeMs{-1};
    int64_t mMediaByteOffset = 0;
    // Cleaner and reserve parameters.
    bool mCleanOutOfControl = true;
    int32_t mCacheMinFreeMb = 200;
    int64_t mMaxReservedOccupiedBytes = -1;
    int64_t mMaxCacheOccupiedBytes = -1;
    int32_t mProtectNum = 2;
    int64_t mDefaultProtectTimeUs = 300'000'000;
    int64_t mFullDeleteTimeUs = 86'400'000'000;
    int64_t mWatchLaterProtectTimeUs = 1'296'000'000'000;
    int64_t mReserveStartUs = 10'000'000;
    int64_t mReserveBackUs = 10'000'000;
    int64_t mReserveAheadUs = 5'000'000;
    // Set after joining, asked by other users' threads through the wrapper.
    std::atomic<bool> mIsEnablePerformanceOptimize{true};
    std::atomic<int32_t> mSeekTsRangeStart{-1};
    std::atomic<int32_t> mSeekTsRangeEnd{-1};
    std::atomic<int64_t> mContentLength{-1};
    std::string mCleanReserveRegion;
    int32_t mInvalidDataHeaderSize = 100;
    int64_t mInvalidDataHeaderOffset = 0;
    std::atomic<bool> mIsForwardSeekBeforeParse{false};
    std::atomic<int64_t> mLastSeekPosition{-1};
    int64_t mSampleEntryQueryPosition = -1;
    std::shared_ptr<ReadingSampleEntries> mSampleEntryCache;
    std::atomic<int32_t> mAddCustomRequestHeaderState{-1};
    // Set before the user joins its wrapper, then fixed.
    std::shared_ptr<VeloraBTypeFeature> mBTypeFeature;
    // Runs the deferred play messages capturing `this`; last member, so it
    // detaches before anything its tasks touch goes.
    turbo::TaskQueue mTaskQueue;
};

// Opened for a precise preload; differs only in its agent.
class FFmpegPreloader final : public FFmpegDownloader {
public:
    using FFmpegDownloader::FFmpegDownloader;
    int32_t getAgent() override { return kDLUserAgentPreload; }
};

}  // namespace velora
