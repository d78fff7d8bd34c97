/*
 * Lets tests run the download code against in-memory data. The factory hands its managers to
 * DLManagerWrapper, which gives them to the code under test; many of their calls go into a log
 * that tests query by method name, while reads are served from strings loaded beforehand or at a
 * segment's open. On the player side the fake stream hands out its fake data source and listener,
 * and keeps the notices it receives in order. Single answers are atomics that a test may change at
 * any moment, while the containers sit behind each object's mutex and are handed out as copies.
 */
#pragma once

// Stand-ins for the download user's tests: a download manager that serves
// files from local paths by cache index and records what it is asked, a
// demux stream with settable answers that records its notices, and the
// factory that makes such managers for the wrapper map. Managers and users
// count their live instances so tests can show nothing is left behind.
// Thread-safe where the manager's loop may call (records and answers).

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/demux/demux_stream_services.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

namespace velora::demuxtest {

// One logged call: the method's name, at most one numeric argument and one text argument. A method
// with more arguments logs only the ones its record() call picks.
struct Call {
    std::string name;
    int64_t value = 0;
    std::string text;
};

// The mutex is not recursive and record() takes it, so a method logs first and locks afterwards;
// calling record() under a guard would deadlock. Getters that only return an atomic take no lock.
class FileDLManager final : public IDLManager {
public:
    // Shared by all instances, so a test compares it before and after its scope; a difference is a
    // manager somebody still holds.
    static inline std::atomic<int> sLive{0};

    // Inside the parentheses `key` is the parameter, which hides the member of the same name.
    explicit FileDLManager(std::string key) : key(std::move(key)) { ++sLive; }
    ~FileDLManager() override { --sLive; }

    const std::string key;
    std::atomic<int> mediaType{kDLMediaTypeFile};
    // This and the two counters below are returned just as set; serving bytes through read() does
    // not advance them.
    std::atomic<int64_t> parsedFileSize{-1};
    std::atomic<int64_t> downloadedBytes{0};
    std::atomic<int64_t> cachedBytes{0};
    // With -2 as the "not set" mark, -1 and 0 stay usable as forced sizes. A forced size applies
    // to every index, even one with no file.
    std::atomic<int64_t> sizeOverride{-2};  // -2: the file's size
    std::atomic<int32_t> nextNeedTs{-1};
    std::atomic<int32_t> readResult{1};     // 1: serve bytes; else returned as is
    std::atomic<uint64_t> entryVersion{0};  // of every entry alike

    // The file behind a cache index.
    void serve(const std::string& index, const std::string& path) {
        // The file is read into memory once, here, so later changes on disk stay unseen until the
        // next serve(). A path that can't be opened gives an empty entry: its size is 0 and reads
        // return 0, unlike an unknown index, which gives -1 for both.
        std::lock_guard guard(mutex);
        files[index] = load(path);
    }
    void serveText(const std::string& index, const std::string& text) {
        std::lock_guard guard(mutex);
        files[index] = text;
    }
    // A segment URL of the playlist and the file that backs it.
    void addSegment(const std::string& url, int32_t tsNo, const std::string& path, int64_t durationMs = 1000) {
        // Registers the segment without loading it: the bytes become readable only after hlsOpenTs
        // stores them under a cache index. Path and duration hang on the number, so a second URL
        // with the same tsNo replaces both for the first one too.
        std::lock_guard guard(mutex);
        segmentNos[url] = tsNo;
        segmentFiles[tsNo] = path;
        durations[tsNo] = durationMs;
    }
    void addInitSection(int32_t sequenceNo, int32_t initNo) {
        std::lock_guard guard(mutex);
        initSections[sequenceNo] = initNo;
    }
    void addKey(const std::string& url, int32_t tsNo) {
        std::lock_guard guard(mutex);
        keySegments[url] = tsNo;
    }
    // Keys are start times in milliseconds, values segment numbers. The whole table is replaced,
    // not merged.
    void setTsByTime(std::map<int64_t, int32_t> table) {
        std::lock_guard guard(mutex);
        tsByTime = std::move(table);
    }
    // A copy, so callers such as count() and last() can walk it without the lock while other
    // threads go on logging.
    std::vector<Call> calls() const {
        std::lock_guard guard(mutex);
        return log;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& call : calls()) n += call.name == name ? 1 : 0;
        return n;
    }
    Call last(const std::string& name) const {
        // The value -999 with an empty name marks "never called", which a default Call with value
        // 0 would not tell from a real record. The loop runs to the end so that the latest match
        // wins.
        Call found{"", -999, ""};
        for (const auto& call : calls()) {
            if (call.name == name) found = call;
        }
        return found;
    }

