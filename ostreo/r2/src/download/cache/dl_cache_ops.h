#pragma once

// Every operation on the cached files of one media resource: the indexes of
// its URL indexes, their load, save and reset, bytes kept in memory, written
// and read back, the memory budget, moves to the download directory and the
// local playlist. Thread-safe: the writer loop and readers call concurrently;
// one mutex guards the map, indexes and data caches, file I/O runs outside it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops_holes.h"
#include "ostreo/r2/src/download/cache/dl_index.h"

class CacheUtils;
class DLIndexStorage;

class DLCacheOps : public DLCacheOpsHoles {
public:
    enum MoveMethod : int32_t {
        MoveByRename = 0,
        MoveBySendFileOrCopy = 1,
    };
    enum PruneDirection : int32_t {
        PruneForward = 0,
        PruneBackward = 1,
    };

    // Results of loadIndex besides 0 and the index file's own read failures.
    static constexpr int kLoadWatchLaterOpenFailed = -1;
    static constexpr int kLoadDataFileMissing = -2;
    static constexpr int kLoadDataFileEmpty = -3;
    // Results of readFile and requestBuffer.
    static constexpr int kReadNoIndex = -1;
    static constexpr int kReadOpenFailed = -2;
    // Results of writeAndMerge (also kept as the last write error).
    static constexpr int kWriteNoSpace = velora::status::kWriteNoSpace;
    static constexpr int kWriteShort = velora::status::kWriteShort;
    static constexpr int kWriteMakeDirFailed = velora::status::kWriteMakeDirFailed;
    static constexpr int kWriteOpenFailed = velora::status::kWriteOpenFailed;

    static constexpr int64_t kDefaultMaxMemorySize = 1024 * 1024;
    static constexpr int64_t kMemoryModeMinSize = 5 * 1024 * 1024;
    static constexpr int64_t kMaxReserveDataSize = 10 * 1024 * 1024;

    // Called with (URL index, bytes written) after each block written.
    using WrittenCallback = std::function<void(const std::string&, int64_t)>;
    // Restores the trimmed bytes of an entry from its partial file before its
    // records are taken from `message` (which it may extend); true when the
    // reserve was used. Filled in by the disk cleaner's owner; called under
    // the operations' mutex, so it must not call back into this object.
    using PartialRestoreHook =
        std::function<bool(const std::string& urlIndex, const std::string& path, DLIndexStorage& message)>;

    explicit DLCacheOps(const std::string& fileIndex);
    virtual ~DLCacheOps();
    DLCacheOps(const DLCacheOps&) = delete;
    DLCacheOps& operator=(const DLCacheOps&) = delete;

    // Set by the writer after construction, before the first load.
    void setCacheUtils(std::shared_ptr<CacheUtils> utils);
    std::shared_ptr<CacheUtils> getCacheUtils() const;
    void setDownloadDir(const std::string& dir);
    void setDownloadFileName(const std::string& name);
    void setAllowMemoryCache(bool allow);
    void setMaxMemorySize(int64_t size);
    int64_t getMaxMemorySize() const;
    void setPartialRestoreHook(PartialRestoreHook hook);
    const std::string& fileIndex() const { return _fileIndex; }

    // Index lifecycle.
    void cleanData();
    int loadIndex(const std::string& urlIndex, bool& isUserFile, bool isSegment);
    int saveIndex(const std::string& urlIndex);
    void saveIndexes();
    void resetIndex(const std::string& urlIndex);
    void resetIndexData(const std::string& urlIndex);
    void removeFileAndIndexes();
    void removeEmptyFileIndexes();
    void notifyProbeM3u8MediaType(const std::string& urlIndex);
    std::string getM3u8FolderName(const std::string& name) const;
    void _updateIndex(const std::string& urlIndex, const std::string& dir, const std::string& fileName, bool isUserFile,
                      int32_t watchLater);
    std::string getFileFullPath(const std::string& urlIndex) const;
    // The index itself, outside the mutex: valid until its entry leaves the
    // map, and only for a caller that serialises with every other call.
    DLIndex* getCurrentDLIndex(const std::string& urlIndex) const;
    std::string getFileIndexWithFileIdentity(const std::string& fileIdentity) const;
    // Drops the bytes and records held for `urlIndex` (its data file is the
    // caller's); false when it has no index.
    bool cleanIndexData(const std::string& urlIndex);

