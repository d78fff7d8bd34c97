/*
 * Lets tests run DLManagerWrapper without a real download. While a FakeManagerFactory exists, its
 * registered lambda builds a FakeDLManager for each key it is asked for and keeps only a weak
 * reference. The test scripts the manager's public fields, drives the wrapper with FakeUser
 * objects, then reads back the manager's call log and the messages the users received. Callbacks
 * travel the other way through the provider and listener, which the manager holds until it is
 * stopped. Readers return copies taken under a mutex, so a test can inspect them while other
 * threads still work.
 */
#pragma once

// Scripted stand-ins for the wrapper's tests: a download manager that records
// what the wrapper asks of it and answers what the test set, and a download
// user with settable agent, pause state, options and limits that records the
// messages it hears. Both count their live instances, so a test can show that
// nothing is left once the last user has gone. Thread-safe.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"

namespace velora::wraptest {

// One entry of the call log. Text arguments are kept apart in a map by name, so the log holds the
// full sequence of numbers but only the newest text for a name survives.
struct ManagerCall {
    std::string name;
    int64_t value = 0;
};

// The scripted answers are mostly atomics that a test may change while other threads call in; the
// log, texts, limits and callback pointers share one mutex. That mutex is not recursive and record
// locks it itself, so a method must call record before taking the guard, never while holding it.
class FakeDLManager final : public IDLManager {
public:
    // One counter for the whole process, shared by all source files that include this header. The
    // atomic and mutex members make the class non-copyable, so no copy can bypass the constructor
    // and skew the count.
    static inline std::atomic<int> sLive{0};

    explicit FakeDLManager(std::string key) : key(std::move(key)) { ++sLive; }
    ~FakeDLManager() override { --sLive; }

    // Scripted answers.
    std::atomic<bool> liveStream{false};
    std::atomic<bool> completedOrError{false};
    // What start answers; a failed start leaves the state as it was.
    std::atomic<int> startResult{0};
    // Moved by start, pause, resume and stop, or set directly by a test. No transition is checked:
    // resume on a stopped manager simply makes it 1 again.
    std::atomic<int> state{0};  // 0 not started, 1 running, 2 paused, 3 stopped
    std::atomic<int64_t> downloadedBytes{0};
    std::atomic<int64_t> fileSize{-1};
    std::atomic<bool> rangeResultNotified{false};
    std::atomic<int32_t> rangeResult{-1};
    std::string fullPath;  // set before use
    const std::string key;

    std::vector<ManagerCall> calls() const {
        std::lock_guard guard(mutex);
        return log;
    }
    int count(const std::string& name) const {
        int n = 0;
        // Loops over a copy of the log, so the mutex is free during the comparison and calls
        // logged meanwhile are not counted.
        for (const auto& call : calls()) n += call.name == name ? 1 : 0;
        return n;
    }
    // The value of the last call of that name, or `none`.
    int64_t last(const std::string& name, int64_t none = -999) const {
        // Later matches overwrite earlier ones: after setSegmentSize(5) and setSegmentSize(9) the
        // answer is 9. The default for a missing call differs from 0 and -1, which are plausible
        // recorded values.
        int64_t value = none;
        for (const auto& call : calls()) {
            if (call.name == name) value = call.value;
        }
        return value;
    }
    // The full argument set of the newest setFlowControlLimit call; the log entry has room for
    // wifiMax alone.
    struct Limits {
        bool precise = false;
        int64_t wifiMax = 0, wifiMin = 0;
        bool needMobile = false;
        int64_t mobileMax = 0, mobileMin = 0;
    };
    Limits limits() const {
        std::lock_guard guard(mutex);
        return lastLimits;
    }
    bool hasProvider() const {
        std::lock_guard guard(mutex);
        // Both pointers must be set, so this is false after only one setter has run and again
        // after stop.
        return provider != nullptr && listener != nullptr;
    }
    std::string lastText(const std::string& name) const {
        std::lock_guard guard(mutex);
        auto it = texts.find(name);
        // Empty both when the name was never recorded and when its newest call carried no text;
        // use count to tell the two apart.
        return it == texts.end() ? std::string() : it->second;
    }