    void setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>& p) override {
        std::lock_guard guard(mutex);
        provider = p;
    }
    void setListener(const std::shared_ptr<DLManagerListener>& l) override {
        std::lock_guard guard(mutex);
        listener = l;
    }
    // Returns a shared reference, so a test can call the listener with the mutex released, and the
    // listener may then call back into this manager.
    std::shared_ptr<DLManagerListener> currentListener() {
        std::lock_guard guard(mutex);
        return listener;
    }
    int start(const std::string& url, const std::shared_ptr<Options>& options, bool) override {
        record("start", 0, url);
        {
            // The guard has its own block because record() above must have released the mutex
            // first. Null options are stored as an empty map.
            std::lock_guard guard(mutex);
            startOptions = options ? *options : Options();
        }
        state = 1;
        return 0;
    }
    Options lastStartOptions() {
        std::lock_guard guard(mutex);
        return startOptions;
    }
    int stop() override {
        record("stop", 0);
        state = 3;
        // Locked only after record() is done. Dropping both references ends the manager's share in
        // the lifetime of its user's objects, and currentListener() returns null from here on.
        std::lock_guard guard(mutex);
        provider.reset();
        listener.reset();
        return 0;
    }
    int pause(DLManagerPauseReason reason) override {
        record("pause", reason);
        state = 2;
        return 0;
    }
    int resume() override {
        record("resume", 0);
        state = 1;
        return 0;
    }
    bool isNotStarted() override { return state == 0; }
    bool isPaused() override { return state == 2; }
    bool checkCompletedOrError() override { return false; }
    bool isHttpLiveSingleStream() override { return false; }
    bool isM3u8LiveStream() override { return false; }
    void setMaxTaskCount(int32_t) override {}
    void setSegmentSize(int64_t) override {}
    void notifyMainUserChanged() override {}
    // Only the wifi maximum is logged; the other limits are dropped.
    void setFlowControlLimit(bool, int64_t wifiMax, int64_t, bool, int64_t, int64_t) override {
        record("setFlowControlLimit", wifiMax);
    }
    void setNeedPausedScheduleWhenError(bool) override {}
    int64_t getDownloadMediaBytes() override { return downloadedBytes; }
    int64_t getFileSize(const std::string& index) override {
        // The override is checked before the lookup, so it wins over a served file's size.
        if (sizeOverride != -2) return sizeOverride;
        std::lock_guard guard(mutex);
        auto it = files.find(index);
        return it == files.end() ? -1 : static_cast<int64_t>(it->second.size());
    }
    std::string getFileFullPath() override { return {}; }
    bool isNotifiedSupportRangeRequestResult() override { return false; }
    int32_t getSupportRangeDetectResult() override { return 1; }

    // Runs inside read, on the reader's thread, before the bytes are served.
    std::function<void()> duringRead;

    // Returns the bytes copied, 0 at or past the end, -1 for an unknown index or a negative
    // position. With 10 bytes served, a read of 4 at position 8 copies min(4, 10 - 8) = 2, and the
    // next one at position 10 returns 0.
    int read(const std::string& index, int64_t position, uint8_t* buffer, int size) override {
        // Called before the lock and before readResult is looked at, so the hook may call serve()
        // or change readResult and affect this very read. The hook itself is not guarded: set it
        // before another thread reads.
        if (duringRead) duringRead();
        if (readResult != 1) return readResult;
        std::lock_guard guard(mutex);
        // Counts reads that reach the lookup, including those that end in 0 or -1, but not those
        // answered by a forced readResult.
        ++reads;
        auto it = files.find(index);
        if (it == files.end() || position < 0) return -1;
        const std::string& data = it->second;
        // Must come before the subtraction below, which is unsigned and would wrap for a position
        // past the end.
        if (position >= static_cast<int64_t>(data.size())) return 0;
        const size_t n = std::min(static_cast<size_t>(size), data.size() - static_cast<size_t>(position));
        std::copy_n(data.data() + position, n, buffer);
        return static_cast<int>(n);
    }
    uint64_t getEntryVersion(const std::string& /*index*/) override { return entryVersion; }
    int readCount() const {
        std::lock_guard guard(mutex);
        return reads;
    }
    int notifySeeked(ReadPositionChangeReason reason) override {
        record("notifySeeked", static_cast<int64_t>(reason));
        return 0;
    }
    // Only logs the URL and reports success; the playlist text has to be put in with serve() or
    // serveText().
    int hlsOpenPlaylist(const std::string& url, AVDictionary**) override {
        record("hlsOpenPlaylist", 0, url);
        return 0;
    }
    // Each open loads the segment's file again and replaces what the index held, so a file changed
    // on disk shows up at the next open. An unregistered number returns -1, yet the call is still
    // in the log.
    int hlsOpenTs(const std::string& index, const int32_t& tsNo) override {
        record("hlsOpenTs", tsNo, index);
        std::lock_guard guard(mutex);
        auto it = segmentFiles.find(tsNo);
        if (it == segmentFiles.end()) return -1;
        files[index] = load(it->second);
        return 0;
    }
    // Succeeds without loading anything: the key's bytes must be served under `index` separately.
    int hlsOpenKey(const std::string& index, const int32_t& sequenceNo) override {
        record("hlsOpenKey", sequenceNo, index);
        return 0;
    }
    int hlsOpenInitSection(const std::string& index, int32_t sequenceNo, int32_t initNo) override {
        // The logged value is the init section's number; the sequence number is not recorded.
        record("hlsOpenInitSection", initNo, index);
        (void)sequenceNo;
        return 0;
    }
    int32_t getM3u8InitSectionNo(int32_t sequenceNo) override {
        std::lock_guard guard(mutex);
        auto it = initSections.find(sequenceNo);
        return it == initSections.end() ? -1 : it->second;
    }
    // Answers with the one number registered for the key whatever `from` is: a key added for
    // segment 3 gives 3 even when asked from 5.
    int32_t getM3u8KeySegmentNo(const std::string& keyUrl, int32_t from) override {
        std::lock_guard guard(mutex);
        auto it = keySegments.find(keyUrl);
        (void)from;
        return it == keySegments.end() ? -1 : it->second;
    }
    void setBackRecord(const std::string& text) override { record("setBackRecord", 0, text); }
    int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
    bool isDLBufferLimitPaused() override { return false; }
    void notifyStreamInfoParsed() override { record("notifyStreamInfoParsed", 0); }
    void notifyUserSeek() override { record("notifyUserSeek", 0); }
    int markWatchLater(bool) override { return 0; }
    std::string getWatchLaterInfo(const std::string&) override { return {}; }
    void addStatisticsCollector(StatisticsCollector*) override { record("addStatisticsCollector", 0); }
    void appendUserType(const std::string& type) override { record("appendUserType", 0, type); }
    void getStatData(VeloraStat*) override { record("getStatData", 0); }
    DLMediaType getMediaType() override { return static_cast<DLMediaType>(mediaType.load()); }
    // Counts distinct segment numbers, not URLs: two URLs sharing a number count once.
    int32_t getM3u8TsCount() override {
        std::lock_guard guard(mutex);
        return static_cast<int32_t>(segmentFiles.size());
    }
    int64_t getParsedFileSize() override { return parsedFileSize; }
    int64_t getCachedBytes() override { return cachedBytes; }
    // The lookup builds a std::string from `url`, so it must not be null. The offset is ignored,
    // which means byte ranges of one URL can't be told apart.
    int32_t getM3U8SegmentNo(const char* url, int64_t) override {
        std::lock_guard guard(mutex);
        auto it = segmentNos.find(url);
        return it == segmentNos.end() ? -1 : it->second;
    }
    // Sequence numbers are segment numbers plus 100 here.
    int32_t getM3U8SegmentNoBySequenceNo(const char* url, int32_t sequenceNo) override {
        // Both the URL and the number must agree: a URL added as segment 3 answers 3 for sequence
        // number 103 and -1 for 104.
        std::lock_guard guard(mutex);
        auto it = segmentNos.find(url);
        return it != segmentNos.end() && it->second == sequenceNo - 100 ? it->second : -1;
    }
    int32_t getTsNoByTimeMs(int64_t timeMs) override {
        std::lock_guard guard(mutex);
        // Finds the last entry starting at or before the time by stepping back from the first
        // later one. With {0: 0, 1000: 1, 2000: 2}, 1500 finds 2000 and steps back to segment 1,
        // and exactly 1000 also gives 1. A time before the first entry, or an empty table, gives
        // -1.
        auto it = tsByTime.upper_bound(timeMs);
        return it == tsByTime.begin() ? -1 : std::prev(it)->second;
    }
    int32_t getM3u8TsDurationMs(int32_t tsNo) override {
        std::lock_guard guard(mutex);
        auto it = durations.find(tsNo);
        return it == durations.end() ? -1 : it->second;
    }
    void onContainerFormat(const char* format) override { record("onContainerFormat", 0, format); }
    int onSetStartMultiSegmentAtTheBeginning(const std::string& text) override {
        record("onSetStartMultiSegmentAtTheBeginning", 0, text);
        return 0;
    }
    int switchSameSource(const std::string& url, const Options& headers, const Options&, bool, bool, bool) override {
        // Logs how many headers came, not their contents.
        record("switchSameSource", static_cast<int64_t>(headers.size()), url);
        return 7;
    }
    void enablePreview(int32_t userId, const std::string& params) override { record("enablePreview", userId, params); }
    void downloadSpecificData(const std::string& params) override { record("downloadSpecificData", 0, params); }
    std::string getDownloadDir() override { return {}; }
    std::string getMainFileName() override { return {}; }
    int getAvailableRangesWithFileIdentity(const std::string&, std::map<int64_t, int64_t>&) override { return 0; }
    int64_t getFileSizeWithFileIdentity(const std::string&) override { return -1; }
    std::string getMIMETypeWithFileIdentity(const std::string&) override { return {}; }
    bool isDownloadFileCompleted(const std::string&) override { return false; }
    bool isFileCacheCompleted() override { return false; }
    int64_t getInitFileCachedBytes() override { return 0; }
    int32_t findNextNeedDownloadTs() override { return nextNeedTs; }
    // Leaves the output arguments untouched, so the caller keeps the values it initialised them
    // with.
    void getDataSourceSize(const std::string&, int64_t&, int64_t&, int64_t&) override {}
    int64_t getRecentDownloadAvgSpeed(int64_t) override { return 0; }
    void setCleanReserveRegion(const std::string& region) override { record("setCleanReserveRegion", 0, region); }
    void setLastPlayTimeUs(int64_t) override {}
    // The log holds whole numbers, so a scale of 1.5 is recorded as 1.
    void setCleanTimeScale(float scale) override { record("setCleanTimeScale", static_cast<int64_t>(scale)); }
    // Shares read()'s whole path, so the duringRead hook, a forced readResult and the read count
    // apply here too.
    int readDownloadedBytes(const std::string& index, int64_t position, uint8_t* buffer, int size) override {
        return read(index, position, buffer, size);
    }

