#include "ostreo/turbo/looper.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "ostreo/turbo/gate.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform/platform.h"

namespace turbo {

struct Looper::State {
    PThread thread;
    // Pending tasks in run order: due-0 and front insertions first, then the
    // delayed ones by due time (equal due times in posting order). Ordered
    // map insertion keeps a deep backlog of timers cheap.
    TaskList immediate;
    std::multimap<int64_t, std::unique_ptr<Task>> delayed;
    std::condition_variable condition;
    mutable std::mutex mutex;
    bool running = false;
    bool quitting = false;
    std::unique_ptr<Task> currentTask;
    int64_t slowTaskThresholdUs = 0;
    // Read without the lock as a quick filter by logSlowTaskIfNeeded.
    std::atomic<int64_t> currentTaskStartUs{0};
    std::atomic<bool> slowTaskReported{false};
    std::shared_ptr<const Clock> clock;
    const void* owner = nullptr;  // the Looper's address, for log lines only

    bool empty() const { return immediate.empty() && delayed.empty(); }
    size_t size() const { return immediate.size() + delayed.size(); }
    Task& first() const { return immediate.empty() ? *delayed.begin()->second : *immediate.front(); }
    std::unique_ptr<Task> popFirst() {
        std::unique_ptr<Task> task;
        if (!immediate.empty()) {
            task = std::move(immediate.front());
            immediate.pop_front();
        } else {
            task = std::move(delayed.begin()->second);
            delayed.erase(delayed.begin());
        }
        return task;
    }
};

namespace {

// Opens the gate of a finalizer task once it has run, or when the task is
// dropped unrun, so a joining caller never waits for a task that cannot run.
struct OpenOnDestroy {
    std::shared_ptr<Gate> latch;
    explicit OpenOnDestroy(std::shared_ptr<Gate> l) : latch(std::move(l)) {}
    OpenOnDestroy(OpenOnDestroy&&) = default;
    ~OpenOnDestroy() {
        if (latch) latch->open();
    }
};

// Leading run of ASCII letters and '_': loopers of one kind share one key.
std::string simplifiedName(std::string name) {
    size_t n = 0;
    while (n < name.size()) {
        char c = name[n];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) break;
        ++n;
    }
    name.resize(n);
    return name;
}

bool isFinal(TaskStatus status) { return status != TaskStatus::Posted && status != TaskStatus::Running; }

}  // namespace

// ---- Task ----

TaskStatus Looper::Task::StatusFuture::status() const {
    std::lock_guard lock(_mutex);
    return _status;
}

void Looper::Task::StatusFuture::setStatus(TaskStatus status, bool notify) {
    std::lock_guard lock(_mutex);
    _status = status;
    if (notify) _condition.notify_all();
}

TaskStatus Looper::Task::StatusFuture::waitFor(int64_t timeoutUs) {
    std::unique_lock lock(_mutex);
    if (timeoutUs == 0) return _status;
    if (timeoutUs > 0) {
        _condition.wait_for(lock, boundedWaitUs(timeoutUs), [this] { return isFinal(_status); });
    }
    return _status;
}

std::string Looper::Task::getKey() const {
    if (file == nullptr) return {};
    return std::string(file) + "_" + std::to_string(line);
}

void Looper::Task::invokeCall() {
    if (!function) throw std::bad_function_call();
    function();
}

// ---- Looper ----

Looper::Looper(std::string name, int64_t slowTaskThresholdUs, std::shared_ptr<const Clock> clock)
    : _state(std::make_shared<State>()) {
    _state->slowTaskThresholdUs = slowTaskThresholdUs;
    _state->clock = clock ? std::move(clock) : steadyClock();
    _state->owner = this;
    // The thread takes its own strong reference when it starts; a weak one
    // here avoids a cycle through the thread's body.
    std::weak_ptr<State> weak = _state;
    _state->thread = PThread(
        [looper = this, weak] {
            if (auto state = weak.lock()) run(looper, std::move(state));
        },
        std::move(name));
}