    void setDownloadInfoProvider(const std::shared_ptr<DownloadUserInfoProvider>& p) override {
        std::lock_guard guard(mutex);
        provider = p;
    }
    void setListener(const std::shared_ptr<DLManagerListener>& l) override {
        std::lock_guard guard(mutex);
        listener = l;
    }
    int start(const std::string& url, const std::shared_ptr<Options>&, bool suppress) override {
        // Logged before the scripted result is looked at, so failed attempts count too. The value
        // is the suppress flag and the text is the URL; the options are not recorded.
        record("start", suppress ? 1 : 0, url);
        if (startResult != 0) return startResult;
        state = 1;
        return 0;
    }
    // Like the real manager, a stop lets go of the wrapper.
    int stop() override {
        // Must come before the guard below, since record locks the same mutex. Afterwards the
        // state is 3, so isNotStarted stays false for a stopped manager, and read no longer has a
        // provider to ask.
        record("stop", 0);
        state = 3;
        std::lock_guard guard(mutex);
        provider.reset();
        listener.reset();
        return 0;
    }
    int pause(DLManagerPauseReason reason) override {
        // The reason's numeric value goes into the log, so last("pause") tells a test why the
        // newest pause was made.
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
    bool checkCompletedOrError() override { return completedOrError; }
    bool isHttpLiveSingleStream() override { return liveStream; }
    bool isM3u8LiveStream() override { return false; }
    void setMaxTaskCount(int32_t n) override { record("setMaxTaskCount", n); }
    void setSegmentSize(int64_t size) override { record("setSegmentSize", size); }
    void notifyMainUserChanged() override { record("notifyMainUserChanged", 0); }
    void setFlowControlLimit(bool precise, int64_t wifiMax, int64_t wifiMin, bool needMobile, int64_t mobileMax,
                             int64_t mobileMin) override {
        // Only wifiMax reaches the log; the other five values have to be read through limits().
        record("setFlowControlLimit", wifiMax);
        std::lock_guard guard(mutex);
        lastLimits = {precise, wifiMax, wifiMin, needMobile, mobileMax, mobileMin};
    }
    void setNeedPausedScheduleWhenError(bool flag) override { record("setNeedPausedScheduleWhenError", flag); }
    int64_t getDownloadMediaBytes() override { return downloadedBytes; }
    int64_t getFileSize(const std::string& id) override {
        record("getFileSize", 0, id);
        return fileSize;
    }
    std::string getFileFullPath() override {
        std::lock_guard guard(mutex);
        return fullPath;
    }
    bool isNotifiedSupportRangeRequestResult() override { return rangeResultNotified; }
    int32_t getSupportRangeDetectResult() override { return rangeResult; }

    // Also notes what the provider answers a waiting read about interrupts.
    int read(const std::string& index, int64_t position, uint8_t*, int size) override {
        record("read", position, index);
        std::shared_ptr<DownloadUserInfoProvider> asked;
        {
            // Copies the pointer under the lock and asks after releasing it. The copy keeps the
            // provider alive even if stop runs meanwhile, and the questions below can log, or call
            // back into this manager, without locking the mutex twice.
            std::lock_guard guard(mutex);
            asked = provider;
        }
        // With no provider, only the "read" entry is logged. With one, two more follow in this
        // order, each 1 or 0 as the provider answered at that moment.
        if (asked) {
            record("readInterrupted", asked->isReadInterrupted() ? 1 : 0);
            record("readInterruptedBySeek", asked->isInterruptedBySeek() ? 1 : 0);
        }
        // Claims the full requested size without touching the buffer, so a test can check the
        // returned count but not the bytes.
        return size;
    }
    int notifySeeked(ReadPositionChangeReason reason) override {
        record("notifySeeked", static_cast<int64_t>(reason));
        // A fixed answer unlike the 0 that many stubs here return, so a caller that passes the
        // result on can be told from one that answers 0 itself.
        return 7;
    }
    int hlsOpenPlaylist(const std::string&, AVDictionary**) override { return 0; }
    // The segment stubs from here to getM3u8KeySegmentNo echo their number: asked with 3, they
    // answer 3, which shows that the argument arrived unchanged.
    int hlsOpenTs(const std::string&, const int32_t& n) override { return n; }
    int hlsOpenKey(const std::string&, const int32_t& n) override { return n; }
    int hlsOpenInitSection(const std::string&, int32_t, int32_t n) override { return n; }
    int32_t getM3u8InitSectionNo(int32_t n) override { return n; }
    int32_t getM3u8KeySegmentNo(const std::string&, int32_t n) override { return n; }
    void setBackRecord(const std::string& record_) override { record("setBackRecord", 0, record_); }
    int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
    bool isDLBufferLimitPaused() override { return false; }
    void notifyStreamInfoParsed() override { record("notifyStreamInfoParsed", 0); }
    void notifyUserSeek() override { record("notifyUserSeek", 0); }
    int markWatchLater(bool mark) override {
        record("markWatchLater", mark);
        return 0;
    }
    std::string getWatchLaterInfo(const std::string& k) override {
        record("getWatchLaterInfo", 0, k);
        // The prefix marks the answer as the manager's own: key "a" gives "manager:a".
        return "manager:" + k;
    }
    void addStatisticsCollector(StatisticsCollector*) override {}
    void appendUserType(const std::string&) override {}
    void getStatData(VeloraStat*) override {}
    DLMediaType getMediaType() override { return kDLMediaTypeFile; }
    int32_t getM3u8TsCount() override { return 0; }
    int64_t getParsedFileSize() override { return -1; }
    int64_t getCachedBytes() override { return 4096; }
    int32_t getM3U8SegmentNo(const char*, int64_t) override { return -1; }
    int32_t getM3U8SegmentNoBySequenceNo(const char*, int32_t) override { return -1; }
    int32_t getTsNoByTimeMs(int64_t) override { return -1; }
    int32_t getM3u8TsDurationMs(int32_t) override { return -1; }
    void onContainerFormat(const char*) override {}
    int onSetStartMultiSegmentAtTheBeginning(const std::string&) override { return 0; }
    int switchSameSource(const std::string& url, const Options&, const Options&, bool flag, bool internal,
                         bool fallback) override {
        // Packs the three flags into one logged number: flag adds 4, internal 2 and fallback 1. A
        // call with flag and fallback set but not internal logs 5.
        record("switchSameSource", (flag ? 4 : 0) | (internal ? 2 : 0) | (fallback ? 1 : 0), url);
        return 0;
    }
    void enablePreview(int32_t userId, const std::string& params) override { record("enablePreview", userId, params); }
    void downloadSpecificData(const std::string&) override {}
    std::string getDownloadDir() override { return {}; }
    std::string getMainFileName() override { return {}; }
    int getAvailableRangesWithFileIdentity(const std::string&, std::map<int64_t, int64_t>&) override { return 0; }
    int64_t getFileSizeWithFileIdentity(const std::string&) override { return -1; }
    std::string getMIMETypeWithFileIdentity(const std::string&) override { return {}; }
    bool isDownloadFileCompleted(const std::string&) override { return false; }
    bool isFileCacheCompleted() override { return false; }
    int64_t getInitFileCachedBytes() override { return 0; }
    int32_t findNextNeedDownloadTs() override { return -1; }
    void getDataSourceSize(const std::string&, int64_t&, int64_t&, int64_t&) override {}
    int64_t getRecentDownloadAvgSpeed(int64_t) override { return 0; }
    void setCleanReserveRegion(const std::string&) override {}
    void setLastPlayTimeUs(int64_t) override {}
    void setCleanTimeScale(float) override {}
    int readDownloadedBytes(const std::string&, int64_t, uint8_t*, int) override { return 0; }

private:
    // Appends to the log and replaces the text under one lock, so a reader never sees one without
    // the other. A call without text stores an empty string over any earlier text of that name.
    void record(const std::string& name, int64_t value, const std::string& text = {}) {
        std::lock_guard guard(mutex);
        log.push_back({name, value});
        texts[name] = text;
    }

    mutable std::mutex mutex;
    std::vector<ManagerCall> log;
    std::map<std::string, std::string> texts;
    Limits lastLimits;
    // Shared ownership: a provider that itself holds this manager forms a cycle with it, which
    // lasts until stop or a setter call replaces the pointer.
    std::shared_ptr<DownloadUserInfoProvider> provider;
    std::shared_ptr<DLManagerListener> listener;
};

struct HeardInfo {
    DLInfoMsgType type;
    int64_t arg1;
    int64_t arg2;
    std::string text;
};

// Answers from fields the test sets, and stores what it hears in two lists: onInfo messages as
// HeardInfo, and file and range callbacks as short text notes. Order is kept within each list but
// not between them.
class FakeUser final : public IDownloadUser {
public:
    static inline std::atomic<int> sLive{0};

