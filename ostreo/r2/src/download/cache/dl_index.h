#pragma once

// The in-memory index of one media cache entry: the properties kept in its
// index file and, as a DataCache, the byte ranges of its data file (written
// records) and its bytes in memory, and whether anything changed since the
// last save. Not thread-safe: its owner (the cache
// operations of the entry) guards it with its own lock.

#include <cstdint>
#include <string>

#include "ostreo/r2/src/download/cache/data_cache.h"

class CacheUtils;
class DLIndexStorage;

// The version of a file as its server names it; either may be empty.
struct DLEntryValidators {
    std::string etag;
    std::string lastModified;
    bool empty() const { return etag.empty() && lastModified.empty(); }
    bool operator==(const DLEntryValidators&) const = default;
};

// One entry's index in memory. Setters of stored values clear the saved flag
// where a change must reach the file; the others ride along with the next save.
class DLIndex : public DataCache {
public:
    DLIndex() = default;
    ~DLIndex();
    DLIndex(const DLIndex&) = delete;
    DLIndex& operator=(const DLIndex&) = delete;

    // Writes every stored field but the byte ranges; defaults are written too.
    void syncToStorage(DLIndexStorage& message) const;
    // Takes the present fields (the file size always); ranges are not taken.
    // The index is unsaved afterwards.
    void syncFromStorage(const DLIndexStorage& message);
    // Back to a fresh entry, data cache emptied; origin and switch URLs, MIME
    // type, bandwidth, range support, play time and cleaner values are kept.
    void clean();

    std::string downloadpath() const { return mDownloadPath; }
    std::string filename() const { return mFileName; }
    std::string getHttpDestUrl() const;
    // Creates (one level, mode 0700) the folder of the entry's index file and
    // the folder of its data file, once; true when both exist.
    bool checkDirWithIdx(const std::string& key, CacheUtils& utils, const std::string& dataFilePath);

    bool isSaved() const { return mSaved; }
    void setSaved(bool saved) { mSaved = saved; }
    bool isDirReady() const { return mDirReady; }

    // Values whose change must be saved.
    int64_t getFileSize() const { return mFileSize; }
    void setFileSize(int64_t size) {
        mFileSize = size;
        mSaved = false;
    }
    int64_t getDownloadFileSize() const { return mDownloadFileSize; }
    void setDownloadFileSize(int64_t size) {
        mDownloadFileSize = size;
        mSaved = false;
    }
    int32_t getFormat() const { return mFormat; }
    void setFormat(int32_t format) {
        mFormat = format;
        mSaved = false;
    }
    int32_t getTsId() const { return mTsId; }
    void setTsId(int32_t tsId) {
        mTsId = tsId;
        mSaved = false;
    }
    void setDownloadPath(const std::string& path) {
        mDownloadPath = path;
        mSaved = false;
    }
    void setFileName(const std::string& name) {
        mFileName = name;
        mSaved = false;
    }
    bool getDownloadMark() const { return mDownloadMark; }
    void setDownloadMark(bool mark) {
        mDownloadMark = mark;
        mSaved = false;
    }
    const std::string& getDestUrl() const { return mDestUrl; }
    void setDestUrl(const std::string& url) {
        mDestUrl = url;
        mSaved = false;
    }
    const std::string& getHttpCookie() const { return mHttpCookie; }
    void setHttpCookie(const std::string& cookie) {
        mHttpCookie = cookie;
        mSaved = false;
    }
    const std::string& getCleanReserveRegion() const { return mCleanReserveRegion; }
    void setCleanReserveRegion(const std::string& region) {
        mCleanReserveRegion = region;
        mSaved = false;
    }
    int64_t getLastPlayTimeUs() const { return mLastPlayTimeUs; }
    void setLastPlayTimeUs(int64_t us) {
        mLastPlayTimeUs = us;
        mSaved = false;
    }
    const DLEntryValidators& getValidators() const { return mValidators; }
    void setValidators(const DLEntryValidators& validators) {
        mValidators = validators;
        mSaved = false;
    }
    float getCleanTimeScale() const { return mCleanTimeScale; }
    void setCleanTimeScale(float scale) {
        mCleanTimeScale = scale;
        mSaved = false;
    }

    // Values that reach the file with the next save another change causes.
    bool getRecordUserFileFlag() const { return mRecordUserFileFlag; }
    void setRecordUserFileFlag(bool flag) { mRecordUserFileFlag = flag; }
    const std::string& getReserved13() const { return mReserved13; }
    int32_t getFromPreload() const { return mFromPreload; }
    void setFromPreload(int32_t mark) { mFromPreload = mark; }
    int32_t getWatchLater() const { return mWatchLater; }
    void setWatchLater(int32_t mark) { mWatchLater = mark; }
    const std::string& getWatchLaterTag() const { return mWatchLaterTag; }
    void setWatchLaterTag(const std::string& tag) { mWatchLaterTag = tag; }
    int32_t getSupportRangeRequest() const { return mSupportRangeRequest; }
    void setSupportRangeRequest(int32_t support) { mSupportRangeRequest = support; }
    int32_t getTsSupportRangeRequest() const { return mTsSupportRangeRequest; }
    void setTsSupportRangeRequest(int32_t support) { mTsSupportRangeRequest = support; }
    const std::string& getBandWidth() const { return mBandWidth; }
    void setBandWidth(const std::string& text) { mBandWidth = text; }
    const std::string& getMIMEType() const { return mMimeType; }
    void setMIMEType(const std::string& type) { mMimeType = type; }
    const std::string& getResolutionInfo() const { return mResolutionInfo; }
    void setResolutionInfo(const std::string& text) { mResolutionInfo = text; }
    const std::string& getOriginUrl() const { return mOriginUrl; }
    void setOriginUrl(const std::string& url) { mOriginUrl = url; }
    const std::string& getSwitchUrl() const { return mSwitchUrl; }
    void setSwitchUrl(const std::string& url) { mSwitchUrl = url; }
    const std::string& getSwitchUrlHeader() const { return mSwitchUrlHeader; }
    void setSwitchUrlHeader(const std::string& headers) { mSwitchUrlHeader = headers; }
    // Held in memory only.
    int32_t getErrorCode() const { return mErrorCode; }
    void setErrorCode(int32_t code) { mErrorCode = code; }
    // The data file's range last reserved ahead of the writes, [start, end).
    struct ReservedRange {
        int64_t start = 0;
        int64_t end = 0;
    };
    ReservedRange& reservedAhead() { return mReservedAhead; }

private:
    int64_t mFileSize = -1;
    int64_t mDownloadFileSize = 0;
    int32_t mFormat = 0;
    int32_t mTsId = -1;
    bool mSaved = false;
    bool mDirReady = false;
    std::string mDownloadPath;
    std::string mFileName;
    bool mDownloadMark = false;
    bool mRecordUserFileFlag = false;
    std::string mDestUrl;
    std::string mReserved13;
    std::string mHttpCookie;
    DLEntryValidators mValidators;
    int32_t mFromPreload = 0;
    int32_t mWatchLater = 0;
    std::string mWatchLaterTag;
    int32_t mSupportRangeRequest = -1;
    int32_t mTsSupportRangeRequest = -1;
    std::string mBandWidth;
    std::string mMimeType;
    std::string mResolutionInfo;
    std::string mOriginUrl;
    std::string mSwitchUrl;
    std::string mSwitchUrlHeader;
    int32_t mErrorCode = 0;
    ReservedRange mReservedAhead;
    std::string mCleanReserveRegion;
    int64_t mLastPlayTimeUs = -1;
    float mCleanTimeScale = 1.0f;
};
