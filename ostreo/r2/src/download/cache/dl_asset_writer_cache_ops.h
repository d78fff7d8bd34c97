#pragma once

// The cache operations of one resource as its cache writer uses them: memory
// blocks in, write passes out to the cache files, reads back, index upkeep,
// moves. The writer owns one object and calls it from its loop, the manager's
// loop and the reading thread, sometimes with the writer lock held (taken
// before the object's own lock); implementations must be thread-safe and must
// never call the writer back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/data_cache.h"
#include "ostreo/r2/src/download/dl_hole.h"
#include "ostreo/r2/src/download/cache/dl_index.h"
#include "ostreo/r2/src/download/dl_media_data_entry.h"

class DLIndex;

class DLAssetWriterCacheOps {
public:
    // Move methods, in their order.
    enum MoveMethod : int32_t { kMoveByRename = 0, kMoveByCopy = 1 };
    // Called for each written piece: (URL index, bytes).
    using WriteCallback = std::function<void(const std::string&, int64_t)>;

    virtual ~DLAssetWriterCacheOps() = default;

    // Index life.
    virtual int loadIndex(const std::string& urlIndex, bool* downloadFlag, bool isTs) = 0;
    virtual DLIndex* getCurrentDLIndex(const std::string& urlIndex) = 0;
    virtual bool saveIndex(const std::string& urlIndex) = 0;
    virtual void saveIndexes() = 0;
    virtual void removeEmptyFileIndexes() = 0;
    virtual void removeFileAndIndexes() = 0;
    virtual void removeFilesByIndexLocked(const std::string& urlIndex) = 0;
    virtual void resetIndex(const std::string& urlIndex) = 0;
    virtual int resetIndexData(const std::string& urlIndex) = 0;
    virtual void cleanData() = 0;
    // Drops the bytes and records held for the entry; false without an index.
    virtual bool cleanIndexData(const std::string& urlIndex) = 0;

    // Memory data and write passes.
    virtual void setMemoryMode(bool memoryMode) = 0;
    virtual bool insertBuffer(const std::string& urlIndex, int64_t pos, int64_t len, uint8_t* data) = 0;
    virtual std::vector<std::string> getMemDataNotEmptyList(const std::set<std::string>& urlIndexes) = 0;
    // Bytes written, or a negative write error.
    virtual int64_t writeAndMerge(const std::string& urlIndex, const WriteCallback& callback) = 0;
    virtual void increaseWritedFileSize(const std::string& urlIndex, int64_t bytes) = 0;
    virtual int64_t writedFileSize(const std::string& urlIndex) = 0;
    virtual void cleanExceedFileSizeDataIfNeeded(const std::string& urlIndex) = 0;
    virtual int64_t getMaxMemorySize() = 0;
    virtual void setMaxMemorySize(int64_t bytes) = 0;
    virtual void setAllowMemoryCache(bool allow) = 0;
    virtual int64_t getPendingTotal() = 0;
    virtual bool queryMemoryForLoadDataLocked(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size,
                                              int32_t tsNo) = 0;
    virtual bool queryMemoryForLoadData(const std::string& urlIndex, int32_t type, int64_t pos, int64_t size,
                                        const std::vector<std::string>& entries, const std::string& readIndex) = 0;
    virtual std::vector<int32_t> pruneHlsMemory(const std::vector<std::string>& entries,
                                                const std::string& readIndex) = 0;

    // Reads. requestBuffer gives the bytes available at pos (at most
    // *remaining); when it served them from memory it lowered *remaining,
    // otherwise the caller reads them with readFile (-2: the file does not
    // open).
    virtual int requestBuffer(const std::string& urlIndex, int64_t pos, int* remaining, uint8_t* buffer) = 0;
    virtual int readFile(const std::string& urlIndex, uint8_t* buffer, int size, int64_t pos) = 0;
    virtual void setReadPosition(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason) = 0;

