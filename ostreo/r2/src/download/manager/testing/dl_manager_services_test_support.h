/*
 * Lets a test drive a DLManager that was never started in the usual way: SvcManager builds one on
 * its own looper and fake clock, gives it the scripted provider and the recording listener, and
 * has the peer start the task queue and set the running state. A test then writes the fields a
 * service reads through the peer, calls the service, and checks the result through the peer's
 * getters or the listener's messages. Work posted to the manager's queue may still be pending when
 * a call returns, so flush or onQueue belongs between the call and the checks.
 */
#pragma once

// Test support of the download manager's scheduler services: a peer that sets
// the manager's state directly (so each service is tested without a real
// start), a scripted user-info provider, a recording listener and a scheduler
// double. Test code only.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/r2/src/download/manager/dl_manager_internal.h"
#include "ostreo/r2/src/download/manager/download_user.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/test_support.h"

namespace dl {

// Pointers, strings and containers that are written here change under the lock named in the
// setter, except the error codes; flags and numbers are written without one. An accessor added
// here should take the lock its neighbours take for the same field.
class DLManagerServicesTestPeer {
public:
    // The queue starts before the state says running, so whatever sees the running state can
    // already post work.
    static void run(DLManager& m) {
        m._taskQueue.start();
        m._isRunning = 1;
        m._state = DLManagerState::kRunning;
    }
    // The cast checks nothing, so the number must be one of DLManagerState's values.
    static void setState(DLManager& m, int32_t state) { m._state = static_cast<DLManagerState>(state); }
    static void setUrl(DLManager& m, const std::string& url) {
        std::lock_guard guard(m._stateLock);
        m._url = url;
    }
    static void setWriter(DLManager& m, std::shared_ptr<DLAssetWriter> writer) {
        std::lock_guard guard(m._stateLock);
        m._writer = std::move(writer);
    }
    static void setParser(DLManager& m, velora::DLHLSParserPtr parser) { m.hlsSession()->setParser(std::move(parser)); }
    static void setScheduler(DLManager& m, std::shared_ptr<velora::DLScheduler> scheduler) {
        std::lock_guard guard(m._schedulerLock);
        m._DLScheduler = std::move(scheduler);
    }
    // Goes through the manager's own setters, not its fields, so the two values land wherever the
    // manager keeps its HLS state.
    static void setMediaType(DLManager& m, int32_t type, bool parseFinished) {
        m.setHlsMediaType(type);
        m.setHlsParseFinished(parseFinished);
    }
    static void setFastErrorCodes(DLManager& m, const std::string& codes) { m._dlFastErrorCodes = codes; }
    // The two counts are set apart, so a test can begin with a current count that already differs
    // from the configured one, such as 1 against 3.
    static void setTaskCounts(DLManager& m, int32_t configured, int32_t current) {
        m._in->flow.configMaxTaskCount = configured;
        m._maxTaskCount = current;
    }
    static void setIgnoreFlowControlWithSeveralTasks(DLManager& m, bool on) {
        m._ignoreFlowControlWhenMultiSegment = on;
    }
    static void setPreview(DLManager& m, bool enabled, bool forbidden) {
        m._enablePreviewScheduler = enabled;
        m._forbidSubScheduler = forbidden;
    }
    static void setPreviewAction(DLManager& m, std::shared_ptr<r2::IVeloraAction> action) {
        std::lock_guard guard(m._stateLock);
        m._previewAction = std::move(action);
    }
    static void setMainContentLength(DLManager& m, int64_t length) { m._in->messages.mainContentLength = length; }
    // Two separate writes: a reader on another thread can see the new step with the old launched
    // mark. Set them before posting the work that reads them.
    static void setDetect(DLManager& m, int32_t step, bool launched) {
        m._detectStep = static_cast<DLDetectStep>(step);
        m._detectStepLaunched = launched;
    }
    // Keyed by task id, so a second call for the same task replaces its step. The task need not be
    // in the manager's task list.
    static void setTaskStep(DLManager& m, const std::shared_ptr<DLTask>& task, int32_t step) {
        std::lock_guard guard(m._dlTasksLock);
        m._taskDetectSteps[task->getTaskId()] = static_cast<DLDetectStep>(step);
    }
    static void setLastTaskError(DLManager& m, int32_t code) { m._in->messages.segmentErrorCode = code; }
    static int32_t detectStep(DLManager& m) { return static_cast<int32_t>(m._detectStep.load()); }
    static bool detectLaunched(DLManager& m) { return m._detectStepLaunched.load(); }
    // Copies the string without a lock, so flush first if queued work may still append to it.
    static std::string detectRecord(DLManager& m) { return m._detectRecord; }
    static void addTask(DLManager& m, const std::shared_ptr<DLTask>& task) { m.addToDLTaskVector(task); }
    // Hands the task straight to the pool, without passing through the manager's task list as
    // addTask does.
    static void parkInPool(DLManager& m, const std::shared_ptr<DLTask>& task) { m._taskPool.recycle(task); }
    static size_t parkedCount(DLManager& m) { return m._taskPool.parkedCount(); }
    static int32_t reusedTasks(DLManager& m) { return m._reuseTaskCount.load(); }
    static int32_t interruptedTasks(DLManager& m) { return m._taskInterruptCount.load(); }
    static int32_t restartedBadTasks(DLManager& m) { return m._restartBadTaskCount.load(); }
    static int32_t pauseReason(DLManager& m) { return m._in->flow.pauseReason.load(); }
    static bool bufferLimitPaused(DLManager& m) { return m._in->flow.bufferLimitPaused.load(); }
    static void setBufferLimitPaused(DLManager& m, bool paused) { m._in->flow.bufferLimitPaused = paused; }
    static bool needMobileFlowControl(DLManager& m) { return m._in->flow.isNeedMobileFlowControl.load(); }
    // Copied without a lock, like the detect record: read it when the queue is idle.
    static std::set<int32_t> pendingPreviewSegments(DLManager& m) { return m._pendingPreviewTsNos; }
    static void setSuggestManager(DLManager& m, std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggest) {
        std::lock_guard guard(m._stateLock);
        m._suggestSwitchSameSourceManager = std::move(suggest);
    }
    static std::shared_ptr<velora::SuggestSwitchSameSourceManager> suggestManager(DLManager& m) {
        std::lock_guard guard(m._stateLock);
        return m._suggestSwitchSameSourceManager;
    }
    // Runs fn on the manager's queue and waits for it (and so for what was
    // posted before it).
    template <class Fn>
    static void onQueue(DLManager& m, Fn fn) {
        m._taskQueue.postAndWait(TURBO_HERE, 10000000, std::move(fn));
    }
    // The empty task acts as a barrier behind the work already queued. What that work posts in
    // turn can land behind the barrier and may need another flush.
    static void flush(DLManager& m) {
        onQueue(m, [] {});
    }
};

}  // namespace dl

