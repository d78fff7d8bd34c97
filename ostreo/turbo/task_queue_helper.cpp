/*
 * Counts the queues on each looper and recycles a looper once its last queue is gone.
 * createTaskQueue takes a looper from obtainLooper and gives the queue a finish callback; the
 * queue's destructor calls it, and onTaskQueueFinished lowers the count and moves an unused looper
 * to the idle list. That list runs from longest to shortest idle: obtainLooper reuses from its
 * front, and releaseLooper drops from its front by age and number. A delayed check on _taskQueue
 * does the dropping and is armed again while more loopers than the idle count remain.
 */
#include "ostreo/turbo/task_queue_helper.h"

#include <algorithm>
#include <vector>

#include "ostreo/turbo/log.h"

namespace turbo {

namespace {
// Written without the helper lock by the global settings, read under it.
std::atomic<int64_t> gIdleTimeUs{TaskQueueHelper::kDefaultIdleTimeUs};
std::atomic<int32_t> gIdleCount{TaskQueueHelper::kDefaultIdleCount};
std::atomic<int32_t> gIdleMaxCount{TaskQueueHelper::kDefaultIdleMaxCount};
std::atomic<int64_t> gUnnamedLooperCounter{1};
}  // namespace

TaskQueueHelper& TaskQueueHelper::getInstance() {
    // Never destroyed: queues may finish during process exit. The host shuts
    // it down before it exits.
    static TaskQueueHelper* instance = new TaskQueueHelper(steadyClock());
    return *instance;
}

// Takes effect from the next release pass on. A check already armed keeps its due time, so a
// shorter idle time may act only when that check runs or another looper goes idle.
void TaskQueueHelper::setThreadIdleTimeUs(int64_t idleTimeUs) {
    getInstance();
    if (idleTimeUs > 0) gIdleTimeUs.store(idleTimeUs);
}

void TaskQueueHelper::setThreadIdleCount(int32_t idleCount) {
    getInstance();
    if (idleCount > 0) gIdleCount.store(idleCount);
}

void TaskQueueHelper::setThreadIdleMaxCount(int32_t idleMaxCount) {
    getInstance();
    if (idleMaxCount > 0) gIdleMaxCount.store(idleMaxCount);
}

TaskQueueHelper::TaskQueueHelper(std::shared_ptr<const Clock> clock, std::shared_ptr<Looper> looper)
    : _clock(clock ? std::move(clock) : steadyClock()),
      _taskQueue(looper ? std::move(looper) : Looper::defaultLooper()) {
    _taskQueue.start();
}

// _mutex is declared after _taskQueue and so destroyed before it. Detaching here waits for a
// running check while the mutex it locks still exists; the queue's own destructor would do it too
// late.
TaskQueueHelper::~TaskQueueHelper() {
    // Drop the release checks first; they call into this object.
    _taskQueue.detachFromLooper(TURBO_HERE);
}

TaskQueue TaskQueueHelper::createTaskQueue(std::string name, bool share, bool slowTask) {
    TaskQueue queue(obtainLooper(std::move(name), share, slowTask));
    // The callback holds a bare this, so the helper must outlive the queues it hands out. Moving a
    // queue clears the callback in the source, so the looper is given back once.
    queue.setOnFinished([this](const TaskQueue& finished) { onTaskQueueFinished(finished); });
    return queue;
}

std::shared_ptr<Looper> TaskQueueHelper::obtainLooper(std::string name, bool share, bool slowTask) {
    const int64_t threshold = slowTask ? kSlowTaskThresholdUs : 0;
    std::lock_guard lock(_mutex);
    if (name.empty()) name = "Looper:" + std::to_string(gUnnamedLooperCounter.fetch_add(1));

    if (share) {
        auto shared = _sharedLoopers.find(name);
        if (shared != _sharedLoopers.end()) {
            VLOGD("hit shared looper, name:%s", name.c_str());
            // A hit keeps the looper's slow-task threshold as it is; slowTask counts only for a
            // new or reused looper.
            ++_useCounts[shared->second];
            return shared->second;
        }
    }

    std::shared_ptr<Looper> looper;
    if (_idleLoopers.empty()) {
        looper = Looper::create(name, 0);
        looper->setSlowTaskThresholdUs(threshold);
        VLOGD("create new looper name:%s", name.c_str());
    } else {
        looper = std::move(_idleLoopers.front().first);
        _idleLoopers.pop_front();
        looper->setSlowTaskThresholdUs(threshold);
        std::string oldName = looper->getName();
        looper->resetName(name);
        VLOGD("reuse looper, old name:%s, current name:%s", oldName.c_str(), name.c_str());
    }
    _useCounts.try_emplace(looper, 1);
    if (share) _sharedLoopers.try_emplace(name, looper);
    return looper;
}

void TaskQueueHelper::onTaskQueueFinished(const TaskQueue& queue) {
    const std::shared_ptr<Looper>& looper = queue.looper();
    if (!looper) return;
    size_t idleSize;
    {
        std::lock_guard lock(_mutex);
        auto used = _useCounts.find(looper);
        if (used == _useCounts.end()) return;  // not one of ours: touch nothing
        // With two queues on a shared looper, the first to finish takes the count from 2 to 1 and
        // stops here; the second sends the looper on.
        if (--used->second > 0) return;
        std::string name = looper->getName();
        _sharedLoopers.erase(name);
        _useCounts.erase(used);
        if (_shutDown) {
            // The queue holds the last reference: the thread ends with it.
            VLOGD("end name:%s", name.c_str());
            return;
        }
        const int64_t now = _clock->nowUs();
        _idleLoopers.emplace_back(looper, now);
        idleSize = _idleLoopers.size();
        VLOGD("recycle name:%s", name.c_str());
        // A check armed for the same time or sooner covers this looper too:
        // one per finished queue piles up on the shared loop.
        armReleaseCheckLocked(saturatingAddUs(now, gIdleTimeUs.load()), now);
    }
    if (idleSize > static_cast<size_t>(gIdleMaxCount.load())) releaseLooper();
}

void TaskQueueHelper::armReleaseCheckLocked(int64_t dueUs, int64_t nowUs) {
    if (_releaseCheckDueUs != 0 && _releaseCheckDueUs <= dueUs) return;
    const bool posted = _taskQueue.postRepeatedInternal(TURBO_HERE, 0, std::max<int64_t>(dueUs - nowUs, 0), 0,
                                                        [this, dueUs] { onReleaseCheck(dueUs); });
    // Stored only on success, so after a refused post the next finished queue tries again. The
    // check cannot run ahead of this line: it first needs the lock held here.
    if (posted) _releaseCheckDueUs = dueUs;
}

void TaskQueueHelper::onReleaseCheck(int64_t dueUs) {
    {
        std::lock_guard lock(_mutex);
        // A check overtaken by a sooner one still runs, but its due time no longer matches, so it
        // leaves the record of the newer one alone.
        if (_releaseCheckDueUs == dueUs) _releaseCheckDueUs = 0;
    }
    releaseLooper();
    std::lock_guard lock(_mutex);
    // The oldest idle looper left is the next that may go.
    if (_idleLoopers.size() <= static_cast<size_t>(gIdleCount.load())) return;
    armReleaseCheckLocked(saturatingAddUs(_idleLoopers.front().second, gIdleTimeUs.load()), _clock->nowUs());
}

void TaskQueueHelper::releaseLooper() {
    // Loopers are dropped (and joined) after the lock is released: a task
    // still running on one of them may itself call the helper.
    std::vector<std::shared_ptr<Looper>> released;
    {
        std::lock_guard lock(_mutex);
        const int64_t now = _clock->nowUs();
        const size_t idleCount = static_cast<size_t>(gIdleCount.load());
        const size_t idleMaxCount = static_cast<size_t>(gIdleMaxCount.load());
        const int64_t idleTimeUs = gIdleTimeUs.load();
        size_t remaining = _idleLoopers.size();
        for (auto it = _idleLoopers.begin(); it != _idleLoopers.end(); --remaining) {
            // Tested first, so the idle count wins over the maximum: with a count of 30 and a
            // maximum of 20, 25 idle loopers all stay. With the defaults, 8 aged loopers lose two
            // and the pass stops at 6.
            if (remaining <= idleCount) break;
            bool release = remaining > idleMaxCount || now - it->second >= idleTimeUs;
            // Only younger ones follow, so the first that may stay ends the pass.
            if (!release) break;
            released.push_back(std::move(it->first));
            it = _idleLoopers.erase(it);
        }
        if (!released.empty()) {
            VLOGD("release size:%zu, current unused size:%zu, using size:%zu", released.size(), _idleLoopers.size(),
                  _useCounts.size());
        }
    }
}

void TaskQueueHelper::shutdown() {
    // Joined after the lock is released, as in releaseLooper.
    std::list<std::pair<std::shared_ptr<Looper>, int64_t>> idle;
    {
        std::lock_guard lock(_mutex);
        _shutDown = true;
        // Flag and swap share one lock hold: a queue finishing at the same time either has its
        // looper in this swap or sees the flag and keeps it off the list.
        idle.swap(_idleLoopers);
        VLOGD("shutdown, idle loopers:%zu, using size:%zu", idle.size(), _useCounts.size());
    }
}

size_t TaskQueueHelper::idleLooperCount() const {
    std::lock_guard lock(_mutex);
    return _idleLoopers.size();
}

size_t TaskQueueHelper::usedLooperCount() const {
    std::lock_guard lock(_mutex);
    return _useCounts.size();
}

int32_t TaskQueueHelper::useCountOf(const std::shared_ptr<Looper>& looper) const {
    std::lock_guard lock(_mutex);
    auto it = _useCounts.find(looper);
    return it == _useCounts.end() ? 0 : it->second;
}

std::shared_ptr<Looper> TaskQueueHelper::sharedLooper(const std::string& name) const {
    std::lock_guard lock(_mutex);
    auto it = _sharedLoopers.find(name);
    return it == _sharedLoopers.end() ? nullptr : it->second;
}

}  // namespace turbo