private:
    static std::string load(const std::string& path) {
        // Binary mode keeps the bytes as they are on disk, without newline translation, so sizes
        // and positions match the file.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void record(const std::string& name, int64_t value, const std::string& text = {}) {
        std::lock_guard guard(mutex);
        log.push_back({name, value, text});
    }

    // Mutable so that const queries such as calls() can lock it.
    mutable std::mutex mutex;
    std::vector<Call> log;
    // Bytes by cache index, the one map read() serves from. The tables below only answer lookups,
    // apart from segmentFiles, which hlsOpenTs loads from.
    std::map<std::string, std::string> files;
    std::map<std::string, int32_t> segmentNos;
    std::map<int32_t, std::string> segmentFiles;
    std::map<int32_t, int64_t> durations;
    std::map<int32_t, int32_t> initSections;
    std::map<std::string, int32_t> keySegments;
    std::map<int64_t, int32_t> tsByTime;
    Options startOptions;
    int reads = 0;
    // 0 not started, 1 running, 2 paused, 3 stopped. After stop() both isNotStarted() and
    // isPaused() are false.
    std::atomic<int> state{0};
    std::shared_ptr<DownloadUserInfoProvider> provider;
    std::shared_ptr<DLManagerListener> listener;
};

// Registers a factory of FileDLManager for the test's lifetime; `prepare`
// runs on each new manager before the wrapper uses it.
class FileManagerFactory {
public:
    explicit FileManagerFactory(std::function<void(FileDLManager&)> prepare = nullptr) : prepare(std::move(prepare)) {
        CacheUtils::setAllowingPlayingDownload(true);
        // The callback captures this object, so it must not be called once the object is gone; the
        // destructor unregisters it before the members are destroyed.
        DLManagerWrapper::setManagerFactory([this](const std::string& key, const std::shared_ptr<CacheUtils>&) {
            auto manager = std::make_shared<FileDLManager>(key);
            // Written with `this->` because the constructor's parameter, already moved from, hides
            // the member. It runs before the lock, so `prepare` may call madeCount(), which
            // doesn't include the new manager yet.
            if (this->prepare) this->prepare(*manager);
            std::lock_guard guard(mutex);
            // Kept as a weak reference, so the factory never prolongs a manager's life and sLive
            // can fall back once its real owners let go.
            made.push_back(manager);
            return manager;
        });
    }
    ~FileManagerFactory() { DLManagerWrapper::setManagerFactory(nullptr); }
    // Counts every manager ever made, including those already destroyed.
    int madeCount() {
        std::lock_guard guard(mutex);
        return static_cast<int>(made.size());
    }
    // `i` is the order of creation. An index not made yet throws std::out_of_range, while a
    // manager already destroyed comes back as null.
    std::shared_ptr<FileDLManager> manager(int i = 0) {
        std::lock_guard guard(mutex);
        return made.at(static_cast<size_t>(i)).lock();
    }

private:
    std::function<void(FileDLManager&)> prepare;
    std::mutex mutex;
    std::vector<std::weak_ptr<FileDLManager>> made;
};

