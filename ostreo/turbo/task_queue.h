#pragma once

// Task queues: a component's marked handle on a shared looper (posting,
// delayed and repeated tasks, waits, removal, detach with a finalizer). The
// ordering and lifetime rules are on the class below.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "ostreo/turbo/looper.h"

// Aborts (in every build) when called off the queue's own loop thread.
#define TURBO_ASSERT_ON_LOOP(queue) ::turbo::assertOnLoop((queue), __FILE__, __LINE__)

namespace turbo {

class TaskQueue;
[[noreturn]] void failOffLoop(const char* file, int line);

// A component's handle on a looper. Every task it posts carries the queue's
// marker, so the component's tasks can be found or removed together while
// other components share the looper; once detached, none of them runs.
// Callable from any thread; the posted tasks run on the looper's one thread.
//
// Order: tasks due at once run in posting order (a front post runs before
// every pending one); delayed tasks run by due time, equal due times in
// posting order.
//
// Lifetime: members are destroyed before the queue's destructor waits for a
// running task, so an object that posts tasks capturing `this` declares its
// TaskQueue as its LAST member (destroyed first), or detaches in its own
// destructor before anything the tasks touch goes. A private method that must
// run on the loop says so with TURBO_ASSERT_ON_LOOP(queue).
//
// Posting site: pass TURBO_HERE (file name and line), e.g.
//   queue.post(TURBO_HERE, [this] { _onTimer(); });
//   queue.postInternal(TURBO_HERE, kRenderTaskId, false, nullptr, &Renderer::_render, self, frame);
class TaskQueue {
public:
    using StatusFuture = Looper::Task::StatusFuture;
    using OnFinished = std::function<void(const TaskQueue&)>;

    explicit TaskQueue(std::shared_ptr<Looper> looper);
    // Only before start: the looper, the detached flag, the marker and the
    // finish callback move; the source keeps none of them.
    TaskQueue(TaskQueue&& other) noexcept;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    TaskQueue& operator=(TaskQueue&&) = delete;
    // Detaches, then calls the finish callback.
    ~TaskQueue();

    static int64_t nextMarker();
    static int32_t generateTaskId();

    bool start();

    void detachFromLooper(const char* file, int line);

    template <class F, class... Args>
    void detachFromLooperWithFinalizer(const char* file, int line, F&& function, Args&&... args) {
        detachWith(file, line, bind(std::forward<F>(function), std::forward<Args>(args)...));
    }

    // One task due at once; atFront puts it before every pending task of the
    // looper; statusOut (may be null) receives the task's new status future.
    template <class F, class... Args>
    bool postInternal(const char* file, int line, int32_t taskId, bool atFront,
                      std::shared_ptr<StatusFuture>* statusOut, F&& function, Args&&... args) {
        return postTask(file, line, taskId, atFront, -1, 0, statusOut,
                        bind(std::forward<F>(function), std::forward<Args>(args)...));
    }

    // One task due after delayUs (negative counts as 0), repeating every
    // intervalUs at a fixed rate when that is above 0. A due time beyond the
    // clock's range is held at its end: the task waits, it does not wrap.
    template <class F, class... Args>
    bool postRepeatedInternal(const char* file, int line, int32_t taskId, int64_t delayUs, int64_t intervalUs,
                              F&& function, Args&&... args) {
        return postTask(file, line, taskId, false, delayUs < 0 ? 0 : delayUs, intervalUs, nullptr,
                        bind(std::forward<F>(function), std::forward<Args>(args)...));
    }

    template <class Fn>
    bool post(const char* file, int line, Fn&& function) {
        return postTask(file, line, 0, false, -1, 0, nullptr, Looper::Function(std::forward<Fn>(function)));
    }

    // Posts and waits at most timeoutUs for the task (kLongestWaitUs at most,
    // in effect without limit); the task is not withdrawn when the wait runs
    // out. Called on the queue's own loop thread it waits the whole time-out.
    template <class Fn>
    TaskStatus postAndWait(const char* file, int line, int64_t timeoutUs, Fn&& function) {
        return postAndWaitTask(file, line, timeoutUs, Looper::Function(std::forward<Fn>(function)));
    }

    void removePendingTasks(int32_t taskId);
    void removeAllPendingTasks(bool includeRepeated);
    bool hasTask(int32_t taskId) const;
    // A task with the id waits to run (the running one does not count).
    bool hasPendingTask(int32_t taskId) const;
    bool isDetached() const { return _detached.load(); }
    bool isLooperThread() const;

    const std::shared_ptr<Looper>& looper() const { return _looper; }
    int64_t marker() const { return _marker; }
    void setOnFinished(OnFinished onFinished) { _onFinished = std::move(onFinished); }

private:
    // Binds a member function to its object (plain or shared pointer) and
    // arguments, or a callable to its arguments; arguments are stored by value.
    template <class F, class... Args>
    static Looper::Function bind(F&& function, Args&&... args) {
        return Looper::Function(std::bind_front(std::forward<F>(function), std::forward<Args>(args)...));
    }

    // delayUs < 0: due at once (0).
    bool postTask(const char* file, int line, int32_t taskId, bool atFront, int64_t delayUs, int64_t intervalUs,
                  std::shared_ptr<StatusFuture>* statusOut, Looper::Function function);
    TaskStatus postAndWaitTask(const char* file, int line, int64_t timeoutUs, Looper::Function function);
    void detachWith(const char* file, int line, Looper::Function finalizer);
    void logNotRunning() const;

    std::shared_ptr<Looper> _looper;
    // Both flags change under the queue lock; posters read them under the
    // looper lock instead (see Looper::postQueueTask).
    std::atomic<bool> _started{false};
    std::atomic<bool> _detached{false};
    mutable std::mutex _mutex;
    int64_t _marker;
    OnFinished _onFinished;
};

inline void assertOnLoop(const TaskQueue& queue, const char* file, int line) {
    if (!queue.isLooperThread()) failOffLoop(file, line);
}

}  // namespace turbo
