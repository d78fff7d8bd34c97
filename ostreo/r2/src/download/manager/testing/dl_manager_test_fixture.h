/*
 * Exercises the paths a range task's message takes through the manager, with no network behind
 * them. ManagerFixture builds the manager with a request factory that yields fake requests, fills
 * in through the peer what a start would have set, and marks it running last. A test makes a task
 * and a message, passes both to send, and calls drain so that the queue has handled them before
 * anything is checked. Results then show in the recording listener, suggester and scheduler, in
 * the writer if one was attached, and in the peer's getters. The recorders lock their containers,
 * because the manager calls them from its queue while the test thread reads.
 */
#pragma once

// Fixture of the download manager's message, read and switch tests: a manager
// on a loop of its own, put into its running state by hand (writer on
// in-memory cache operations, recording scheduler, scripted provider and
// listener), range tasks on scripted requests, and messages as a range task
// sends them. Test code only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/testing/cache_test_fixture.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/testing/dl_asset_writer_test_doubles.h"
#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace dl {

// Reaches into the manager for what start would have set up.
class DLManagerPathsTestPeer {
public:
    // Changes the flag and the state together but leaves the queue alone; startQueue is a separate
    // step, and a manager set to stopped here still runs what is posted to it.
    static void setRunning(DLManager& m, bool running) {
        m._isRunning = running ? 1 : 0;
        m._state = running ? DLManagerState::kRunning : DLManagerState::kStopped;
    }
    // Returns the queue's own result so that the fixture can stop at once if it did not start.
    static bool startQueue(DLManager& m) { return m._taskQueue.start(); }
    static void setWriter(DLManager& m, std::shared_ptr<DLAssetWriter> w) {
        std::lock_guard guard(m._stateLock);
        m._writer = std::move(w);
    }
    static void setScheduler(DLManager& m, std::shared_ptr<velora::DLScheduler> s) {
        std::lock_guard guard(m._schedulerLock);
        m._DLScheduler = std::move(s);
    }
    static void setUrl(DLManager& m, const std::string& url) {
        std::lock_guard guard(m._stateLock);
        m._url = url;
    }
    static void setSuggest(DLManager& m, std::shared_ptr<velora::SuggestSwitchSameSourceManager> s) {
        std::lock_guard guard(m._stateLock);
        m._suggestSwitchSameSourceManager = std::move(s);
    }
    static void setRecordedRedirect(DLManager& m, const std::string& url) {
        std::lock_guard guard(m._stateLock);
        m._recordedRedirectUrl = url;
    }
    static void setMediaType(DLManager& m, int32_t type) { m.setHlsMediaType(type); }
    static void setHlsParseFinished(DLManager& m, bool finished) { m.setHlsParseFinished(finished); }
    static void setVerifyContentType(DLManager& m, bool on) { m._needVerifyHttpContentType = on; }
    static void setPerformanceOptimize(DLManager& m, bool on) { m._enablePerformanceOptimize = on; }
    static void setTryHttps(DLManager& m, bool on) { m._enableTryHttpsUrl = on; }
    static void setRangeResult(DLManager& m, int32_t r) { m._supportRangeRequestDetectResult = r; }
    static std::string detectRecord(DLManager& m) { return m._detectRecord; }
    static void clearDetectRecord(DLManager& m) { m._detectRecord.clear(); }
    // Both fields change under one lock, so a reader holding it can't pair the new method with the
    // old body.
    static void setUrlMethod(DLManager& m, const std::string& method, const std::string& body) {
        std::lock_guard guard(m._stateLock);
        m._urlHttpMethod = method;
        m._urlPostBody = body;
    }
    static void setAutoSwitched(DLManager& m, bool on) { m._in->switching.autoSwitchedM3u8Url = on; }
    static void setHlsParser(DLManager& m, velora::DLHLSParserPtr parser) {
        m.hlsSession()->setParser(std::move(parser));
    }
    // The inner block limits the lock to the key, which is a vector and must not be read half
    // moved. The opened kind is written after the lock is released.
    static void setEncryptKey(DLManager& m, std::vector<uint8_t> key, int32_t openedKind) {
        {
            std::lock_guard guard(m._stateLock);
            m._in->hls.encryptKey = std::move(key);
        }
        m._in->hls.lastOpenedItemKind = openedKind;
    }
    static void setMobileAllowance(DLManager& m, bool needMobile, int64_t bytes) {
        m._in->flow.isNeedMobileFlowControl = needMobile;
        m._cellularCacheSize = bytes;
    }
    static bool pausedForMobileCache(DLManager& m) { return m._in->flow.pausedSinceCacheFullInMobile.load(); }
    static void setSchedulePausedByError(DLManager& m, bool on) { m._schedulePausedByError = on; }
    static bool schedulePausedByError(DLManager& m) { return m._schedulePausedByError.load(); }
    // A reference into the manager, good for as long as the manager lives.
    static turbo::TaskQueue& queue(DLManager& m) { return m._taskQueue; }
    // Puts the task into the list directly, skipping whatever addToDLTaskVector does besides.
    static void addRunningTask(DLManager& m, std::shared_ptr<DLTask> task) {
        std::lock_guard guard(m._dlTasksLock);
        m._dlTasks.push_back(std::move(task));
    }
    static size_t runningTaskCount(DLManager& m) {
        std::lock_guard guard(m._dlTasksLock);
        return m._dlTasks.size();
    }
    // The copy made under the lock keeps the task alive for the test even if the manager drops its
    // own pointer right after.
    static std::shared_ptr<DLTask> switchTask(DLManager& m) {
        std::lock_guard guard(m._stateLock);
        return m._in->switching.task;
    }
    static std::string mainRequestUrl(DLManager& m) { return m.getMainRequestUrl(); }
    static std::string httpsUrl(DLManager& m) {
        std::lock_guard guard(m._stateLock);
        return m._in->switching.httpsUrl;
    }
    static std::string redirUrl(DLManager& m) {
        std::lock_guard guard(m._stateLock);
        return m._redirUrl;
    }
    static std::string switchHeader(DLManager& m) {
        std::lock_guard guard(m._stateLock);
        return m._in->switching.header;
    }
    static int32_t mediaType(DLManager& m) { return m.hlsMediaType(); }
    static int32_t switchState(DLManager& m) { return m._in->switching.state.load(); }
    static void setSwitchState(DLManager& m, int32_t state) { m._in->switching.state = state; }
    static int32_t switchFailedType(DLManager& m) { return m._in->switching.failedType.load(); }
    static int32_t switchFailedCode(DLManager& m) { return m._in->switching.failedCode.load(); }
    static int64_t downloadedMediaBytes(DLManager& m) { return m._in->messages.downloadMediaBytes.load(); }
    static int64_t queuedDataSize(DLManager& m) { return m._in->messages.queuedDataSize.load(); }
    static bool fileCacheCompleted(DLManager& m) { return m._fileCacheCompleted.load(); }
    static bool schedulerTimerStarted(DLManager& m) { return m._schedulerTimerStarted.load(); }
    static int32_t cacheFileDeletedCount(DLManager& m) { return m._cacheFileDeletedCount.load(); }
    static int32_t cdnHits(DLManager& m) { return m._in->figures.cdnHitCount.load(); }
    static int32_t cdnMisses(DLManager& m) { return m._in->figures.cdnMissCount.load(); }
    static int32_t finishedTasks(DLManager& m) { return m._in->messages.finishedTaskCount.load(); }
    static int32_t transferKind(DLManager& m) { return static_cast<int32_t>(m._in->messages.transferKind.load()); }
    static int64_t reportedContentLength(DLManager& m) { return m._in->messages.reportedContentLength.load(); }
    // Work on the manager's queue (e.g. one that holds it up).
    static void post(DLManager& m, std::function<void()> work) {
        m._taskQueue.post(TURBO_HERE, [work = std::move(work)] { work(); });
    }
    // Runs everything the queue has, including what those tasks post.
    static void drain(DLManager& m) {
        // Each round waits behind what was queued when it began, so follow-up work is caught by
        // the next round. If A posts B, B posts C and C posts D, the four rounds end after A, B, C
        // and D in turn; a longer chain needs more rounds.
        for (int i = 0; i < 4; ++i) m._taskQueue.postAndWait(TURBO_HERE, 30000000, [] {});
    }
};

}  // namespace dl