// One message the stream was sent, with the arguments of notifyMediaMsg; notifyUnSeekable adds an
// entry of its own with code -1.
struct Notice {
    int32_t code;
    int64_t value1;
    int64_t value2;
    std::string text;
};

// The pointers are null until a test sets them and are not guarded, so set them before other
// threads use the stream.
class FakeDataSource final : public r2::FFmpegMediaStreamInfoProvider {
public:
    std::shared_ptr<VeloraSettings> settings;
    std::shared_ptr<StatisticsCollector> collector;
    // Borrowed, not deleted here: the test keeps it alive as long as the source may be asked for
    // it.
    VeloraStat* stat = nullptr;
    std::atomic<bool> bufferLimitOpen{false};
    std::atomic<float> speed{1.0f};

    std::shared_ptr<VeloraSettings> getVeloraSettings() override { return settings; }
    std::shared_ptr<StatisticsCollector> getStatisticsCollector() override { return collector; }
    VeloraStat* getVeloraStat() override { return stat; }
    bool isDLBufferLimitOpen() override { return bufferLimitOpen; }
    float getPlaybackSpeed() override { return speed; }
};

class FakeStreamListener final : public r2::IFFmpegMediaStreamListener {
public:
    std::atomic<int> openEvents{0};
    // Holds the latest report only; -1 means none has come.
    std::atomic<int> lastSpeed{-1};
    void onNetworkSpeed(int speed, int64_t) override { lastSpeed = speed; }
    void onOpenStreamEvent(const std::shared_ptr<MediaFileAccessor>& accessor) override {
        // An event with a null accessor is not counted.
        if (accessor) ++openEvents;
    }
};

