/*
 * Stands in for the three collaborators of a DLAssetWriter, so a test can steer their answers and
 * then read what the writer did. The listener records messages and wakes waiting tests, and the
 * provider answers from a map of settings and atomic flags. In the cache operations, insertBuffer
 * parks a block in memory, writeAndMerge puts it in a real file and records its range, and the
 * read, completeness and hole queries answer from those two records. Much of the rest is fixed
 * answers, counters or string properties that a test sets and reads through setProp and prop.
 */
#pragma once

// Test doubles of what the cache writer talks to: the manager's listener, the
// download user's provider, and the resource's cache operations kept in
// memory with real data files (one per URL index in the cache folder). Test
// code only; every double is thread-safe.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_cache_ops.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer_listener.h"
#include "ostreo/r2/src/download/cache/dl_index.h"

namespace writer_test {

// One recorded onInfo call. The type is kept as an int so that it compares directly with the int
// taken by messagesOfType and waitForType, and the defaulted equality lets a test compare whole
// messages.
struct InfoMsg {
    int type;
    int64_t a;
    int64_t b;
    std::string text;
    bool operator==(const InfoMsg&) const = default;
};

// Messages are kept in order of arrival and are never cleared, so counts run over the listener's
// whole life. The answers are public atomics that a test may flip while writer threads are asking.
class FakeWriterListener final : public DLAssetWriterListener {
public:
    void onCacheMayDowngrade() override { ++downgradeHints; }
    void onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) override {
        std::lock_guard guard(mutex);
        infos.push_back({static_cast<int>(type), a, b, text});
        changed.notify_all();
    }
    // Ignores both arguments and returns parsedType, a plain field rather than an atomic one, so
    // set it before another thread can call this.
    velora::DLMediaType parserM3u8File(const std::string&, const std::string&) override { return parsedType; }
    void onCacheNoErased(int32_t) override {}
    bool isRunning() override {
        ++runningQueries;
        return running.load();
    }
    bool isHlsParsing() override { return hlsParsing.load(); }
    bool isDataDownloadPaused() override {
        ++pausedQueries;
        // fetch_sub returns the value before the subtraction. With pausedAnswers at 2 the calls
        // see 2, 1, 0 and answer true, true, false. The counter goes on below zero with later
        // calls, so store a new number to pause again rather than adding to the old one.
        return pausedAnswers.fetch_sub(1) > 0;
    }

    std::vector<InfoMsg> messages() const {
        std::lock_guard guard(mutex);
        return infos;
    }
    // Filters the copy made by messages(), so the mutex is not held here and messages that arrive
    // meanwhile are not in the result.
    std::vector<InfoMsg> messagesOfType(int type) const {
        std::vector<InfoMsg> out;
        for (const auto& m : messages()) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }
    // Returns as soon as the messages are there; the limit only ends a wait
    // that would otherwise hang, so it is generous for loaded machines.
    bool waitForType(int type, size_t count = 1, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        // Counts in infos directly because the lock is already held; calling messages() from the
        // predicate would lock the same non-recursive mutex again. The predicate is tested before
        // the first wait, so messages that came before the call count too: to wait for a second
        // message of a type, pass count 2. Returns false when the limit passes first.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return static_cast<size_t>(std::count_if(infos.begin(), infos.end(),
                                                     [&](const InfoMsg& m) { return m.type == type; })) >= count;
        });
    }

    std::atomic<bool> running{true};
    std::atomic<bool> hlsParsing{false};
    // isDataDownloadPaused answers true this many times, then false.
    std::atomic<int> pausedAnswers{0};
    std::atomic<int> pausedQueries{0};
    std::atomic<int> runningQueries{0};  // one per lock attempt, among others
    std::atomic<int> downgradeHints{0};
    velora::DLMediaType parsedType = velora::kDLMediaTypeFile;

private:
    // Mutable so that the const readers can lock it. Guards infos and is the mutex that changed
    // waits on.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<InfoMsg> infos;
};