namespace mgrtest {

using turbo::refcount_ptr;

// The manager, the writer, makeTask's tasks and the provider's current read index share this key.
// A message made with another index belongs to a different resource.
inline const std::string kKey = "0123456789abcdef0123456789abcdef";
// The .test domain is reserved for testing and has no public hosts; the fixture's requests are
// fakes in any case.
inline const std::string kUrl = "http://media.test/v/movie.mp4";

// The type is kept as a plain int, so tests can compare it with numbers as well as with enum
// values.
struct Info {
    int type;
    int64_t a;
    int64_t b;
    std::string text;
};

class RecordingListener final : public velora::DLManagerListener {
public:
    // Wakes waiters on `changed` after the message is stored. A wait predicate runs with `mutex`
    // held, so it must look at `infos` directly: ofType would lock the same mutex again.
    void onInfo(DLInfoMsgType type, int64_t a, int64_t b, const std::string& text) override {
        std::lock_guard guard(mutex);
        infos.push_back({static_cast<int>(type), a, b, text});
        changed.notify_all();
    }
    // Keeps a copy of the latest ranges, replacing the one before, and counts the reports. It
    // doesn't signal `changed`, so a test should drain the queue before reading these.
    void onPlayableRanges(const std::shared_ptr<PlayableRanges>& r, int32_t total, bool, bool) override {
        std::lock_guard guard(mutex);
        ranges = *r;
        rangesTotal = total;
        ++rangeReports;
    }
    std::vector<Info> ofType(int type) {
        std::lock_guard guard(mutex);
        std::vector<Info> out;
        for (const auto& i : infos) {
            if (i.type == type) out.push_back(i);
        }
        return out;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Info> infos;
    PlayableRanges ranges;
    int32_t rangesTotal = 0;
    int rangeReports = 0;
};

class ScriptedProvider final : public DownloadUserInfoProvider {
public:
    std::string getSettingOption(const std::string& key) override {
        std::lock_guard guard(mutex);
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    }
    // Takes no lock, because each one-key lookup takes it. With k1 unset and k2 set to "5" the
    // answer is "5" whatever k3 holds; `def` is returned when the three values are empty.
    std::string getSettingOption(const std::string& k1, const std::string& k2, const std::string& k3,
                                 const std::string& def) override {
        for (const auto* k : {&k1, &k2, &k3}) {
            std::string v = getSettingOption(*k);
            if (!v.empty()) return v;
        }
        return def;
    }
    int64_t getCurrentReadPosition() override { return readPosition.load(); }
    int64_t getMediaByteOffset() override { return mediaByteOffset.load(); }
    int32_t getDownloadUserRetryCount() override { return userRetryCount.load(); }
    std::string getCurrentReadUrlIndex() override { return kKey; }
    void set(const std::string& key, const std::string& value) {
        std::lock_guard guard(mutex);
        options[key] = value;
    }