std::shared_ptr<Looper> Looper::create(std::string name, int64_t slowTaskThresholdUs,
                                       std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<Looper>(new Looper(std::move(name), slowTaskThresholdUs, std::move(clock)));
}

const std::shared_ptr<Looper>& Looper::defaultLooper() {
    // Kept until exit on purpose: tasks may still run on it during shutdown.
    static const std::shared_ptr<Looper>* looper = [] {
        auto* created = new std::shared_ptr<Looper>(create("velora_Main", 2000000));
        (*created)->_state->thread.setHighestPriority();
        return created;
    }();
    return *looper;
}

Looper::~Looper() {
    State& s = *_state;
    if (s.thread.isStarted() && !s.thread.isFinished()) {
        {
            std::lock_guard lock(s.mutex);
            s.quitting = true;
            s.condition.notify_one();
        }
        if (s.thread.isCurrentThread()) {
            // Dropped by one of its own tasks: the loop ends after that task.
            s.thread.detach();
            bool pending;
            {
                std::lock_guard lock(s.mutex);
                pending = !s.empty() || s.currentTask != nullptr;
            }
            if (pending) {
                VLOGW(
                    "%s(%p): There are still pending tasks, but the looper is destructed, this may "
                    "cause unexpected result.",
                    s.thread.name().c_str(), this);
            }
        } else {
            s.thread.join();
        }
    }
    VLOGD("looper quit: %s(%p)", s.thread.name().c_str(), this);
}

bool Looper::start() {
    State& s = *_state;
    std::lock_guard lock(s.mutex);
    if (!s.running) {
        s.running = s.thread.start();
        if (!s.running) VLOGW("%s(%p): failed to start looper", s.thread.name().c_str(), this);
    }
    return s.running;
}

void Looper::run(Looper* looper, std::shared_ptr<State> statePtr) {
    State& s = *statePtr;
    VLOGD("run loop started: %s(%p)", s.thread.name().c_str(), static_cast<void*>(looper));
    // Shell of the last one-shot task, freed at the next unlock rather than
    // under the lock, which posters are waiting for; or before the loop
    // sleeps, so that a sleeping loop holds nothing on its stack alone. At
    // exit a leak checker may not see this thread's stack (under thread-id
    // reuse it can mistake the thread for a finished one) and would report
    // the shell of every idle looper as lost.
    std::unique_ptr<Task> spent;
    std::unique_lock lock(s.mutex);
    while (!s.quitting) {
        // The clock does the waiting, so a hand-driven one knows when the
        // loop sleeps; whatever woke it, the deque is examined afresh.
        if (s.empty()) {
            spent.reset();
            s.clock->waitUntil(s.condition, lock, Clock::kNeverUs);
            continue;
        }
        const int64_t due = s.first().dueTimeUs;
        if (due > 0 && due > s.clock->nowUs()) {
            spent.reset();
            s.clock->waitUntil(s.condition, lock, due);
            continue;
        }
        s.currentTask = s.popFirst();
        Task* task = s.currentTask.get();
        const int64_t threshold = s.slowTaskThresholdUs;
        int64_t startUs = 0;
        if (threshold > 0 && task->file != nullptr) {
            startUs = s.clock->nowUs();
            s.currentTaskStartUs.store(startUs, std::memory_order_relaxed);
        }
        lock.unlock();
        spent.reset();

        if (task->statusFuture) task->statusFuture->setStatus(TaskStatus::Running, false);
        try {
            task->invokeCall();
        } catch (const std::exception& e) {
            VLOGE("task failed, key:%s, error:%s", task->getKey().c_str(), e.what());
        } catch (...) {
            VLOGE("task failed, key:%s", task->getKey().c_str());
        }
        if (task->statusFuture) task->statusFuture->setStatus(TaskStatus::Finished, true);

        // Only this thread writes the start time, so the run can be timed
        // before the lock is taken.
        const int64_t elapsed = startUs > 0 ? s.clock->nowUs() - startUs : 0;
        // A one-shot task never goes back into the deque: its bound objects
        // are released here, without the lock (they may call back in), so the
        // lock is taken once per task and kept for the next one.
        const bool oneShot = task->intervalUs <= 0;
        if (oneShot) task->function = nullptr;

        lock.lock();
        if (startUs > 0 && elapsed >= threshold) {
            logSlowTaskInternalLocked(s, task->getKey(), elapsed, threshold);
        }
        s.currentTaskStartUs.store(0, std::memory_order_relaxed);
        s.slowTaskReported.store(false, std::memory_order_relaxed);
        if (oneShot) {
            // What is left of it holds no outside code.
            spent = std::move(s.currentTask);
            continue;
        }
        std::unique_ptr<Task> done = std::move(s.currentTask);
        if (done->repeat) {
            // Held at the limit: a huge interval means "not again", never a
            // due time in the past.
            done->dueTimeUs = saturatingAddUs(done->dueTimeUs, done->intervalUs);
            if (postTaskLocked(looper, s, done, false)) continue;
        }
        // Destroyed without the lock: its bound objects may call back in.
        lock.unlock();
        done.reset();
        lock.lock();
    }
    lock.unlock();
    VLOGD("run loop quit: %s(%p)", s.thread.name().c_str(), static_cast<void*>(looper));
}