// Settings that were never set read as an empty string, and the flags default to a
// performance-optimized user that is neither a preload nor interrupted.
class FakeUserInfoProvider final : public DownloadUserInfoProvider {
public:
    std::string getSettingOption(const std::string& key) override {
        std::lock_guard guard(mutex);
        auto it = options.find(key);
        return it == options.end() ? "" : it->second;
    }
    std::string getSettingOption(const std::string& k1, const std::string& k2, const std::string& k3,
                                 const std::string& fallback) override {
        // Tries the keys in order and takes the first non-empty value, so a setting stored as ""
        // counts as unset. With k1 unset and k2 set to "5" the result is "5", whatever k3 holds.
        // The lock is taken in the one-key overload for each lookup and must not be held here.
        for (const auto* key : {&k1, &k2, &k3}) {
            std::string v = key->empty() ? "" : getSettingOption(*key);
            if (!v.empty()) return v;
        }
        return fallback;
    }
    bool isEnablePerformanceOptimize() override { return performance.load(); }
    bool isFromPreload() override { return fromPreload.load(); }
    bool isInterruptedBySeek() override {
        ++seekQueries;
        return interruptedBySeek.load();
    }
    bool isReadInterrupted() override { return readInterrupted.load(); }
    int64_t getMaxVideoAudioPositionDelta() override { return -1; }

    void set(const std::string& key, const std::string& value) {
        std::lock_guard guard(mutex);
        options[key] = value;
    }

    std::atomic<bool> performance{true};
    std::atomic<bool> fromPreload{false};
    std::atomic<bool> interruptedBySeek{false};
    std::atomic<bool> readInterrupted{false};
    std::atomic<int> seekQueries{0};

private:
    std::mutex mutex;
    std::map<std::string, std::string> options;
};

// Cache operations over plain files: blocks wait in memory until a write
// pass puts them at their position in the entry's data file.
class FakeCacheOps final : public DLAssetWriterCacheOps {
public:
    // The folder must end with a slash, since path() simply joins it and the URL index.
    explicit FakeCacheOps(std::string dir) : mDir(std::move(dir)) {}

    // Held through a shared_ptr because the writer owns the operations: WriterFixture copies the
    // pointer before it moves them into the writer, so the counts can still be read once the
    // writer and its operations are gone.
    struct Counters {
        std::atomic<int> saveIndex{0};
        std::atomic<int> saveIndexes{0};
        std::atomic<int> removeFileAndIndexes{0};
        std::atomic<int> writePasses{0};
        std::atomic<int> concurrentWrites{0};
        std::atomic<int> maxConcurrentWrites{0};
        std::atomic<int> moves{0};
    };
    // Shared with the test, which outlives nothing the writer owns.
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    // Called at the start of every writeAndMerge (may block a pass).
    std::function<void()> beforeWrite;
    int fixPathResult = 0;
    bool localPlaylistOk = true;
    bool moveOk = true;
    bool downloadMarkForMove = false;