    // Watch-later mark of a playing resource: moves the data file of
    // `entryKey` to dir + name (dir ends with '/') and records the mark; the
    // index changes only when the file moved. A user file only changes its
    // mark. The head is tagged by the next forced save.
    void markWatchLater(const std::string& entryKey, const std::string& dir, const std::string& name, bool mark);

    // Bytes.
    bool insertBuffer(const std::string& urlIndex, int64_t pos, int64_t len, uint8_t* data);
    int64_t requestBuffer(const std::string& urlIndex, int64_t pos, int64_t& len, uint8_t* buffer);
    // Bytes read (fewer than `count` when the file is shorter or a read
    // fails part-way), 0 at its end, or kReadNoIndex / kReadOpenFailed; a
    // first read that fails is kReadOpenFailed as well.
    int readFile(const std::string& urlIndex, uint8_t* buffer, int count, int64_t offset);
    int64_t writeAndMerge(const std::string& urlIndex, const WrittenCallback& onWritten);
    void cleanExceedFileSizeDataIfNeeded(const std::string& urlIndex);
    void setReadPosition(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason);
    bool isDataComplete(const std::string& urlIndex, bool fromReadPos) const;
    bool isSaveComplete(const std::string& urlIndex) const;
    int64_t getHeaderWroteSize(const std::string& urlIndex) const;
    int64_t getDataSize(const std::string& urlIndex) const;