    // Entry state.
    virtual int64_t getFileSize(const std::string& urlIndex) = 0;
    virtual void setFileSize(const std::string& urlIndex, int64_t size) = 0;
    virtual int64_t getDownloadFileSize(const std::string& urlIndex) = 0;
    virtual bool isSaveComplete(const std::string& urlIndex) = 0;
    virtual bool isDataComplete(const std::string& urlIndex, bool reading) = 0;
    virtual void updateDownloadMark(const std::string& urlIndex, bool mark, bool wholeResource) = 0;
    virtual bool checkDownloadMark(const std::string& urlIndex) = 0;
    virtual int32_t getErrorCode(const std::string& urlIndex) = 0;
    virtual void setErrorCode(const std::string& urlIndex, int32_t code) = 0;
    virtual void setTsId(const std::string& urlIndex, int32_t tsId) = 0;
    virtual void setMIMEType(const std::string& urlIndex, const std::string& type) = 0;
    virtual std::string getFileFullPath(const std::string& urlIndex) = 0;
    virtual bool findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& end) = 0;
    virtual std::string getHttpCookie(const std::string& urlIndex) = 0;
    virtual void setHttpCookie(const std::string& urlIndex, const std::string& cookie) = 0;
    virtual DLEntryValidators getValidators(const std::string& urlIndex) = 0;
    virtual void setValidators(const std::string& urlIndex, const DLEntryValidators& validators) = 0;
    virtual std::string getOriginUrl(const std::string& urlIndex) = 0;
    virtual void setOriginUrl(const std::string& urlIndex, const std::string& url) = 0;

    // Stored fields and figures of an entry or of the resource.
    virtual std::string getDestUrl(const std::string& urlIndex) = 0;
    virtual void setDestUrl(const std::string& urlIndex, const std::string& value) = 0;
    virtual std::string getBandWidth(const std::string& urlIndex) = 0;
    virtual void setBandWidth(const std::string& urlIndex, const std::string& value) = 0;
    virtual std::string getResolutionInfo(const std::string& urlIndex) = 0;
    virtual void setResolutionInfo(const std::string& urlIndex, const std::string& value) = 0;
    virtual std::string getSwitchUrl(const std::string& urlIndex) = 0;
    virtual void setSwitchUrl(const std::string& urlIndex, const std::string& value) = 0;
    virtual std::string getSwitchUrlHeader(const std::string& urlIndex) = 0;
    virtual void setSwitchUrlHeader(const std::string& urlIndex, const std::string& value) = 0;
    virtual int32_t getSupportRangeRequest(const std::string& urlIndex) = 0;
    virtual void setSupportRangeRequest(const std::string& urlIndex, int32_t value) = 0;
    virtual int32_t getTsSupportRangeRequest(const std::string& urlIndex) = 0;
    virtual void setTsSupportRangeRequest(const std::string& urlIndex, int32_t value) = 0;
    virtual std::string getDownloadPath(const std::string& urlIndex) = 0;
    virtual std::string getDownloadFileName(const std::string& urlIndex) = 0;
    virtual std::string getMIMEType(const std::string& urlIndex) = 0;
    virtual void setCleanReserveRegion(const std::string& urlIndex, const std::string& region) = 0;
    virtual void setLastPlayTimeUs(const std::string& urlIndex, int64_t us) = 0;
    virtual void setCleanTimeScale(const std::string& urlIndex, float scale) = 0;
    virtual int64_t getDataSize(const std::string& urlIndex) = 0;
    virtual bool getDownloadMark(const std::string& urlIndex) = 0;
    virtual std::string getFileIndexWithFileIdentity(const std::string& identity) = 0;
    virtual bool getRecordUserFileFlag() = 0;
    virtual void setFormat(const std::string& format) = 0;
    virtual void notifyProbeM3u8MediaType(const std::string& urlIndex) = 0;
    virtual void reserveVideoAudioPositionDeltaDataBeforeReadPosition(const std::string& urlIndex, int64_t delta) = 0;
    virtual int64_t getHeaderWroteSize(const std::string& urlIndex) = 0;
    virtual int64_t getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool merge,
                                   bool* found) = 0;
    virtual void findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, velora::DLHoleList& holes) = 0;
    virtual void findFileHoles(const std::string& urlIndex, const velora::DLHoleList& wanted,
                               velora::DLHoleList& holes) = 0;
    virtual std::shared_ptr<velora::DLMediaDataEntry> findStreamNeedFillPos(
        const std::string& urlIndex, int32_t entryIndex, int64_t pos,
        const std::shared_ptr<velora::DLMediaDataEntryList>& entries) = 0;
    virtual int32_t getFileSegmentStatus(const std::string& urlIndex, int64_t first, int64_t last) = 0;
    virtual int64_t getPruneDataTotalSize() = 0;
    virtual int32_t getSendFileError() = 0;
    virtual int64_t getPwriteBytes() = 0;
    virtual int64_t getPwriteTotalBytes() = 0;
    virtual bool getUseReserveCache() = 0;
    virtual int32_t getLastWriteErrorCode() = 0;

    // Completion and moves.
    virtual int fixDownloadPathIncorrectIfNeeded(const std::string& key, const std::string& dir,
                                                 const std::string& fileName) = 0;
    virtual bool generateM3u8LocalizationFileIfNeeded(const std::string& key, const std::string& dir,
                                                      const std::string& fileName) = 0;
    virtual bool moveToDownload(const std::string& key, const std::string& dir, const std::string& fileName,
                                MoveMethod method) = 0;
    // Moves the entry's data file to dir + name and records the mark (the
    // index changes only when the file moved).
    virtual void markWatchLater(const std::string& key, const std::string& dir, const std::string& name, bool mark) = 0;
};

class CacheUtils;

// The resource's real cache operations (DLCacheOps) for a writer: built with
// the cache key and given the cache utilities, the download directory and
// the file name.
std::unique_ptr<DLAssetWriterCacheOps> makeDLAssetWriterCacheOps(const std::string& cacheKey,
                                                                 std::shared_ptr<CacheUtils> utils,
                                                                 const std::string& downloadDir,
                                                                 const std::string& fileName);