bool Looper::postTaskLocked(Looper* looper, State& s, std::unique_ptr<Task>& task, bool atFront, bool* wakeLater) {
    if (!s.running || s.quitting) {
        VLOGW("%s(%p): looper is not running, task ignored", s.thread.name().c_str(), static_cast<void*>(looper));
        return false;
    }
    bool first;
    if (atFront) {
        s.immediate.push_front(std::move(task));
        first = true;
    } else if (task->dueTimeUs <= 0) {
        first = s.immediate.empty();
        s.immediate.push_back(std::move(task));
    } else {
        // Inserted after every task of the same due time.
        int64_t due = task->dueTimeUs;
        auto position = s.delayed.emplace(due, std::move(task));
        first = s.immediate.empty() && position == s.delayed.begin();
    }
    // Only a new first task changes what the loop waits for.
    if (wakeLater != nullptr) {
        *wakeLater = first;
    } else if (first) {
        s.condition.notify_one();
    }
    return true;
}

bool Looper::postTask(std::unique_ptr<Task>& task, bool atFront) {
    bool wake = false;
    bool posted;
    {
        std::lock_guard lock(_state->mutex);
        posted = postTaskLocked(this, *_state, task, atFront, &wake);
    }
    // Woken after the unlock so the loop does not wake into a held lock.
    if (wake) _state->condition.notify_one();
    return posted;
}

Looper::QueuePost Looper::postQueueTask(std::unique_ptr<Task>& task, bool atFront,
                                        const std::atomic<bool>& queueStarted, const std::atomic<bool>& queueDetached,
                                        std::shared_ptr<State>& wake) {
    std::lock_guard lock(_state->mutex);
    if (!queueStarted.load() || queueDetached.load()) return QueuePost::QueueNotRunning;
    bool first = false;
    if (!postTaskLocked(this, *_state, task, atFront, &first)) return QueuePost::LooperNotRunning;
    if (first) wake = _state;
    return QueuePost::Accepted;
}

void Looper::wakeLoop(const std::shared_ptr<State>& state) { state->condition.notify_one(); }