namespace svctest {

// Provider answers the tests script; everything else keeps the interface's
// defaults.
class SvcProvider final : public DownloadUserInfoProvider {
public:
    // The answers are atomics, so a test can change one while the manager's queue is reading it.
    std::atomic<int64_t> bitRate{-1};
    std::atomic<int64_t> maxBufferTimeMs{-1};
    std::atomic<int64_t> readPosition{-1};
    std::atomic<bool> playing{false};
    std::atomic<bool> streamInfoParsed{false};
    std::atomic<bool> allowReuse{false};
    // Media time (ms) of a byte position: position / bytesPerMs, or a fixed
    // value when fixedTimeMs is set.
    std::atomic<int64_t> bytesPerMs{1};
    std::atomic<int64_t> fixedTimeMs{-1};
    std::mutex mutex;
    // Guarded by `mutex`; a test that writes to the map while the manager runs has to lock it
    // itself.
    std::map<std::string, std::string> options;

    int64_t getBitRate() override { return bitRate; }
    int64_t getCurrentMaxBufferTimeMs() override { return maxBufferTimeMs; }
    int64_t getCurrentReadPosition() override { return readPosition; }
    bool isPlaying() override { return playing; }
    bool isStreamInfoParsed() override { return streamInfoParsed; }
    bool isAllowReuseDLTask() override { return allowReuse; }
    // With bytesPerMs at 100, position 5000 gives 50 ms, and so does 5099, since the division
    // drops the rest. A fixedTimeMs of 0 counts as set and answers 0 for any position; bytesPerMs
    // is the divisor otherwise and must not be 0.
    int64_t getTimePositionMsByBytePosition(int64_t position, bool, int64_t) override {
        return fixedTimeMs >= 0 ? fixedTimeMs.load() : position / bytesPerMs;
    }
    std::string getSettingOption(const std::string& key) override {
        std::lock_guard guard(mutex);
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    }
    // The first key with a non-empty value wins, so an option stored as an empty string counts as
    // unset. The mutex must not be held here: the one-key overload locks it for each lookup and it
    // is not recursive.
    std::string getSettingOption(const std::string& key1, const std::string& key2, const std::string& key3,
                                 const std::string& fallback) override {
        for (const auto* key : {&key1, &key2, &key3}) {
            std::string value = key->empty() ? std::string() : getSettingOption(*key);
            if (!value.empty()) return value;
        }
        return fallback;
    }
};

// The field order matters, because onInfo fills the struct by position. The defaulted comparison
// lets a test compare whole messages, text included.
struct SvcInfo {
    int32_t type;
    int64_t arg1;
    int64_t arg2;
    std::string text;
    bool operator==(const SvcInfo&) const = default;
};

class SvcListener final : public velora::DLManagerListener {
public:
    void onInfo(DLInfoMsgType type, int64_t arg1, int64_t arg2, const std::string& text) override {
        std::lock_guard guard(_mutex);
        _infos.push_back({type, arg1, arg2, text});
    }
    void onPlayableRanges(const std::shared_ptr<PlayableRanges>&, int32_t, bool, bool) override {}
    std::vector<SvcInfo> infos() {
        std::lock_guard guard(_mutex);
        return _infos;
    }
    // Filters the copy that infos() returns, in arrival order. It must not lock `_mutex` itself,
    // since infos() does.
    std::vector<SvcInfo> infosOf(int32_t type) {
        std::vector<SvcInfo> out;
        for (const auto& info : infos()) {
            if (info.type == type) out.push_back(info);
        }
        return out;
    }

private:
    std::mutex _mutex;
    std::vector<SvcInfo> _infos;
};

// A scheduler whose pause marks the test sets.
class SvcScheduler final : public velora::DLScheduler {
public:
    SvcScheduler(std::shared_ptr<velora::DLInfoProvider> provider, std::shared_ptr<velora::DLStrategyHandler> handler)
        : DLScheduler(std::move(provider), std::move(handler)) {}
    int getType() const override { return 0; }
    bool isSubDLSchedulerTaskPaused() override { return subPaused; }
    // Keeps the event type and drops the task and the number; true tells the caller that the event
    // was dealt with. The vector has no lock, so read it after a flush.
    bool dealWithSpecialEvent(velora::DLEventType type, const velora::DLTaskPtr&, int) override {
        events.push_back(type);
        return true;
    }
    void adjustSegmentsIfNeeded(velora::DLEventType) override {}
    // Writes the base class's own mark as 1 or 0, so the base's code sees the pause as if it had
    // set it.
    void setPreciseFlowControlPaused(bool paused) { mPreciseFlowControlPaused = paused ? 1 : 0; }