    std::mutex mutex;
    std::map<std::string, std::string> options;
    std::atomic<int64_t> readPosition{-1};
    std::atomic<int64_t> mediaByteOffset{-1};
    std::atomic<int32_t> userRetryCount{0};
};

class RecordingSuggest final : public velora::SuggestSwitchSameSourceManager {
public:
    // Records the suggestion and reports it as accepted, so the manager goes down the path of a
    // suggester that agreed.
    bool suggestSwitchSourceIfNeeded(int32_t reason, int64_t value) override {
        std::lock_guard guard(mutex);
        suggestions.emplace_back(reason, value);
        return true;
    }
    void notifyStartSwitchSameSource() override { ++starts; }
    void notifySwitchSameSourceState(int32_t state) override {
        std::lock_guard guard(mutex);
        states.push_back(state);
    }
    int64_t getSuggestSwitchSourceConnectTimeUs() override { return 0; }

    std::mutex mutex;
    std::vector<std::pair<int32_t, int64_t>> suggestions;
    std::vector<int32_t> states;
    std::atomic<int> starts{0};
};

// Takes every event the manager hands its scheduler; plans nothing.
class RecordingScheduler final : public velora::DLScheduler {
public:
    using velora::DLScheduler::DLScheduler;
    // Read from an atomic, so a test can change the kind while the manager is running. Set it to
    // match the media type under test, or the manager may replace this recorder with a scheduler
    // of its own.
    int getType() const override { return kind; }
    bool isSubDLSchedulerTaskPaused() override { return false; }
    bool dealWithSpecialEvent(velora::DLEventType type, const velora::DLTaskPtr& task, int arg) override {
        record(type, task, arg);
        return true;
    }
    void adjustSegmentsIfNeeded(velora::DLEventType) override {}
    // Stored as an ordinary event with -1 as its number, so counting DLEventTaskError finds errors
    // that came by this call and those that came through dealWithSpecialEvent.
    void dealWithTaskError(const velora::DLTaskPtr& task) override { record(velora::DLEventTaskError, task, -1); }
    // Finished tasks leave no record here; use the peer's finishedTasks to check them.
    void dealWithTaskFinished(const velora::DLTaskPtr&) override {}