// Usable as constructed: the source and listener exist from the start, and position answers are
// computed from simple rates, so a test can work out the expected bytes by hand.
class FakeStream final : public r2::FFmpegMediaStream {
public:
    std::shared_ptr<FakeDataSource> source = std::make_shared<FakeDataSource>();
    std::shared_ptr<FakeStreamListener> listener = std::make_shared<FakeStreamListener>();
    std::atomic<bool> readingFirstPackets{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> prepared{false};
    std::atomic<int64_t> positionUs{-1};
    std::atomic<int64_t> preloadSize{-1};
    std::atomic<int64_t> maxBufferMs{-1};
    std::atomic<int32_t> retryCount{0};
    std::atomic<bool> moofInfo{false};
    std::atomic<int> sampleQueries{0};
    std::atomic<int> unseekable{0};
    // Byte position of a time: timeMs x bytesPerMs (moof: timeUs / 1000 x moofBytesPerMs).
    std::atomic<int64_t> bytesPerMs{1000};
    std::atomic<int64_t> moofBytesPerMs{2000};
    // Added to "before" positions only, to move a region's start by bytes.
    std::atomic<int64_t> beforeShift{0};

    std::vector<Notice> notices() {
        std::lock_guard guard(mutex);
        return heard;
    }
    std::vector<int64_t> dataBytesUpdates() {
        std::lock_guard guard(mutex);
        return dataBytes;
    }
    // Returned as a shared reference so that a test can notify the observer without holding the
    // stream's mutex.
    std::shared_ptr<r2::MediaDataSourceObserver> observer() {
        std::lock_guard guard(mutex);
        return observed;
    }

    std::shared_ptr<r2::FFmpegMediaStreamInfoProvider> getFFmpegMediaStreamInfoProvider() override { return source; }
    std::shared_ptr<r2::IFFmpegMediaStreamListener> getFFmpegMediaStreamListener() override { return listener; }
    void setMediaDataSourceObserver(const std::shared_ptr<r2::MediaDataSourceObserver>& o) override {
        std::lock_guard guard(mutex);
        // Keeps the observer alive until another one, or null, replaces it.
        observed = o;
    }
    int64_t getConfigPreloadSize() override { return preloadSize; }
    void notifyMediaMsg(int32_t code, int64_t a, int64_t b, const std::string& text) override {
        std::lock_guard guard(mutex);
        heard.push_back({code, a, b, text});
    }
    void onDataBytesUpdate(int64_t downloaded, int64_t cached, int64_t size) override {
        std::lock_guard guard(mutex);
        // Only the downloaded count is kept, one entry per update, so repeated values show as
        // repeated entries.
        dataBytes.push_back(downloaded);
        (void)cached;
        (void)size;
    }
    void notifyUnSeekable() override {
        std::lock_guard guard(mutex);
        ++unseekable;
        // Also put among the messages, so a test can see where it fell relative to them; the
        // counter alone gives no order.
        heard.push_back({-1, 0, 0, "unseekable"});
    }
    bool getPrepareStatus() override { return prepared; }
    int64_t getCurrentPositionUs() override { return positionUs; }
    int64_t getCurrentMaxBufferTimeMs() override { return maxBufferMs; }
    int32_t getRetryCount() override { return retryCount; }
    bool isInterrupted() override { return interrupted; }
    bool isReadingFirstAvPacketsAfterSeek() override { return readingFirstPackets; }
    bool hasMoofInfo() override { return moofInfo; }
    int64_t findFmp4MoofPosition(int64_t timeUs, int64_t, r2::PositionType) override {
        // The division comes first and drops the part below a millisecond: at 2000 bytes per ms,
        // 1999 us gives 1 x 2000 = 2000, and 999 us gives 0.
        return timeUs / 1000 * moofBytesPerMs;
    }
    int64_t findMatchBytePosition(int64_t timeMs, int64_t, r2::PositionType type) override {
        // At 1000 bytes per ms and a shift of -100, 500 ms gives 499900 as a "before" position and
        // 500000 as any other type.
        return timeMs * bytesPerMs + (type == r2::kPositionTypeBefore ? beforeShift.load() : 0);
    }
    std::shared_ptr<DownloadUserInfoProvider::ReadingSampleEntries> findMovStreamsReadingSampleEntry(int64_t) override {
        ++sampleQueries;
        // A fresh empty object, never null, so the caller goes on as with a stream that has no
        // entries; the counter shows how often it asked.
        return std::make_shared<DownloadUserInfoProvider::ReadingSampleEntries>();
    }

private:
    std::mutex mutex;
    std::vector<Notice> heard;
    std::vector<int64_t> dataBytes;
    std::shared_ptr<r2::MediaDataSourceObserver> observed;
};

}  // namespace velora::demuxtest
