#include "ostreo/turbo/listener/log_listener.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/platform/platform.h"
#include "ostreo/turbo/task_queue.h"

namespace turbo {

const int32_t IDENTITY_CALL_LISTENER_TASK = TaskQueue::generateTaskId();
const int32_t IDENTITY_DELAY_CALL_LISTENER_TASK = TaskQueue::generateTaskId();

namespace {

// Set while this thread holds a manager lock: any line it logs then (a
// refused post, a looper message) would come back into the manager.
thread_local bool t_inManagerLock = false;

class ManagerLock {
public:
    explicit ManagerLock(std::mutex& m) : _lock(m) { t_inManagerLock = true; }
    ~ManagerLock() { t_inManagerLock = false; }

private:
    std::lock_guard<std::mutex> _lock;
};

std::atomic<VeloraLogListenerManager*> gHookTarget{nullptr};

// Local "YYYY-MM-DD HH:MM:SS.mmm" into a 24-byte buffer.
void doStrftime(char (&out)[24], std::chrono::system_clock::time_point now) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1000000);
    long rest = static_cast<long>(us % 1000000);
    if (rest < 0) {
        rest += 1000000;
        --secs;
    }
    tm local{};
    localtime_r(&secs, &local);
    const size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S.", &local);
    std::snprintf(out + n, sizeof out - n, "%03d", static_cast<int>(rest / 1000));
}

}  // namespace

size_t formatListenerLine(char* out, std::chrono::system_clock::time_point now, unsigned pid, unsigned long long tid,
                          const char* line) {
    char stamp[24] = {};
    doStrftime(stamp, now);
    out[0] = '\0';
    const int n =
        std::snprintf(out, kListenerLineBuffer - 1, "%s [%u-%llu] %s", stamp, pid, tid, line != nullptr ? line : "");
    if (n < 0) return 0;
    return static_cast<size_t>(n) < kListenerLineBuffer - 2 ? static_cast<size_t>(n) : kListenerLineBuffer - 2;
}

namespace {

std::mutex gDefaultFinderMutex;
std::function<std::shared_ptr<r2::IVeloraAction>()>& defaultActionFinder() {
    static auto* finder = new std::function<std::shared_ptr<r2::IVeloraAction>()>();
    return *finder;
}

}  // namespace

void VeloraLogListenerManager::setDefaultActionFinder(std::function<std::shared_ptr<r2::IVeloraAction>()> finder) {
    std::lock_guard lock(gDefaultFinderMutex);
    defaultActionFinder() = std::move(finder);
}

VeloraLogListenerManager& VeloraLogListenerManager::instance() {
    static VeloraLogListenerManager& manager =
        *new VeloraLogListenerManager();  // never destroyed: threads may use it during exit
    return manager;
}

VeloraLogListenerManager::VeloraLogListenerManager(Options options) : _options(std::move(options)) {
    if (!_options.clock) _options.clock = steadyClock();
    if (!_options.wallClock) _options.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!_options.findAction) {
        _options.findAction = []() -> std::shared_ptr<r2::IVeloraAction> {
            std::function<std::shared_ptr<r2::IVeloraAction>()> finder;
            {
                std::lock_guard lock(gDefaultFinderMutex);
                finder = defaultActionFinder();
            }
            return finder ? finder() : nullptr;
        };
    }
}

VeloraLogListenerManager::~VeloraLogListenerManager() {
    VeloraLogListenerManager* self = this;
    if (gHookTarget.compare_exchange_strong(self, nullptr)) setLogListenerHook(nullptr);
    std::unique_ptr<TaskQueue> queue;
    {
        ManagerLock lock(_mutex);
        _enabled.store(false, std::memory_order_release);
        queue = std::move(_queue);
    }
}

void VeloraLogListenerManager::logHook(int32_t level, const char* line) {
    if (t_inManagerLock) return;
    VeloraLogListenerManager* target = gHookTarget.load(std::memory_order_acquire);
    if (target == nullptr || !target->isEnabled()) return;
    char copy[kListenerLineBuffer];
    formatListenerLine(copy, target->_options.wallClock(), static_cast<unsigned>(getpid_cached()),
                       static_cast<unsigned long long>(gettid()), line);
    target->logToListener(level, copy);
}