template <class Predicate>
void Looper::doRemoveTasks(State& s, Predicate predicate, TaskList& removed) {
    auto take = [&](std::unique_ptr<Task>& task) {
        if (task->statusFuture) task->statusFuture->setStatus(TaskStatus::Removed, true);
        removed.push_back(std::move(task));
    };
    for (auto it = s.immediate.begin(); it != s.immediate.end();) {
        if (!(*it)->keptOnRemoval && predicate(**it)) {
            take(*it);
            it = s.immediate.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = s.delayed.begin(); it != s.delayed.end();) {
        if (!it->second->keptOnRemoval && predicate(*it->second)) {
            take(it->second);
            it = s.delayed.erase(it);
        } else {
            ++it;
        }
    }
}

void Looper::removePendingTasks(int64_t marker, int32_t taskId) {
    TaskList removed;  // destroyed after the lock below is released
    State& s = *_state;
    std::lock_guard lock(s.mutex);
    doRemoveTasks(
        s, [&](const Task& t) { return t.marker == marker && t.taskId == taskId; }, removed);
    if (s.currentTask && s.currentTask->marker == marker && s.currentTask->taskId == taskId) {
        s.currentTask->repeat = false;
    }
}

void Looper::removeAllPendingTasksLocked(State& s, int64_t marker, bool includeRepeated, TaskList& removed) {
    doRemoveTasks(
        s, [&](const Task& t) { return t.marker == marker && (includeRepeated || t.intervalUs <= 0); }, removed);
    if (s.currentTask && s.currentTask->marker == marker && (includeRepeated || s.currentTask->intervalUs <= 0)) {
        s.currentTask->repeat = false;
    }
}

void Looper::removeAllPendingTasks(int64_t marker, bool includeRepeated) {
    TaskList removed;
    std::lock_guard lock(_state->mutex);
    removeAllPendingTasksLocked(*_state, marker, includeRepeated, removed);
}

void Looper::joinWithFinalizer(const char* file, int line, int64_t marker, Function finalizer) {
    State& s = *_state;
    TaskList removed;
    std::unique_lock lock(s.mutex);
    removeAllPendingTasksLocked(s, marker, true, removed);

    if (s.thread.isCurrentThread()) {
        if (finalizer) {
            VLOGW("this is possibly a BUG, join in its own Looper thread with a finalizer!");
            finalizer();
        }
        lock.unlock();
        return;
    }

    if (s.currentTask && s.currentTask->marker == marker) {
        auto latch = std::make_shared<Gate>();
        auto task = std::make_unique<Task>();
        task->file = file;
        task->line = line;
        task->marker = marker;
        task->keptOnRemoval = true;
        task->function = [fin = std::move(finalizer), guard = OpenOnDestroy(latch)]() mutable {
            if (fin) fin();
            fin = nullptr;
            guard.latch->open();
        };
        bool posted = postTaskLocked(this, s, task, true);
        lock.unlock();
        if (posted) latch->wait();
        return;
    }

    lock.unlock();
    if (finalizer) {
        VLOGI("call finalizer directly, name:%s", s.thread.name().c_str());
        finalizer();
    }
}

void Looper::resetName(const std::string& name) {
    State& s = *_state;
    if (name == s.thread.name()) return;
    s.thread.setName(name);
    std::unique_ptr<Task> task;
    std::lock_guard lock(s.mutex);
    if (s.running && !s.quitting) {
        // Only a thread can rename itself, so the loop does it when it gets here.
        task = std::make_unique<Task>();
        task->file = TURBO_FILE_NAME;
        task->line = __LINE__;
        task->marker = -1;
        task->function = [name] { platform::setCurrentThreadName(name); };
        postTaskLocked(this, s, task, false);
    }
}

std::string Looper::getName() const { return _state->thread.name(); }

std::string Looper::getSimplifiedName() const { return simplifiedName(_state->thread.name()); }

void Looper::logSlowTaskInternalLocked(State& s, const std::string& key, int64_t elapsedUs, int64_t thresholdUs) {
    std::string fullKey = simplifiedName(s.thread.name()) + "_" + key;
    SlowTaskLogger::getInstance().addSlowTask(fullKey, elapsedUs);
    VLOGW("task is too slow, threshold:%lli, key:%s, elapsedTime:%lli", static_cast<long long>(thresholdUs),
          fullKey.c_str(), static_cast<long long>(elapsedUs));
}

void Looper::logSlowTaskIfNeeded(int64_t thresholdUs) {
    State& s = *_state;
    if (s.slowTaskReported.load(std::memory_order_relaxed) || thresholdUs <= 0 ||
        s.currentTaskStartUs.load(std::memory_order_relaxed) <= 0) {
        return;
    }
    std::lock_guard lock(s.mutex);
    int64_t startUs = s.currentTaskStartUs.load(std::memory_order_relaxed);
    if (s.slowTaskReported.load(std::memory_order_relaxed) || startUs <= 0 || !s.currentTask) return;
    int64_t elapsed = s.clock->nowUs() - startUs;
    if (elapsed < thresholdUs) return;
    logSlowTaskInternalLocked(s, s.currentTask->getKey() + "_P", elapsed, thresholdUs);
    s.slowTaskReported.store(true, std::memory_order_relaxed);
}

bool Looper::isLooperThread() const {
    std::lock_guard lock(_state->mutex);
    return _state->thread.isCurrentThread();
}

bool Looper::hasTask(int64_t marker, int32_t taskId) const {
    const State& s = *_state;
    std::lock_guard lock(s.mutex);
    if (s.currentTask && s.currentTask->marker == marker && s.currentTask->taskId == taskId) {
        return true;
    }
    auto matches = [&](const Task& t) { return t.marker == marker && t.taskId == taskId; };
    return std::any_of(s.immediate.begin(), s.immediate.end(),
                       [&](const std::unique_ptr<Task>& t) { return matches(*t); }) ||
           std::any_of(s.delayed.begin(), s.delayed.end(), [&](const auto& entry) { return matches(*entry.second); });
}

bool Looper::hasPendingTask(int64_t marker, int32_t taskId) const {
    const State& s = *_state;
    std::lock_guard lock(s.mutex);
    auto matches = [&](const Task& t) { return t.marker == marker && t.taskId == taskId; };
    return std::any_of(s.immediate.begin(), s.immediate.end(),
                       [&](const std::unique_ptr<Task>& t) { return matches(*t); }) ||
           std::any_of(s.delayed.begin(), s.delayed.end(), [&](const auto& entry) { return matches(*entry.second); });
}

int64_t Looper::slowTaskThresholdUs() const {
    std::lock_guard lock(_state->mutex);
    return _state->slowTaskThresholdUs;
}

void Looper::setSlowTaskThresholdUs(int64_t thresholdUs) {
    std::lock_guard lock(_state->mutex);
    _state->slowTaskThresholdUs = thresholdUs;
}

int64_t Looper::nowUs() const { return _state->clock->nowUs(); }

const std::shared_ptr<const Clock>& Looper::clock() const { return _state->clock; }

size_t Looper::pendingTaskCount() const {
    std::lock_guard lock(_state->mutex);
    return _state->size();
}

uint64_t Looper::threadId() const { return _state->thread.tid(); }

// ---- SlowTaskLogger ----

SlowTaskLogger& SlowTaskLogger::getInstance() {
    static SlowTaskLogger& instance = *new SlowTaskLogger();  // never destroyed: threads may use it during exit
    return instance;
}

void SlowTaskLogger::addSlowTask(const std::string& key, int64_t elapsedUs) {
    std::lock_guard lock(_mutex);
    auto [it, inserted] = _tasks.try_emplace(key, SlowTaskInfo{elapsedUs, 1});
    if (!inserted) {
        it->second.totalElapsedUs += elapsedUs;
        it->second.count += 1;
    }
}

std::map<std::string, SlowTaskLogger::SlowTaskInfo> SlowTaskLogger::takeAll() {
    std::lock_guard lock(_mutex);
    return std::exchange(_tasks, {});
}

}  // namespace turbo