    int loadIndex(const std::string& urlIndex, bool*, bool) override {
        std::lock_guard guard(mMutex);
        // The subscript alone creates the entry, with unknown file size and nothing written. The
        // bool pointer is left untouched, and the result is whatever the test put in loadResult.
        mEntries[urlIndex];
        return loadResult;
    }
    DLIndex* getCurrentDLIndex(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        // The pointer leads into a map node, so it survives the insertion of other entries but
        // dangles once this entry is erased by removeFilesByIndexLocked or removeFileAndIndexes.
        // The lock covers only the lookup, not later use of the index.
        return &mEntries[urlIndex].index;
    }
    bool saveIndex(const std::string&) override {
        ++counters->saveIndex;
        return true;
    }
    void saveIndexes() override { ++counters->saveIndexes; }
    void removeEmptyFileIndexes() override {}
    void removeFileAndIndexes() override {
        ++counters->removeFileAndIndexes;
        std::lock_guard guard(mMutex);
        // Files go first because their paths come from the keys that clear() drops. Properties in
        // mProps are kept.
        for (auto& [key, entry] : mEntries) ::unlink(path(key).c_str());
        mEntries.clear();
    }
    // Takes mMutex itself, whatever its name suggests, so it must not be called with that mutex
    // held.
    void removeFilesByIndexLocked(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        ::unlink(path(urlIndex).c_str());
        mEntries.erase(urlIndex);
    }
    // Forgets what was written but keeps the pending blocks, the file size and the data file
    // itself. As writtenSize is zero again, the next write pass may create the file anew.
    void resetIndex(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        Entry& e = mEntries[urlIndex];
        e.written.clear();
        e.writtenSize = 0;
        ++resets;
    }
    int resetIndexData(const std::string& urlIndex) override {
        // No lock here, as resetIndex takes it; the call also counts in resets.
        resetIndex(urlIndex);
        return 0;
    }
    void cleanData() override {
        std::lock_guard guard(mMutex);
        // Drops only blocks still in memory; written ranges and files stay. A pass already running
        // works on its own copy of the blocks and still writes them.
        for (auto& [key, entry] : mEntries) entry.pending.clear();
    }
    bool cleanIndexData(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        // Uses find, not the subscript, so that an unknown index returns false without being
        // created.
        auto it = mEntries.find(urlIndex);
        if (it == mEntries.end()) return false;
        it->second.pending.clear();
        it->second.written.clear();
        it->second.writtenSize = 0;
        return true;
    }
    // Many getters use the map's subscript and so create the entry they ask about: after
    // getFileSize("x") this is true for "x". Ask here before calling them when testing that an
    // entry is gone.
    bool hasEntry(const std::string& urlIndex) {
        std::lock_guard guard(mMutex);
        return mEntries.contains(urlIndex);
    }
    void setMemoryMode(bool memoryMode) override { mMemoryMode = memoryMode; }
    // Takes ownership of data, which must come from malloc because it is freed here after the
    // copy; patternBlock makes such blocks. A block already pending at the same position is
    // replaced.
    bool insertBuffer(const std::string& urlIndex, int64_t pos, int64_t len, uint8_t* data) override {
        std::lock_guard guard(mMutex);
        mEntries[urlIndex].pending[pos] = std::vector<uint8_t>(data, data + len);
        std::free(data);
        mPendingTotal += len;
        return true;
    }
    std::vector<std::string> getMemDataNotEmptyList(const std::set<std::string>& urlIndexes) override {
        std::lock_guard guard(mMutex);
        std::vector<std::string> out;
        // The result follows the order of the set, and indexes without an entry are skipped
        // without being created.
        for (const auto& key : urlIndexes) {
            auto it = mEntries.find(key);
            if (it != mEntries.end() && !it->second.pending.empty()) out.push_back(key);
        }
        return out;
    }
    // One write pass for one entry, returning the bytes written or a status on failure. mMutex is
    // held only to copy the blocks and to record each one, so inserts and reads go on during file
    // access and while beforeWrite blocks.
    int64_t writeAndMerge(const std::string& urlIndex, const WriteCallback& callback) override {
        int now = ++counters->concurrentWrites;
        int seen = counters->maxConcurrentWrites.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
        // either when now is stored or when another pass has stored at least as much: with now 2
        // and seen 1 it stores 2, but if another thread got 3 in first it stops.
        while (now > seen && !counters->maxConcurrentWrites.compare_exchange_weak(seen, now)) {
        }
        ++counters->writePasses;
        if (beforeWrite) beforeWrite();
        std::map<int64_t, std::vector<uint8_t>> blocks;
        bool hadData = false;
        {
            std::lock_guard guard(mMutex);
            // Copied, not taken: a block stays readable from memory until
            // it is in the file, as in the real cache.
            Entry& e = mEntries[urlIndex];
            blocks = e.pending;
            // writeAndMerge never raises writtenSize itself; that takes a call of
            // increaseWritedFileSize. Without one, every pass counts as the first.
            hadData = e.writtenSize > 0;
        }
        const std::string file = path(urlIndex);
        // Entries of a playlist live in the resource's folder.
        if (auto slash = file.rfind('/'); !hadData && slash != std::string::npos) {
            ::mkdir(file.substr(0, slash).c_str(), 0700);
        }
        // Creates the file only while nothing counts as written. If the file vanishes after that,
        // the open fails and the pass returns kWriteOpenFailed instead of quietly starting an
        // empty file.
        int flags = O_RDWR | (hadData ? 0 : O_CREAT);
        int fd = ::open(file.c_str(), flags, 0600);
        int64_t total = 0;
        if (fd < 0) {
            // Each way out after the increment at the top must undo it, or later passes would look
            // concurrent.
            --counters->concurrentWrites;
            return velora::status::kWriteOpenFailed;
        }
        for (auto& [pos, bytes] : blocks) {
            // Blocks go out in ascending position, each at its own offset, so a gap between blocks
            // stays a gap in the file.
            ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), pos);
            if (n != static_cast<ssize_t>(bytes.size())) {
                ::close(fd);
                --counters->concurrentWrites;
                // Blocks written earlier in this pass stay recorded and have had their callback;
                // this one and those after it stay pending for another pass.
                return velora::status::kWriteShort;
            }
            {
                std::lock_guard guard(mMutex);
                Entry& e = mEntries[urlIndex];
                e.written[pos] = pos + static_cast<int64_t>(bytes.size());
                auto still = e.pending.find(pos);
                // The lock was free during the write, so the block may have been cleaned or
                // replaced. Bytes that differ from those just written stay pending, and the next
                // pass writes them.
                if (still != e.pending.end() && still->second == bytes) {
                    e.pending.erase(still);
                    mPendingTotal -= static_cast<int64_t>(bytes.size());
                }
            }
            // Called without mMutex, since a callback that comes back into these operations, for
            // example to increaseWritedFileSize, would otherwise deadlock.
            callback(urlIndex, static_cast<int64_t>(bytes.size()));
            total += static_cast<int64_t>(bytes.size());
        }
        ::close(fd);
        --counters->concurrentWrites;
        return total;
    }
    void increaseWritedFileSize(const std::string& urlIndex, int64_t bytes) override {
        std::lock_guard guard(mMutex);
        mEntries[urlIndex].writtenSize += bytes;
    }
    int64_t writedFileSize(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        return mEntries[urlIndex].writtenSize;
    }
    void cleanExceedFileSizeDataIfNeeded(const std::string&) override {}
    int64_t getMaxMemorySize() override { return mMaxMemory.load(); }
    void setMaxMemorySize(int64_t bytes) override { mMaxMemory = bytes; }
    void setAllowMemoryCache(bool allow) override { allowMemoryCache = allow ? 1 : 0; }
    int64_t getPendingTotal() override {
        std::lock_guard guard(mMutex);
        return mPendingTotal;
    }
    bool queryMemoryForLoadDataLocked(const std::string&, int32_t, int64_t, int64_t, int32_t) override { return false; }
    bool queryMemoryForLoadData(const std::string&, int32_t, int64_t, int64_t, const std::vector<std::string>&,
                                const std::string&) override {
        return false;
    }
    std::vector<int32_t> pruneHlsMemory(const std::vector<std::string>&, const std::string&) override { return {}; }

    // Returns how many bytes are available at pos, 0 if none. Bytes from memory are copied and
    // taken off *remaining. Bytes already in the file are only counted: buffer and *remaining stay
    // unchanged, and readFile has to fetch them.
    int requestBuffer(const std::string& urlIndex, int64_t pos, int* remaining, uint8_t* buffer) override {
        std::lock_guard guard(mMutex);
        Entry& e = mEntries[urlIndex];
        // upper_bound finds the first block that starts after pos, so the one before it is the
        // candidate. For a 50-byte block at 100, pos 120 and *remaining 100, end is 150: 30 bytes
        // are copied from offset 20 of the block and *remaining becomes 70.
        auto it = e.pending.upper_bound(pos);
        if (it != e.pending.begin()) {
            --it;
            int64_t end = it->first + static_cast<int64_t>(it->second.size());
            if (pos < end) {
                int n = static_cast<int>(std::min<int64_t>(*remaining, end - pos));
                std::memcpy(buffer, it->second.data() + (pos - it->first), static_cast<size_t>(n));
                *remaining -= n;
                return n;
            }
        }
        auto w = e.written.upper_bound(pos);
        if (w != e.written.begin()) {
            --w;
            if (pos < w->second) return static_cast<int>(std::min<int64_t>(*remaining, w->second - pos));
        }
        return 0;
    }
    int readFile(const std::string& urlIndex, uint8_t* buffer, int size, int64_t pos) override {
        int fd = ::open(path(urlIndex).c_str(), O_RDONLY);
        // An open failure gives -2, which keeps it apart from the -1 of a failed pread; 0 means
        // pos is at or past the end of the file.
        if (fd < 0) return -2;
        ssize_t n = ::pread(fd, buffer, static_cast<size_t>(size), pos);
        ::close(fd);
        return static_cast<int>(n);
    }
    void setReadPosition(const std::string&, int64_t, ReadPositionChangeReason) override {}

    int64_t getFileSize(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        return mEntries[urlIndex].fileSize;
    }
    void setFileSize(const std::string& urlIndex, int64_t size) override {
        std::lock_guard guard(mMutex);
        mEntries[urlIndex].fileSize = size;
    }
    int64_t getDownloadFileSize(const std::string& urlIndex) override { return writedFileSize(urlIndex); }
    // Goes by written ranges only, so pending blocks do not count, and a size that is unknown (-1)
    // or zero is never complete. For size 250, the ranges 0-100 and 100-250 give true, while 0-100
    // and 120-250 stop at the gap, since 120 > 100.
    bool isSaveComplete(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        Entry& e = mEntries[urlIndex];
        if (e.fileSize < 1) return false;
        int64_t covered = 0;
        for (const auto& [start, end] : e.written) {
            if (start > covered) return false;
            covered = std::max(covered, end);
        }
        return covered >= e.fileSize;
    }
    bool isDataComplete(const std::string& urlIndex, bool) override { return isSaveComplete(urlIndex); }
    void updateDownloadMark(const std::string& urlIndex, bool mark, bool) override {
        std::lock_guard guard(mMutex);
        mEntries[urlIndex].downloadMark = mark;
    }
    // Answers from the test's switch, not from the mark that updateDownloadMark stores; that one
    // is read with getDownloadMark.
    bool checkDownloadMark(const std::string&) override { return downloadMarkForMove; }
    int32_t getErrorCode(const std::string& urlIndex) override {
        std::lock_guard guard(mMutex);
        return mEntries[urlIndex].error;
    }
    void setErrorCode(const std::string& urlIndex, int32_t code) override {
        std::lock_guard guard(mMutex);
        mEntries[urlIndex].error = code;
    }
    void setTsId(const std::string&, int32_t) override {}
    void setMIMEType(const std::string&, const std::string&) override {}
    std::string getFileFullPath(const std::string& urlIndex) override { return path(urlIndex); }
    // The hole starts where the unbroken run from 0 ends, and its end is left open as -1 even if a
    // later range is written. With 0-100 and 200-300 written of 300 bytes, start is 100 and end
    // -1. With all 300 written, the result is false and end is 299.
    bool findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& end) override {
        std::lock_guard guard(mMutex);
        Entry& e = mEntries[urlIndex];
        int64_t covered = 0;
        for (const auto& [s, en] : e.written) {
            if (s > covered) break;
            covered = std::max(covered, en);
        }
        start = covered;
        // As the real operations: no hole in a whole file of known size,
        // whose last byte then comes back as the end.
        if (e.fileSize >= 1 && covered >= e.fileSize) {
            end = covered - 1;
            return false;
        }
        end = -1;
        return true;
    }
    std::string getHttpCookie(const std::string&) override { return ""; }
    void setHttpCookie(const std::string&, const std::string&) override {}
    DLEntryValidators getValidators(const std::string&) override { return {}; }
    void setValidators(const std::string&, const DLEntryValidators&) override {}
    std::string getOriginUrl(const std::string&) override { return ""; }
    void setOriginUrl(const std::string&, const std::string&) override {}
    std::string getDestUrl(const std::string& urlIndex) override { return prop(urlIndex, "DestUrl"); }
    void setDestUrl(const std::string& urlIndex, const std::string& value) override {
        setProp(urlIndex, "DestUrl", value);
    }
    std::string getBandWidth(const std::string& urlIndex) override { return prop(urlIndex, "BandWidth"); }
    void setBandWidth(const std::string& urlIndex, const std::string& value) override {
        setProp(urlIndex, "BandWidth", value);
    }
    std::string getResolutionInfo(const std::string& urlIndex) override { return prop(urlIndex, "ResolutionInfo"); }
    void setResolutionInfo(const std::string& urlIndex, const std::string& value) override {
        setProp(urlIndex, "ResolutionInfo", value);
    }
    std::string getSwitchUrl(const std::string& urlIndex) override { return prop(urlIndex, "SwitchUrl"); }
    void setSwitchUrl(const std::string& urlIndex, const std::string& value) override {
        setProp(urlIndex, "SwitchUrl", value);
    }
    std::string getSwitchUrlHeader(const std::string& urlIndex) override { return prop(urlIndex, "SwitchUrlHeader"); }
    void setSwitchUrlHeader(const std::string& urlIndex, const std::string& value) override {
        setProp(urlIndex, "SwitchUrlHeader", value);
    }
    int32_t getSupportRangeRequest(const std::string& urlIndex) override {
        std::string v = prop(urlIndex, "SupportRangeRequest");
        // -1 stands for a value that was never set, which differs from a stored 0. Text that is no
        // number makes stoi throw, so give setProp digits here.
        return v.empty() ? -1 : std::stoi(v);
    }
    void setSupportRangeRequest(const std::string& urlIndex, int32_t value) override {
        setProp(urlIndex, "SupportRangeRequest", std::to_string(value));
    }
    int32_t getTsSupportRangeRequest(const std::string& urlIndex) override {
        std::string v = prop(urlIndex, "TsSupportRangeRequest");
        return v.empty() ? -1 : std::stoi(v);
    }
    void setTsSupportRangeRequest(const std::string& urlIndex, int32_t value) override {
        setProp(urlIndex, "TsSupportRangeRequest", std::to_string(value));
    }
    std::string getDownloadPath(const std::string& urlIndex) override { return prop(urlIndex, "DownloadPath"); }
    std::string getDownloadFileName(const std::string& urlIndex) override { return prop(urlIndex, "DownloadFileName"); }
    // setMIMEType drops its value, so this returns only what a test stored with setProp under
    // "MIMEType". The download path and file name above have no setter here and work the same way.
    std::string getMIMEType(const std::string& urlIndex) override { return prop(urlIndex, "MIMEType"); }
    void setCleanReserveRegion(const std::string& urlIndex, const std::string& region) override {
        setProp(urlIndex, "CleanReserveRegion", region);
    }
    void setLastPlayTimeUs(const std::string& urlIndex, int64_t us) override {
        setProp(urlIndex, "LastPlayTimeUs", std::to_string(us));
    }
    void setCleanTimeScale(const std::string& urlIndex, float scale) override {
        // to_string writes six decimals, so 0.5 is stored as "0.500000"; compare with that text.
        setProp(urlIndex, "CleanTimeScale", std::to_string(scale));
    }
    int64_t getDataSize(const std::string& urlIndex) override { return writedFileSize(urlIndex); }
    bool getDownloadMark(const std::string& urlIndex) override { return downloadMark(urlIndex); }
    std::string getFileIndexWithFileIdentity(const std::string& identity) override {
        // The identity takes the place of the URL index in the key: setProp(identity, "Identity",
        // index) makes this return index.
        return prop(identity, "Identity");
    }
    bool getRecordUserFileFlag() override { return false; }
    // The format belongs to no entry and is kept under an empty URL index, so read it with
    // prop("", "Format").
    void setFormat(const std::string& format) override { setProp("", "Format", format); }
    void notifyProbeM3u8MediaType(const std::string& urlIndex) override { setProp(urlIndex, "Probed", "1"); }
    void reserveVideoAudioPositionDeltaDataBeforeReadPosition(const std::string& urlIndex, int64_t delta) override {
        setProp(urlIndex, "Delta", std::to_string(delta));
    }
    int64_t getHeaderWroteSize(const std::string& urlIndex) override {
        return prop(urlIndex, "Header").empty() ? 0 : std::stoll(prop(urlIndex, "Header"));
    }
    int64_t getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool /*merge*/,
                           bool* found) override {
        // Counts this and the four queries below it; findFirstHole is not counted.
        ++holeQueries;
        (void)urlIndex;
        ranges.clear();
        if (found != nullptr) *found = !prop(urlIndex, "Ranges").empty();
        // The "Ranges" property holds one number, stored as the value for key 0: "500" gives {0:
        // 500}. Without a found pointer the map comes back empty even when the property is set.
        if (found != nullptr && *found) ranges[0] = std::stoll(prop(urlIndex, "Ranges"));
        return getFileSize(urlIndex);
    }
    void findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, velora::DLHoleList& holes) override {
        ++holeQueries;
        (void)urlIndex;
        // Reports the whole span asked for as one hole, whatever has been written, and appends it
        // to the list. findFileHoles below replaces its list instead.
        holes.push_back(velora::makeDLHole(from, to));
    }
    void findFileHoles(const std::string& urlIndex, const velora::DLHoleList& wanted,
                       velora::DLHoleList& holes) override {
        ++holeQueries;
        (void)urlIndex;
        holes = wanted;
    }
    std::shared_ptr<velora::DLMediaDataEntry> findStreamNeedFillPos(
        const std::string& urlIndex, int32_t /*entryIndex*/, int64_t /*pos*/,
        const std::shared_ptr<velora::DLMediaDataEntryList>& entries) override {
        ++holeQueries;
        (void)urlIndex;
        return entries && !entries->empty() ? entries->front() : nullptr;
    }
    int32_t getFileSegmentStatus(const std::string& urlIndex, int64_t first, int64_t last) override {
        ++holeQueries;
        (void)urlIndex;
        // Looks only at the order of the bounds: 1 for a span of at least one byte, 0 for an empty
        // one, without consulting the entry.
        return first <= last ? 1 : 0;
    }
    int64_t getPruneDataTotalSize() override { return 0; }
    int32_t getSendFileError() override { return 0; }
    int64_t getPwriteBytes() override { return 0; }
    int64_t getPwriteTotalBytes() override { return 0; }
    bool getUseReserveCache() override { return false; }
    int32_t getLastWriteErrorCode() override { return 0; }
    // Reads one property, giving "" for one never set. It locks mMutex itself, as setProp does, so
    // the getters and setters built on them must not hold it.
    std::string prop(const std::string& urlIndex, const std::string& name) {
        std::lock_guard guard(mMutex);
        auto it = mProps.find(urlIndex + "|" + name);
        return it == mProps.end() ? "" : it->second;
    }
    void setProp(const std::string& urlIndex, const std::string& name, const std::string& value) {
        std::lock_guard guard(mMutex);
        mProps[urlIndex + "|" + name] = value;
    }
    int fixDownloadPathIncorrectIfNeeded(const std::string&, const std::string&, const std::string&) override {
        return fixPathResult;
    }
    bool generateM3u8LocalizationFileIfNeeded(const std::string&, const std::string&, const std::string&) override {
        return localPlaylistOk;
    }
    bool moveToDownload(const std::string&, const std::string&, const std::string&, MoveMethod) override {
        // Counts the attempt even when moveOk makes it fail; no file is moved.
        ++counters->moves;
        return moveOk;
    }

    // Recorded only: the real move is the cache operations' own test.
    void markWatchLater(const std::string& key, const std::string& dir, const std::string& name, bool mark) override {
        std::lock_guard guard(mMutex);
        mWatchLaterCalls.push_back({key, dir, name, mark});
    }
    struct WatchLaterCall {
        std::string key, dir, name;
        bool mark = false;
        bool operator==(const WatchLaterCall&) const = default;
    };
    std::vector<WatchLaterCall> watchLaterCalls() {
        std::lock_guard guard(mMutex);
        return mWatchLaterCalls;
    }

    bool downloadMark(const std::string& urlIndex) {
        std::lock_guard guard(mMutex);
        return mEntries[urlIndex].downloadMark;
    }
    std::string path(const std::string& urlIndex) const { return mDir + urlIndex; }

    int loadResult = 0;
    std::atomic<int> resets{0};
    std::atomic<int> holeQueries{0};
    // -1 until setAllowMemoryCache is called, then 0 or 1, so a test can tell "never called" from
    // "called with false".
    std::atomic<int> allowMemoryCache{-1};
    std::atomic<bool> mMemoryMode{false};