    int count(int type) {
        std::lock_guard guard(mutex);
        int n = 0;
        for (const auto& e : events) n += std::get<0>(e) == type ? 1 : 0;
        return n;
    }
    // 0 progressive, 1 playlist: the manager keeps a scheduler of the kind it wants.
    std::atomic<int> kind{0};
    // The pointer in each entry serves to identify the task: compare it with task.get() and don't
    // dereference it. Keep the task alive until then, since a freed address can be used again.
    std::vector<std::tuple<int, const void*, int>> snapshot() {
        std::lock_guard guard(mutex);
        return events;
    }

private:
    void record(int type, const velora::DLTaskPtr& task, int arg) {
        std::lock_guard guard(mutex);
        events.emplace_back(type, task.get(), arg);
    }
    std::mutex mutex;
    std::vector<std::tuple<int, const void*, int>> events;
};

// Status and headers reach the manager through `_httpParams`, built here from a fake response. The
// message carries no body bytes.
inline refcount_ptr<DLTaskMessage> headMessage(const std::string& index, int32_t status, net::qo::HeaderMap headers) {
    refcount_ptr<DLTaskMessage> m(new DLTaskMessage());
    m->_type = kDLTaskMessageHead;
    m->_urlIndex = index;
    dltasktest::FakeResponse response(status, std::move(headers));
    m->_httpParams = std::make_shared<net::qo::HttpParams>(response);
    return m;
}

// The bytes are copied into a block from malloc that the message points to, so the string may go
// away. Five bytes at position 100 cover positions 100 to 104. For an empty string no block is
// made and the length is 0.
inline refcount_ptr<DLTaskMessage> dataMessage(const std::string& index, int64_t pos, const std::string& bytes) {
    refcount_ptr<DLTaskMessage> m(new DLTaskMessage());
    m->_type = kDLTaskMessageData;
    m->_state = kDLTaskStateDownloading;
    m->_urlIndex = index;
    m->_position = pos;
    m->_length = static_cast<int64_t>(bytes.size());
    if (!bytes.empty()) {
        m->_data = static_cast<uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(m->_data, bytes.data(), bytes.size());
    }
    return m;
}

// Built on dataMessage, whose type and state are then overwritten. The value travels in
// `_position` and the text in `_data`, without a closing zero, so its end is known from `_length`.
// A value of 404 without text gives position 404 and length 0.
inline refcount_ptr<DLTaskMessage> stateMessage(const std::string& index, DLTaskStateType state, int64_t value,
                                                const std::string& text = "") {
    auto m = dataMessage(index, value, text);
    m->_type = kDLTaskMessageState;
    m->_state = state;
    return m;
}

// A bytes pattern whose every position is recognisable.
inline std::string pattern(int64_t pos, int64_t len) {
    std::string s(static_cast<size_t>(len), '\0');
    for (int64_t i = 0; i < len; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (pos + i) % 26);
    return s;
}

class ManagerFixture : public mc_test::CacheDirFixture {
protected:
    // The base's SetUp has to be called by hand, because the test framework calls this override
    // alone. A failed assertion ends the setup early and skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        mc_test::CacheDirFixture::SetUp();
        utils = std::make_shared<CacheUtils>();
        ASSERT_EQ(utils->initCacheDirs(), 0);
        looper = turbo::Looper::create("mgr_test", 0);
        dl::DLManagerEnv env;
        env.looper = looper;
        // The factory captures the fixture and keeps each request it makes, so a test can script
        // or inspect it through lastRequest. The lock is needed because a task may ask for its
        // request on another thread than the test's.
        env.taskEnv.createRequest = [this](const std::string& url, bool fromRedirect) {
            auto r = std::make_shared<dltasktest::FakeRequest>(url, fromRedirect);
            std::lock_guard guard(requestsMutex);
            requests.push_back(r);
            return std::static_pointer_cast<net::qo::IRequest>(r);
        };
        env.taskEnv.looper = looper;
        // Copied once the factory and the looper are both in, so tasks from makeTask get the same
        // fake requests and loop as those the manager creates.
        taskEnv = env.taskEnv;
        manager = std::make_shared<dl::DLManager>(kKey, utils, nullptr, env);
        provider = std::make_shared<ScriptedProvider>();
        listener = std::make_shared<RecordingListener>();
        suggest = std::make_shared<RecordingSuggest>();
        manager->setDownloadInfoProvider(provider);
        manager->setListener(listener);
        ASSERT_TRUE(dl::DLManagerPathsTestPeer::startQueue(*manager));
        // The manager fills two roles here, as the scheduler's source of information and as the
        // handler of its decisions, so it must exist before the scheduler.
        scheduler = std::make_shared<RecordingScheduler>(manager, manager);
        dl::DLManagerPathsTestPeer::setScheduler(*manager, scheduler);
        dl::DLManagerPathsTestPeer::setUrl(*manager, kUrl);
        dl::DLManagerPathsTestPeer::setSuggest(*manager, suggest);
        dl::DLManagerPathsTestPeer::setMediaType(*manager, velora::kDLMediaTypeFile);
        dl::DLManagerPathsTestPeer::setHlsParseFinished(*manager, true);
        // Comes last, so the manager isn't seen as running while its scheduler, URL or media type
        // is still missing.
        dl::DLManagerPathsTestPeer::setRunning(*manager, true);
    }
    // The writer stops first, since it reports to the manager. The null checks cover tests that
    // attached no writer and setups that ended before the manager was made. The base's TearDown
    // runs after both pointers are released here.
    void TearDown() override {
        if (writer) writer->stop();
        if (manager) manager->stop();
        manager.reset();
        writer.reset();
        mc_test::CacheDirFixture::TearDown();
    }

