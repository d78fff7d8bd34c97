#pragma once

// Deletes objects whose owner let go of them before they could safely go (a
// released player wrapper with work still on its loops): the process-wide
// helper owns each object handed to it and polls, 300 ms apart, until the
// object says it is ready; an object unready for more than 30 s is described
// once (the play statistics report it), and polling stops after 30 s without
// any deletion until the next addition. addObject is callable from any
// thread; passes run on the worker pool and delete outside the helper lock,
// so a destructor may take the lock (statistics read the description).
//
//   DeferDestructHelper::getInstance().addObject(wrapper);  // owned from now on

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

namespace r2 {

class DeferDestructObject {
public:
    // Identifies the object in the statistics (a wrapper: its source).
    virtual std::string getDescribeInfo() = 0;
    // True once the object may be deleted; asked on a pool worker.
    virtual bool readyForDestroy() = 0;
    virtual ~DeferDestructObject() = default;

    int64_t _addTimeUs = 0;  // written by the helper
};

class DeferDestructHelper {
public:
    static constexpr int64_t kPassDelayUs = 300000;
    static constexpr int64_t kStuckAfterUs = 30000000;
    static constexpr int64_t kGiveUpAfterUs = 30000000;

    // Runs a pass; false when it cannot (the pass then runs on the caller).
    using Executor = std::function<bool(std::function<void()>)>;

    // The process's helper: the steady clock, "velora_Main" and the worker pool.
    static DeferDestructHelper& getInstance();

    DeferDestructHelper(std::shared_ptr<const turbo::Clock> clock, std::shared_ptr<turbo::Looper> looper,
                        Executor executor);
    // Objects still pending are not deleted (their work may still run).
    ~DeferDestructHelper();
    DeferDestructHelper(const DeferDestructHelper&) = delete;
    DeferDestructHelper& operator=(const DeferDestructHelper&) = delete;

    // Takes ownership; null only arms a pass.
    void addObject(DeferDestructObject* object);
    // One pass over the pending objects.
    void deleteObjectIfNeeded();

    // Waits until every object handed over has been deleted, at most
    // timeoutUs of real time; false when some remain.
    bool waitUntilDrained(int64_t timeoutUs);
    // Makes the process's exit wait (bounded) for the objects handed over so
    // far: a host that exits right after releasing a player lets its
    // teardown finish before the objects that teardown uses are destroyed.
    static void drainAtExit();

    // The first stuck object's description, empty when none.
    std::string stuckDescription() const;
    size_t pendingCount() const;
    bool isArmed() const;

private:
    static void drainNow();
    // The helper lock is held.
    void delayGCLocked();
    void runPass();

    const std::shared_ptr<const turbo::Clock> _clock;
    const Executor _executor;
    mutable std::mutex _mutex;
    std::vector<DeferDestructObject*> _objects;
    size_t _deleting = 0;  // taken out of _objects, not yet deleted
    std::condition_variable _drained;
    bool _armed = false;
    int64_t _lastProgressUs = 0;
    std::string _stuckDescription;
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

}  // namespace r2