    bool subPaused = false;
    std::vector<velora::DLEventType> events;
};

// The default URL points at the loopback address, so a task that does get started stays on this
// machine. Options not named here keep their defaults.
inline std::shared_ptr<dl::DLTask> svcTask(const std::string& index, int64_t start, int64_t end,
                                           velora::TaskSchedulerType type = velora::kTaskSchedulerMain,
                                           const std::string& url = "http://127.0.0.1:9/media.mp4") {
    auto task = std::make_shared<dl::DLTask>(
        dl::DLTaskOptions{.index = index, .url = url, .maxRetryCount = 1, .rangeStart = start, .rangeEnd = end});
    task->setTaskScheduler(type);
    return task;
}

// A manager on a loop of its own, running, with provider and listener.
struct SvcManager {
    // The clock comes first because the looper is created on it, and the looper runs before the
    // manager receives it. Provider, listener and URL are in place before run, so the first queued
    // work already finds them. The manager gets no cache utilities.
    explicit SvcManager(const std::string& key = "svckey") {
        clock = std::make_shared<turbo::testkit::FakeClock>();
        looper = turbo::Looper::create("svc_loop", 0, clock);
        looper->start();
        dl::DLManagerEnv env;
        env.clock = clock;
        env.looper = looper;
        manager = std::make_shared<dl::DLManager>(key, nullptr, nullptr, env);
        provider = std::make_shared<SvcProvider>();
        listener = std::make_shared<SvcListener>();
        manager->setDownloadInfoProvider(provider);
        manager->setListener(listener);
        dl::DLManagerServicesTestPeer::setUrl(*manager, "http://127.0.0.1:9/media.mp4");
        dl::DLManagerServicesTestPeer::run(*manager);
    }
    // Stops the manager while provider and listener are still set, so messages sent during the
    // stop have somewhere to go, and takes them away afterwards.
    ~SvcManager() {
        manager->stop();
        manager->setDownloadInfoProvider(nullptr);
        manager->setListener(nullptr);
    }
    // Members are destroyed in reverse order, so the fixture lets go of the manager before the
    // looper and of the looper before the clock. Keep that order when adding one.
    std::shared_ptr<turbo::testkit::FakeClock> clock;
    std::shared_ptr<turbo::Looper> looper;
    std::shared_ptr<dl::DLManager> manager;
    std::shared_ptr<SvcProvider> provider;
    std::shared_ptr<SvcListener> listener;
};

}  // namespace svctest