    // A started writer on in-memory cache operations, listening to the manager.
    void attachWriter() {
        auto ops = std::make_unique<writer_test::FakeCacheOps>(utils->getFileDir());
        // The raw pointer has to be taken before the move below, which hands the operations to the
        // writer. It is valid while the writer keeps them, and it is how a test reaches the
        // in-memory files.
        cacheOps = ops.get();
        writer = std::make_shared<DLAssetWriter>(kKey, utils, provider, manager, "", "", std::move(ops));
        // A failed assertion leaves this helper but not the test that called it, and the manager
        // then has no writer.
        ASSERT_EQ(writer->start(), 0);
        dl::DLManagerPathsTestPeer::setWriter(*manager, writer);
    }

    // A started writer on the resource's real cache operations and files.
    void attachDiskWriter() {
        // Set before the writer is built, so the writer finds the agent already chosen. `cacheOps`
        // stays null with this writer, so tests of it check real files.
        utils->setAgent(CacheUtils::kAgentPlayer);
        writer = std::make_shared<DLAssetWriter>(kKey, utils, provider, manager, "", "");
        ASSERT_EQ(writer->start(), 0);
        dl::DLManagerPathsTestPeer::setWriter(*manager, writer);
    }

    // The newest request, or null when no task has asked for one yet.
    std::shared_ptr<dltasktest::FakeRequest> lastRequest() {
        std::lock_guard guard(requestsMutex);
        return requests.empty() ? nullptr : requests.back();
    }

    // The task reports to the manager but is neither started nor put into its running list; use
    // addRunningTask when the path under test looks there.
    std::shared_ptr<dl::DLTask> makeTask(int64_t start = 0, int64_t end = -1, int32_t segment = -1,
                                         const std::string& url = kUrl) {
        auto task = std::make_shared<dl::DLTask>(
            dl::DLTaskOptions{
                .index = kKey, .url = url, .rangeStart = start, .rangeEnd = end, .segmentNumber = segment},
            taskEnv);
        task->setListener(manager);
        return task;
    }

    // Enters the manager by the call a task's own messages use. Handling happens on the queue, so
    // drain before checking the outcome.
    void send(const std::shared_ptr<dl::DLTask>& task, const refcount_ptr<DLTaskMessage>& m) {
        manager->postDLTaskMessage(task, m);
    }
    void drain() { dl::DLManagerPathsTestPeer::drain(*manager); }

    std::shared_ptr<CacheUtils> utils;
    std::shared_ptr<turbo::Looper> looper;
    dl::DLTaskEnv taskEnv;
    std::shared_ptr<dl::DLManager> manager;
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<RecordingListener> listener;
    std::shared_ptr<RecordingSuggest> suggest;
    std::shared_ptr<RecordingScheduler> scheduler;
    std::shared_ptr<DLAssetWriter> writer;
    writer_test::FakeCacheOps* cacheOps = nullptr;
    // Guards `requests`, which the factory extends and lastRequest reads.
    std::mutex requestsMutex;
    std::vector<std::shared_ptr<dltasktest::FakeRequest>> requests;
};

}  // namespace mgrtest
