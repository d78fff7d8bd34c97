/*
 * Lets an asset writer drive the real cache operations of one resource through its abstract
 * interface. The factory at the end builds the adapter from the cache key, finishes configuring
 * the DLCacheOps object inside it, and hands the result out as the interface type. After that,
 * calls arrive from the writer and go on to that one object, which holds all the state. The
 * adapter adds no lock and no cache of its own, so thread safety and ordering come from
 * DLCacheOps. Work of its own is limited to converting results, dropping arguments the operations
 * do not take, and deleting a data file.
 */
#include "ostreo/r2/src/download/cache/dl_asset_writer_cache_ops.h"

#include <unistd.h>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"

using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;

namespace {

// Forwards the writer's calls to DLCacheOps, adapting the few signatures that
// differ (out-parameters, the memory query without a media type).
class WriterCacheOpsOverDLCacheOps final : public DLAssetWriterCacheOps {
public:
    // The key is all that construction takes; the cache utilities, directory and file name follow
    // through ops(), so an object built without the factory is not fully configured.
    explicit WriterCacheOpsOverDLCacheOps(const std::string& key) : mOps(key) {}
    // Gives the factory the concrete object, because the setters it needs are not part of
    // DLAssetWriterCacheOps. Writers hold the interface type and so cannot reach this.
    DLCacheOps& ops() { return mOps; }