void VeloraLogListenerManager::enableVeloraLogListener(bool on) {
    std::unique_ptr<TaskQueue> dropped;
    {
        ManagerLock lock(_mutex);
        _enabled.store(on, std::memory_order_release);
        if (on) {
            _buffer.reserve(kListenerBufferReserve);
            _lineCount = 0;
            if (!_queue) {
                auto queue = std::make_unique<TaskQueue>(Looper::create("velora_Log", 0, _options.clock));
                queue->start();
                _queue = std::move(queue);
                ++_generation;
                _immediatePending = false;
                _delayedPending = false;
            }
            // Looked up on every switch-on: a listener installed while on
            // replaces the one found before.
            _action = _options.findAction();
        } else {
            _buffer.clear();
            _buffer.shrink_to_fit();
            _lineCount = 0;
            _action.reset();
            dropped = std::move(_queue);
            ++_generation;
            _immediatePending = false;
            _delayedPending = false;
        }
    }
    if (on) {
        gHookTarget.store(this, std::memory_order_release);
        setLogListenerHook(&VeloraLogListenerManager::logHook);
    } else {
        VeloraLogListenerManager* self = this;
        if (gHookTarget.compare_exchange_strong(self, nullptr)) setLogListenerHook(nullptr);
    }
    // Detaching joins "velora_Log"; done without the lock so a flush that
    // waits for it can finish first.
    dropped.reset();
}

void VeloraLogListenerManager::logToListener(int32_t /*level*/, const char* line) {
    if (!isEnabled() || line == nullptr) return;
    if (t_inManagerLock) return;  // this thread already holds a manager lock
    ManagerLock lock(_mutex);
    std::shared_ptr<r2::IVeloraAction> action = _action.lock();
    if (!action || !_queue) {
        _buffer.clear();
        _buffer.shrink_to_fit();
        _lineCount = 0;
        return;
    }
    _buffer += line;
    _buffer += r2::kVeloraLogBatchSeparator;
    const int32_t before = _lineCount++;
    const uint64_t generation = _generation;
    if (before >= kListenerBatchLines - 1) {
        if (!_immediatePending &&
            _queue->postInternal(TURBO_HERE, IDENTITY_CALL_LISTENER_TASK, false, nullptr, [this, generation, action] {
                callListenerIfNeeded(FlushKind::Immediate, generation, action);
            })) {
            _immediatePending = true;
            ++_stats.immediatePosts;
        }
    } else if (!_delayedPending &&
               _queue->postRepeatedInternal(
                   TURBO_HERE, IDENTITY_DELAY_CALL_LISTENER_TASK, kListenerFlushDelayUs, 0,
                   [this, generation, action] { callListenerIfNeeded(FlushKind::Delayed, generation, action); })) {
        _delayedPending = true;
        ++_stats.delayedPosts;
    }
}

void VeloraLogListenerManager::callListenerIfNeeded(FlushKind kind, uint64_t generation,
                                                    const std::shared_ptr<r2::IVeloraAction>& action) {
    std::map<std::string, std::string> in;
    std::shared_ptr<r2::IVeloraAction> target;
    {
        ManagerLock lock(_mutex);
        if (generation != _generation) return;
        (kind == FlushKind::Immediate ? _immediatePending : _delayedPending) = false;
        if (!isEnabled()) return;
        in[r2::kVeloraLogTextKey] = _buffer;
        _buffer.clear();  // keeps its reserved memory
        _lineCount = 0;
        // The action in place now: a replaced listener gets no more lines,
        // even from a flush posted while it was installed.
        target = _action.lock();
    }
    (void)action;
    if (in.begin()->second.empty() || !target) return;
    // Without the lock: the application's listener may log in turn.
    target->execute(&in, nullptr);
}

VeloraLogListenerManager::Stats VeloraLogListenerManager::stats() const {
    ManagerLock lock(_mutex);
    return _stats;
}

}  // namespace turbo

extern "C" {

bool isVeloraLogListenerEnabled() { return turbo::VeloraLogListenerManager::instance().isEnabled(); }

void logToListener(int32_t level, const char* line) {
    turbo::VeloraLogListenerManager::instance().logToListener(level, line);
}

void enableVeloraLogListener(bool on) { turbo::VeloraLogListenerManager::instance().enableVeloraLogListener(on); }

pid_t getpid_cached() {
    static const pid_t pid = ::getpid();
    return pid;
}
}