private:
    struct Entry {
        // Blocks not yet in the file, keyed by their start position. The ordering is what lets
        // requestBuffer find the block around a position.
        std::map<int64_t, std::vector<uint8_t>> pending;
        // Start to exclusive end of each block that reached the file. Neighbouring ranges are not
        // joined, so readers walk them in order to find the covered run.
        std::map<int64_t, int64_t> written;
        // -1 means the size is not known yet.
        int64_t fileSize = -1;
        int64_t writtenSize = 0;
        int32_t error = 0;
        bool downloadMark = false;
        DLIndex index;
    };
    std::string mDir;
    // Guards the entries, properties, watch-later calls and pending total. It is not recursive, so
    // a method that calls another locking method must not hold it.
    std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
    std::map<std::string, std::string> mProps;
    std::vector<WatchLaterCall> mWatchLaterCalls;
    int64_t mPendingTotal = 0;
    std::atomic<int64_t> mMaxMemory{1 << 20};
};

// A malloc'ed block of `len` bytes, byte i holding (pos + i) % 251.
inline uint8_t* patternBlock(int64_t pos, int64_t len) {
    // From malloc, not new, because the receiver frees it with free, as insertBuffer does.
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
    // 251 is prime and just under 256, so the pattern does not repeat at power-of-two offsets:
    // position 0 holds 0, 256 holds 5 and 4096 holds 80. A block that lands a page off is
    // therefore noticed; a shift by a multiple of 251 is not.
    for (int64_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>((pos + i) % 251);
    return data;
}

// Checks bytes made by patternBlock. Here pos is the position in the resource of data[0], not an
// offset into data, so a part read from the middle can be checked on its own. A len of 0 is true.
inline bool isPattern(const uint8_t* data, int64_t pos, int64_t len) {
    for (int64_t i = 0; i < len; ++i) {
        if (data[i] != static_cast<uint8_t>((pos + i) % 251)) return false;
    }
    return true;
}

}  // namespace writer_test