    explicit FakeUser(int32_t agent) : agent(agent) { ++sLive; }
    ~FakeUser() override { --sLive; }

    std::atomic<int32_t> agent;
    std::atomic<bool> paused{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> seekInterrupted{false};
    std::atomic<bool> followMain{false};
    std::atomic<bool> precise{false};
    std::atomic<int64_t> wifiMax{-1};
    std::atomic<int64_t> mobileMax{-1};
    std::atomic<int64_t> readPosition{-1};

    void setOption(const std::string& key, const std::string& value) {
        std::lock_guard guard(mutex);
        options[key] = value;
    }
    std::string option(const std::string& key) {
        std::lock_guard guard(mutex);
        // A missing key and a stored empty value both read as empty, and the lookup does not
        // insert the key.
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    }
    std::vector<HeardInfo> heard() {
        std::lock_guard guard(mutex);
        return infos;
    }
    std::vector<DLInfoMsgType> heardTypes() {
        std::vector<DLInfoMsgType> types;
        // Works on the copy from heard(), which does its own locking; taking the mutex here as
        // well would lock it twice.
        for (const auto& info : heard()) types.push_back(info.type);
        return types;
    }

    int32_t getAgent() override { return agent; }
    bool isPaused() override { return paused; }
    bool isReadInterrupted() override { return interrupted; }
    bool isInterruptedBySeek() override { return seekInterrupted; }
    int64_t getCurrentReadPosition() override { return readPosition; }
    bool isFlowControlFollowMainUser() override { return followMain; }
    // Writes only the precise flag and the two maxima. The minima and the mobile flag keep
    // whatever the caller put in them, so the caller has to initialise those.
    void getFlowControlLimit(bool& p, int64_t& wMax, int64_t&, bool&, int64_t& mMax, int64_t&) override {
        p = precise;
        wMax = wifiMax;
        mMax = mobileMax;
    }
    std::string getSettingOption(const std::string& key) override { return option(key); }
    std::string getSettingOption(const std::string& k1, const std::string& k2, const std::string& k3,
                                 const std::string& fallback) override {
        // Tries the keys in order and returns the first non-empty value. With k1 empty, k2 unset
        // and k3 stored as "5" the answer is "5"; an option stored as an empty string is passed
        // over like an unset one.
        for (const auto* key : {&k1, &k2, &k3}) {
            std::string value = key->empty() ? "" : option(*key);
            if (!value.empty()) return value;
        }
        return fallback;
    }
    // Writes to the same map that option reads, so a test sees updates made through the interface.
    void updateSettingOption(const std::string& key, const std::string& value) override { setOption(key, value); }
    void onInfo(DLInfoMsgType type, int64_t arg1, int64_t arg2, const std::string& text) override {
        std::lock_guard guard(mutex);
        infos.push_back({type, arg1, arg2, text});
    }
    void onFileDownloadComplete(const std::string& name, int64_t) override { note("complete:" + name); }
    void onFileDownloadProgressUpdate(const std::string& name) override { note("progress:" + name); }
    void onPlayableRanges(const std::shared_ptr<DLManagerListener::PlayableRanges>& ranges, int32_t value, bool,
                          bool) override {
        // Two ranges with value 5 give "ranges:2:5"; a null pointer is noted as zero ranges. The
        // two flags are dropped.
        note("ranges:" + std::to_string(ranges ? ranges->size() : 0) + ":" + std::to_string(value));
    }
    std::vector<std::string> notes() {
        std::lock_guard guard(mutex);
        return noted;
    }

private:
    void note(const std::string& text) {
        std::lock_guard guard(mutex);
        noted.push_back(text);
    }

    std::mutex mutex;
    std::map<std::string, std::string> options;
    std::vector<HeardInfo> infos;
    std::vector<std::string> noted;
};

// Registers a factory of FakeDLManager for the test's lifetime and keeps the
// managers it made (weakly) for inspection; sharing is on.
class FakeManagerFactory {
public:
    // The lambda captures this object, so it has to stay in place until its destructor takes the
    // lambda out again.
    FakeManagerFactory() {
        CacheUtils::setAllowingPlayingDownload(true);
        DLManagerWrapper::setManagerFactory([this](const std::string& key, const std::shared_ptr<CacheUtils>&) {
            auto manager = std::make_shared<FakeDLManager>(key);
            // Guards the list against factory calls from several threads; the manager is built
            // before the lock is taken.
            std::lock_guard guard(mutex);
            made.push_back(manager);
            return manager;
        });
    }
    ~FakeManagerFactory() {
        // Comes first so that the wrapper drops the lambda, which points at this object, before
        // the members are destroyed.
        DLManagerWrapper::setManagerFactory(nullptr);
        // The setting is static and outlives the factory; turning it on again keeps a test that
        // switched it off from affecting the next one.
        CacheUtils::setAllowingPlayingDownload(true);
    }
    int madeCount() {
        std::lock_guard guard(mutex);
        // Counts managers ever made, including those already destroyed, as expired entries are not
        // removed.
        return static_cast<int>(made.size());
    }
    std::shared_ptr<FakeDLManager> manager(int i) {
        std::lock_guard guard(mutex);
        // The index follows creation order. The result is null once that manager is gone, and an
        // index that was never made throws std::out_of_range.
        return made.at(static_cast<size_t>(i)).lock();
    }

private:
    std::mutex mutex;
    // Weak, so this list does not keep a manager alive and FakeDLManager::sLive can fall to zero
    // while the factory still exists.
    std::vector<std::weak_ptr<FakeDLManager>> made;
};

}  // namespace velora::wraptest