    // Hole queries over the records of a URL index.
    using DLCacheOpsHoles::findFileHoles;
    using DLCacheOpsHoles::findFirstHole;
    using DLCacheOpsHoles::findStreamNeedFillPos;
    using DLCacheOpsHoles::findTargetHoles;
    using DLCacheOpsHoles::getCacheRanges;
    using DLCacheOpsHoles::getFileSegmentStatus;
    int64_t findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& length) const;
    void findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, velora::DLHoleList& holes) const;
    void findFileHoles(const std::string& urlIndex, const velora::DLHoleList& wanted, velora::DLHoleList& holes) const;
    std::shared_ptr<velora::DLMediaDataEntry> findStreamNeedFillPos(
        const std::string& urlIndex, int32_t entryIndex, int64_t pos,
        const std::shared_ptr<velora::DLMediaDataEntryList>& entries) const;
    int32_t getFileSegmentStatus(const std::string& urlIndex, int64_t first, int64_t last) const;
    int64_t getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool onlyWritten,
                           bool* found = nullptr) const;

    // Memory budget of all indexes together.
    void setMemoryMode(bool on);
    bool isMemoryMode() const;
    void reserveVideoAudioPositionDeltaDataBeforeReadPosition(const std::string& urlIndex, int64_t delta);
    bool queryMemoryForLoadData(const std::string& urlIndex, int64_t pos, int64_t len,
                                const std::vector<std::string>& playlist, const std::string& current);
    // dropAhead: whether the entry's pending bytes ahead of the block count as
    // freeable (DataCache::queryDataFreeMemory).
    bool queryMemoryForLoadDataLocked(const std::string& urlIndex, int64_t pos, int64_t len, int64_t excess,
                                      bool dropAhead = true);
    std::vector<int32_t> pruneHlsMemory(const std::vector<std::string>& playlist, const std::string& current);
    bool pruneHlsInMemoryLocked(const std::vector<std::string>& playlist, const std::string& current,
                                PruneDirection direction, bool includePending, int64_t& excess,
                                std::vector<int32_t>& pruned);
    void getMemDataNotEmptyList(const std::set<std::string>& urlIndexes, std::vector<std::string>& out) const;
    int64_t getMemoryCacheTotal() const;
    int64_t getPendingTotal() const;

    // Counters.
    int64_t getPruneDataTotalSize() const;
    int32_t getLastWriteErrorCode() const;
    int64_t getPwriteBytes() const;
    int32_t getSendFileError() const;
    bool getRecordUserFileFlag() const;
    bool getUseReserveCache() const;
    static int64_t getPwriteTotalBytes();

    // Properties of a URL index.
    int64_t getFileSize(const std::string& urlIndex) const;
    int64_t setFileSize(const std::string& urlIndex, int64_t size);
    int64_t getDownloadFileSize(const std::string& urlIndex) const;
    int64_t writedFileSize(const std::string& urlIndex) const;
    void increaseWritedFileSize(const std::string& urlIndex, int64_t bytes);
    void setFormat(const std::string& formatName);
    void setTsId(const std::string& urlIndex, int32_t tsId);
    std::string getDownloadPath(const std::string& urlIndex) const;
    std::string getDownloadFileName(const std::string& urlIndex) const;
    bool getDownloadMark(const std::string& urlIndex) const;
    std::string getDestUrl(const std::string& urlIndex) const;
    void setDestUrl(const std::string& urlIndex, const std::string& url);
    std::string getHttpCookie(const std::string& urlIndex) const;
    void setHttpCookie(const std::string& urlIndex, const std::string& cookie);
    DLEntryValidators getValidators(const std::string& urlIndex) const;
    void setValidators(const std::string& urlIndex, const DLEntryValidators& validators);
    int32_t getSupportRangeRequest(const std::string& urlIndex) const;
    void setSupportRangeRequest(const std::string& urlIndex, int32_t support);
    int32_t getTsSupportRangeRequest(const std::string& urlIndex) const;
    void setTsSupportRangeRequest(const std::string& urlIndex, int32_t support);
    std::string getBandWidth(const std::string& urlIndex) const;
    void setBandWidth(const std::string& urlIndex, const std::string& text);
    std::string getMIMEType(const std::string& urlIndex) const;
    void setMIMEType(const std::string& urlIndex, const std::string& type);
    std::string getResolutionInfo(const std::string& urlIndex) const;
    void setResolutionInfo(const std::string& urlIndex, const std::string& text);
    std::string getOriginUrl(const std::string& urlIndex) const;
    void setOriginUrl(const std::string& urlIndex, const std::string& url);
    std::string getSwitchUrl(const std::string& urlIndex) const;
    void setSwitchUrl(const std::string& urlIndex, const std::string& url);
    std::string getSwitchUrlHeader(const std::string& urlIndex) const;
    void setSwitchUrlHeader(const std::string& urlIndex, const std::string& headers);
    void setCleanReserveRegion(const std::string& urlIndex, const std::string& region);
    void setLastPlayTimeUs(const std::string& urlIndex, int64_t us);
    void setCleanTimeScale(const std::string& urlIndex, float scale);
    int32_t getErrorCode(const std::string& urlIndex) const;
    void setErrorCode(const std::string& urlIndex, int32_t code);

    // Moves to the download directory.
    bool isDownloadPathIncorrect(const std::string& urlIndex, const std::string& dir, const std::string& fileName);
    // 0 nothing to do, 1 moved, 2 the move failed.
    int fixDownloadPathIncorrectIfNeeded(const std::string& urlIndex, const std::string& dir,
                                         const std::string& fileName);
    bool moveCacheToDownloadByAllMeans(const std::string& urlIndex, const std::string& dir,
                                       const std::string& fileName);
    bool moveToDownload(const std::string& urlIndex, const std::string& dir, const std::string& fileName,
                        MoveMethod method);
    std::string getNormalFilePath(const std::string& urlIndex, const DLIndex* index) const;
    bool moveNormalFileToDownload(const std::string& urlIndex, const std::string& src, const std::string& dir,
                                  const std::string& fileName, MoveMethod method);
    bool moveM3u8FileToDownload(const std::string& urlIndex, const std::string& srcFolder,
                                const std::string& entryFileName, const std::string& dir, const std::string& fileName,
                                MoveMethod method);
    // 0 moved; else the negative send-file result, the source kept.
    int _moveFileWithSendFileOrCopy(const std::string& src, const std::string& dst);
    // 0 moved; -1 failed, the entries not moved kept in `srcFolder`.
    int _moveDirectoryWithSendFileOrCopy(const std::string& srcFolder, const std::string& dstFolder);
    int sendFileSafely(const std::string& src, const std::string& dst);
    bool checkDownloadMark() const;
    bool updateDownloadMark(const std::string& urlIndex, bool mark, bool force);

    // Local playlist of a playlist download.
    bool generateM3u8LocalizationFileIfNeeded(const std::string& entryKey, const std::string& dir,
                                              const std::string& name);
    void fixM3u8LocalizationPathAndFileName(const std::string& entryKey, std::string& dir, std::string& name) const;
    bool isM3u8LocalizationFileExist(const std::string& entryKey, const std::string& dir, const std::string& name);
    bool generateM3u8LocalizationFile(const std::string& entryKey, const std::string& dir, const std::string& name);