    // The flag goes both ways: its incoming value is an input to the load, and the value left by
    // the load is written back. A null pointer loads with false and discards the outgoing flag,
    // while the result code is returned in both cases.
    int loadIndex(const std::string& urlIndex, bool* downloadFlag, bool isTs) override {
        // The null test must come first, since && then skips the dereference.
        bool flag = downloadFlag != nullptr && *downloadFlag;
        int r = mOps.loadIndex(urlIndex, flag, isTs);
        if (downloadFlag != nullptr) *downloadFlag = flag;
        return r;
    }
    // The raw pointer is passed on as received. Nothing here locks the index or extends its life,
    // so the caller has to know that the entry still exists while it uses the pointer.
    DLIndex* getCurrentDLIndex(const std::string& urlIndex) override { return mOps.getCurrentDLIndex(urlIndex); }
    // The operations report 0 for success and the interface reports true, so the comparison turns
    // the meaning round: 0 becomes true, and a code such as -1 becomes false. Returning the code
    // directly would convert every failure to true.
    bool saveIndex(const std::string& urlIndex) override { return mOps.saveIndex(urlIndex) == 0; }
    void saveIndexes() override { mOps.saveIndexes(); }
    void removeEmptyFileIndexes() override { mOps.removeEmptyFileIndexes(); }
    void removeFileAndIndexes() override { mOps.removeFileAndIndexes(); }
    // Only the entry's data file goes; its index and memory data stay.
    void removeFilesByIndexLocked(const std::string& urlIndex) override {
        const std::string path = mOps.getFileFullPath(urlIndex);
        // An empty path means there is nothing to delete. The result of unlink is not looked at,
        // so a file that is already gone passes silently, and the caller learns of no failure.
        if (!path.empty()) ::unlink(path.c_str());
    }
    void resetIndex(const std::string& urlIndex) override { mOps.resetIndex(urlIndex); }
    // The operations give no result to pass on, so the 0 is constant and tells the caller nothing
    // about whether an index existed.
    int resetIndexData(const std::string& urlIndex) override {
        mOps.resetIndexData(urlIndex);
        return 0;
    }
    void cleanData() override { mOps.cleanData(); }
    bool cleanIndexData(const std::string& urlIndex) override { return mOps.cleanIndexData(urlIndex); }
    void setMemoryMode(bool memoryMode) override { mOps.setMemoryMode(memoryMode); }
    // The block is handed over as a raw pointer. For an entry without an index the operations free
    // it themselves and the call returns false, so the caller must not free it again on that
    // result.
    bool insertBuffer(const std::string& urlIndex, int64_t pos, int64_t len, uint8_t* data) override {
        return mOps.insertBuffer(urlIndex, pos, len, data);
    }
    std::vector<std::string> getMemDataNotEmptyList(const std::set<std::string>& urlIndexes) override {
        // Starts empty for each call, so the returned list holds just what this query added.
        std::vector<std::string> out;
        mOps.getMemDataNotEmptyList(urlIndexes, out);
        return out;
    }
    // The callback runs for the written pieces while the sum comes back as the result. A negative
    // result is an error code, so its sign has to be tested before it is added to a byte count.
    int64_t writeAndMerge(const std::string& urlIndex, const WriteCallback& callback) override {
        return mOps.writeAndMerge(urlIndex, callback);
    }
    void increaseWritedFileSize(const std::string& urlIndex, int64_t bytes) override {
        mOps.increaseWritedFileSize(urlIndex, bytes);
    }
    int64_t writedFileSize(const std::string& urlIndex) override { return mOps.writedFileSize(urlIndex); }
    void cleanExceedFileSizeDataIfNeeded(const std::string& urlIndex) override {
        mOps.cleanExceedFileSizeDataIfNeeded(urlIndex);
    }
    int64_t getMaxMemorySize() override { return mOps.getMaxMemorySize(); }
    void setMaxMemorySize(int64_t bytes) override { mOps.setMaxMemorySize(bytes); }
    void setAllowMemoryCache(bool allow) override { mOps.setAllowMemoryCache(allow); }
    int64_t getPendingTotal() override { return mOps.getPendingTotal(); }
    // The operations' lock is private to them: the one-entry query takes it.
    bool queryMemoryForLoadDataLocked(const std::string& urlIndex, int32_t, int64_t pos, int64_t size,
                                      int32_t) override {
        // The media type and the last number are dropped, and no entry list or read index is
        // given. Because this call takes the operations' lock itself, "Locked" in the name can
        // refer only to the writer's lock, which comes first in the lock order.
        return mOps.queryMemoryForLoadData(urlIndex, pos, size, {}, "");
    }
    // Differs from the one-entry form by passing on the playlist entries and the read index; the
    // media type is dropped here too.
    bool queryMemoryForLoadData(const std::string& urlIndex, int32_t, int64_t pos, int64_t size,
                                const std::vector<std::string>& entries, const std::string& readIndex) override {
        return mOps.queryMemoryForLoadData(urlIndex, pos, size, entries, readIndex);
    }
    std::vector<int32_t> pruneHlsMemory(const std::vector<std::string>& entries,
                                        const std::string& readIndex) override {
        return mOps.pruneHlsMemory(entries, readIndex);
    }
    // Here remaining is both the room in the buffer and the sign of where the bytes are. If 4096
    // goes in and 4096 comes back with a positive result, nothing was copied and the caller has to
    // call readFile; a lower value means that memory served the bytes. The pointer is dereferenced
    // unchecked, so it must not be null.
    int requestBuffer(const std::string& urlIndex, int64_t pos, int* remaining, uint8_t* buffer) override {
        // The operations change a 64-bit length by reference, which an int cannot be bound to,
        // hence the local copy that is written back afterwards.
        int64_t len = *remaining;
        int64_t n = mOps.requestBuffer(urlIndex, pos, len, buffer);
        *remaining = static_cast<int>(len);
        // The count is at most the int that came in through remaining, so narrowing it loses
        // nothing.
        return static_cast<int>(n);
    }
    // Second half of a read that requestBuffer did not serve from memory. Note the order of the
    // arguments: size comes before the position here, whereas requestBuffer takes the position
    // first.
    int readFile(const std::string& urlIndex, uint8_t* buffer, int size, int64_t pos) override {
        return mOps.readFile(urlIndex, buffer, size, pos);
    }
    void setReadPosition(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason) override {
        mOps.setReadPosition(urlIndex, pos, reason);
    }
    int64_t getFileSize(const std::string& urlIndex) override { return mOps.getFileSize(urlIndex); }
    void setFileSize(const std::string& urlIndex, int64_t size) override { mOps.setFileSize(urlIndex, size); }
    int64_t getDownloadFileSize(const std::string& urlIndex) override { return mOps.getDownloadFileSize(urlIndex); }
    bool isSaveComplete(const std::string& urlIndex) override { return mOps.isSaveComplete(urlIndex); }
    bool isDataComplete(const std::string& urlIndex, bool reading) override {
        return mOps.isDataComplete(urlIndex, reading);
    }
    void updateDownloadMark(const std::string& urlIndex, bool mark, bool wholeResource) override {
        mOps.updateDownloadMark(urlIndex, mark, wholeResource);
    }
    // The mark is checked for the resource as a whole, so the URL index has no influence and
    // different indexes get the same answer. Use getDownloadMark for the mark of one entry.
    bool checkDownloadMark(const std::string&) override { return mOps.checkDownloadMark(); }
    int32_t getErrorCode(const std::string& urlIndex) override { return mOps.getErrorCode(urlIndex); }
    void setErrorCode(const std::string& urlIndex, int32_t code) override { mOps.setErrorCode(urlIndex, code); }
    void setTsId(const std::string& urlIndex, int32_t tsId) override { mOps.setTsId(urlIndex, tsId); }
    void setMIMEType(const std::string& urlIndex, const std::string& type) override {
        mOps.setMIMEType(urlIndex, type);
    }
    std::string getFileFullPath(const std::string& urlIndex) override { return mOps.getFileFullPath(urlIndex); }
    // Turns the start and length of the operations into a start and an inclusive end. Start 100
    // with length 50 gives end 149 and true. A negative length stands for a hole with no known
    // end: end becomes -1 and the result is still true.
    bool findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& end) override {
        // Zero means no hole, so if the operations leave the length untouched the method returns
        // false.
        int64_t length = 0;
        mOps.findFirstHole(urlIndex, start, length);
        // With length 0 the end lies one below the start, for example 99 for 100, so neither bound
        // may be used after a false result.
        end = length < 0 ? -1 : start + length - 1;
        return length != 0;
    }
    // The text getters from here on return strings by value, so a caller keeps its own copy, which
    // a later setter call from another thread does not change.
    std::string getHttpCookie(const std::string& urlIndex) override { return mOps.getHttpCookie(urlIndex); }
    void setHttpCookie(const std::string& urlIndex, const std::string& cookie) override {
        mOps.setHttpCookie(urlIndex, cookie);
    }
    DLEntryValidators getValidators(const std::string& urlIndex) override { return mOps.getValidators(urlIndex); }
    void setValidators(const std::string& urlIndex, const DLEntryValidators& validators) override {
        mOps.setValidators(urlIndex, validators);
    }
    std::string getOriginUrl(const std::string& urlIndex) override { return mOps.getOriginUrl(urlIndex); }
    void setOriginUrl(const std::string& urlIndex, const std::string& url) override {
        mOps.setOriginUrl(urlIndex, url);
    }
    std::string getDestUrl(const std::string& urlIndex) override { return mOps.getDestUrl(urlIndex); }
    void setDestUrl(const std::string& urlIndex, const std::string& value) override {
        mOps.setDestUrl(urlIndex, value);
    }
    std::string getBandWidth(const std::string& urlIndex) override { return mOps.getBandWidth(urlIndex); }
    void setBandWidth(const std::string& urlIndex, const std::string& value) override {
        mOps.setBandWidth(urlIndex, value);
    }
    std::string getResolutionInfo(const std::string& urlIndex) override { return mOps.getResolutionInfo(urlIndex); }
    void setResolutionInfo(const std::string& urlIndex, const std::string& value) override {
        mOps.setResolutionInfo(urlIndex, value);
    }
    std::string getSwitchUrl(const std::string& urlIndex) override { return mOps.getSwitchUrl(urlIndex); }
    void setSwitchUrl(const std::string& urlIndex, const std::string& value) override {
        mOps.setSwitchUrl(urlIndex, value);
    }
    std::string getSwitchUrlHeader(const std::string& urlIndex) override { return mOps.getSwitchUrlHeader(urlIndex); }
    void setSwitchUrlHeader(const std::string& urlIndex, const std::string& value) override {
        mOps.setSwitchUrlHeader(urlIndex, value);
    }
    int32_t getSupportRangeRequest(const std::string& urlIndex) override {
        return mOps.getSupportRangeRequest(urlIndex);
    }
    void setSupportRangeRequest(const std::string& urlIndex, int32_t value) override {
        mOps.setSupportRangeRequest(urlIndex, value);
    }
    int32_t getTsSupportRangeRequest(const std::string& urlIndex) override {
        return mOps.getTsSupportRangeRequest(urlIndex);
    }
    void setTsSupportRangeRequest(const std::string& urlIndex, int32_t value) override {
        mOps.setTsSupportRangeRequest(urlIndex, value);
    }
    std::string getDownloadPath(const std::string& urlIndex) override { return mOps.getDownloadPath(urlIndex); }
    std::string getDownloadFileName(const std::string& urlIndex) override { return mOps.getDownloadFileName(urlIndex); }
    std::string getMIMEType(const std::string& urlIndex) override { return mOps.getMIMEType(urlIndex); }
    void setCleanReserveRegion(const std::string& urlIndex, const std::string& region) override {
        mOps.setCleanReserveRegion(urlIndex, region);
    }
    void setLastPlayTimeUs(const std::string& urlIndex, int64_t us) override { mOps.setLastPlayTimeUs(urlIndex, us); }
    void setCleanTimeScale(const std::string& urlIndex, float scale) override {
        mOps.setCleanTimeScale(urlIndex, scale);
    }
    int64_t getDataSize(const std::string& urlIndex) override { return mOps.getDataSize(urlIndex); }
    bool getDownloadMark(const std::string& urlIndex) override { return mOps.getDownloadMark(urlIndex); }
    std::string getFileIndexWithFileIdentity(const std::string& identity) override {
        return mOps.getFileIndexWithFileIdentity(identity);
    }
    bool getRecordUserFileFlag() override { return mOps.getRecordUserFileFlag(); }
    void setFormat(const std::string& format) override { mOps.setFormat(format); }
    void notifyProbeM3u8MediaType(const std::string& urlIndex) override { mOps.notifyProbeM3u8MediaType(urlIndex); }
    void reserveVideoAudioPositionDeltaDataBeforeReadPosition(const std::string& urlIndex, int64_t delta) override {
        mOps.reserveVideoAudioPositionDeltaDataBeforeReadPosition(urlIndex, delta);
    }
    int64_t getHeaderWroteSize(const std::string& urlIndex) override { return mOps.getHeaderWroteSize(urlIndex); }
    int64_t getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool merge,
                           bool* found) override {
        return mOps.getCacheRanges(urlIndex, ranges, merge, found);
    }
    void findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, DLHoleList& holes) override {
        mOps.findTargetHoles(urlIndex, from, to, holes);
    }
    void findFileHoles(const std::string& urlIndex, const DLHoleList& wanted, DLHoleList& holes) override {
        mOps.findFileHoles(urlIndex, wanted, holes);
    }
    std::shared_ptr<DLMediaDataEntry> findStreamNeedFillPos(
        const std::string& urlIndex, int32_t entryIndex, int64_t pos,
        const std::shared_ptr<DLMediaDataEntryList>& entries) override {
        return mOps.findStreamNeedFillPos(urlIndex, entryIndex, pos, entries);
    }
    int32_t getFileSegmentStatus(const std::string& urlIndex, int64_t first, int64_t last) override {
        return mOps.getFileSegmentStatus(urlIndex, first, last);
    }
    int64_t getPruneDataTotalSize() override { return mOps.getPruneDataTotalSize(); }
    int32_t getSendFileError() override { return mOps.getSendFileError(); }
    int64_t getPwriteBytes() override { return mOps.getPwriteBytes(); }
    // Called on the class and not on mOps: the total belongs to no single object, so it can
    // include bytes written for other resources, unlike getPwriteBytes.
    int64_t getPwriteTotalBytes() override { return DLCacheOps::getPwriteTotalBytes(); }
    bool getUseReserveCache() override { return mOps.getUseReserveCache(); }
    int32_t getLastWriteErrorCode() override { return mOps.getLastWriteErrorCode(); }
    int fixDownloadPathIncorrectIfNeeded(const std::string& key, const std::string& dir,
                                         const std::string& fileName) override {
        return mOps.fixDownloadPathIncorrectIfNeeded(key, dir, fileName);
    }
    bool generateM3u8LocalizationFileIfNeeded(const std::string& key, const std::string& dir,
                                              const std::string& fileName) override {
        return mOps.generateM3u8LocalizationFileIfNeeded(key, dir, fileName);
    }
    bool moveToDownload(const std::string& key, const std::string& dir, const std::string& fileName,
                        MoveMethod method) override {
        // The two enums are separate types and are matched by name, not by number, so reordering
        // one of them does no harm. Whatever is not kMoveByRename takes the copying way, including
        // a method added later.
        return mOps.moveToDownload(
            key, dir, fileName, method == kMoveByRename ? DLCacheOps::MoveByRename : DLCacheOps::MoveBySendFileOrCopy);
    }
    void markWatchLater(const std::string& key, const std::string& dir, const std::string& name, bool mark) override {
        mOps.markWatchLater(key, dir, name, mark);
    }

private:
    // Held by value, so the operations live exactly as long as the adapter and are destroyed with
    // it.
    DLCacheOps mOps;
};

}  // namespace

// The configuration is finished before the object is returned, so no other thread can see it half
// set up. The caller becomes the sole owner.
std::unique_ptr<DLAssetWriterCacheOps> makeDLAssetWriterCacheOps(const std::string& cacheKey,
                                                                 std::shared_ptr<CacheUtils> utils,
                                                                 const std::string& downloadDir,
                                                                 const std::string& fileName) {
    // Kept as the concrete type because ops() is needed below; the return converts it to the
    // interface, whose virtual destructor makes deletion through the base correct.
    auto writerOps = std::make_unique<WriterCacheOpsOverDLCacheOps>(cacheKey);
    // utils is a by-value parameter, so moving it saves a reference count change and leaves the
    // caller's own pointer intact.
    writerOps->ops().setCacheUtils(std::move(utils));
    writerOps->ops().setDownloadDir(downloadDir);
    writerOps->ops().setDownloadFileName(fileName);
    return writerOps;
}