private:
    DLIndex* findLocked(const std::string& urlIndex) const;
    CacheUtils& utilsLocked();
    int loadIndexInternalLocked(const std::string& urlIndex, bool& isUserFile, bool isSegment);
    void initIndex(DLIndex& index, const std::string& urlIndex, bool isUserFile, bool isRelativePath);
    int saveIndexInternalLocked(const std::string& urlIndex, bool force);
    bool removeDLIndexLocked(const std::string& urlIndex);
    void removeFilesByIndexLocked(const std::string& urlIndex);
    std::string getFileFullPathInnerLocked(const DLIndex* index) const;
    void applyConfigLocked(DLIndex& index, bool isSegment);
    // Runs `change` on the index's data cache and keeps the totals in step.
    template <typename F>
    void trackTotalsLocked(DLIndex& index, F&& change);
    // Saves a marked entry, then tags its head; a failed save leaves the
    // file as it was.
    int saveWatchLaterMarkedLocked(const std::string& urlIndex, DLIndex& index);

    template <typename T, typename F>
    T readProperty(const std::string& urlIndex, T absent, F&& get) const;
    template <typename F>
    void changeProperty(const std::string& urlIndex, F&& change);

    static std::atomic<int64_t> s_pwriteTotalBytes;

    std::map<std::string, std::shared_ptr<DLIndex>> mIndexes;
    std::shared_ptr<CacheUtils> mCacheUtils;
    bool mMemoryMode = false;
    const std::string _fileIndex;
    std::string mDownloadDir;
    std::string mDownloadFileName;
    bool mAllowMemoryCache = false;
    // Changed under mMutex; read without it by the per-block memory check.
    std::atomic<int64_t> mMaxMemorySize{kDefaultMaxMemorySize};
    std::atomic<int64_t> mPwriteBytes{0};
    mutable std::mutex mMutex;
    int64_t mMemoryCacheTotal = 0;
    std::atomic<int64_t> mPendingTotal{0};  // as mMaxMemorySize
    bool mRecordUserFile = false;
    int32_t mSendFileError = 0;
    bool mUseReserveCache = false;
    int64_t mPruneDataTotalSize = 0;
    int64_t mLastWriteErrorCode = 0;
    PartialRestoreHook mPartialRestore;
    // The data file last read, kept open for the reads that follow; readers
    // hold a reference while they read, the last one closes it.
    struct ReadFile;
    std::shared_ptr<ReadFile> mReadFile;
};

// Here rather than in dl_cache_ops.cpp: the memory-side operations of
// dl_cache_ops_memory.cpp use it too.
template <typename F>
void DLCacheOps::trackTotalsLocked(DLIndex& index, F&& change) {
    const int64_t memoryBefore = index.memoryCacheSize();
    const int64_t pendingBefore = index.pendingSize();
    change();
    mMemoryCacheTotal += index.memoryCacheSize() - memoryBefore;
    mPendingTotal += index.pendingSize() - pendingBefore;
}
