#pragma once

// Work that must run on the player's main thread: notifications to the host
// and subtitles for its renderer. A PlatformTaskQueue runs a task at once when
// the caller is on the main thread, else queues it and wakes the main thread.
// On Linux the main thread is one library thread ("velora_main"), started by
// the first runner. postTask and stop may be called from any thread.
//
//   PlatformTaskQueue queue;
//   queue.postTask(std::make_unique<PlatformTask>([] { notifyHost(); }));

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace d2 {

class PlatformTask {
public:
    explicit PlatformTask(std::function<void()> call) : _call(std::move(call)) {}
    void run() {
        if (_call) _call();
    }

private:
    std::function<void()> _call;
};

// Runs the delegate's tasks on the platform's main thread. The delegate is
// not owned: stop forgets it, and processTasks holds the recursive mutex while
// the delegate works, so stop waits for a batch in progress (except from
// inside it). Thread-safe.
class PlatformTaskRunner {
public:
    class TaskRunnerDelegate {
    public:
        virtual ~TaskRunnerDelegate() = default;
        virtual void processTasks() = 0;
    };

    explicit PlatformTaskRunner(TaskRunnerDelegate* delegate) : _delegate(delegate) {}
    virtual ~PlatformTaskRunner() = default;
    PlatformTaskRunner(const PlatformTaskRunner&) = delete;
    PlatformTaskRunner& operator=(const PlatformTaskRunner&) = delete;

    virtual bool init() = 0;
    virtual bool canRunOnPlatformThread() = 0;
    virtual bool canRunTaskOnCurrentThread() = 0;
    virtual bool wakeUp() = 0;
    virtual void stop();
    virtual void processTasks();

    static std::shared_ptr<PlatformTaskRunner> createPlatformTaskRunner(TaskRunnerDelegate* delegate);

private:
    std::recursive_mutex _mutex;
    TaskRunnerDelegate* _delegate;
};

// The library's main thread: a run loop that executes dispatched calls in
// order, one at a time. Started on first use; lives until the process exits.
class MainThreadLoop {
public:
    static MainThreadLoop& instance();

    ~MainThreadLoop();
    MainThreadLoop(const MainThreadLoop&) = delete;
    MainThreadLoop& operator=(const MainThreadLoop&) = delete;

    void dispatch(std::function<void()> call);
    std::thread::id threadId() const { return _threadId; }
    bool isCurrent() const { return std::this_thread::get_id() == _threadId; }

private:
    MainThreadLoop();
    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _calls;
    bool _quit = false;
    std::thread::id _threadId;
    std::thread _thread;  // last: the loop reads the members above
};

// The Linux runner: wake-ups dispatch a call holding a reference to the
// runner, so a call still pending after the queue is gone finds no delegate.
class LinuxTaskRunner final : public PlatformTaskRunner, public std::enable_shared_from_this<LinuxTaskRunner> {
public:
    explicit LinuxTaskRunner(TaskRunnerDelegate* delegate) : PlatformTaskRunner(delegate) {}
    // Starts the main thread with the first queue.
    bool init() override;
    bool canRunOnPlatformThread() override { return true; }
    bool canRunTaskOnCurrentThread() override;
    bool wakeUp() override;
};

class PlatformTaskQueue final : public PlatformTaskRunner::TaskRunnerDelegate {
public:
    PlatformTaskQueue();
    ~PlatformTaskQueue() override;
    PlatformTaskQueue(const PlatformTaskQueue&) = delete;
    PlatformTaskQueue& operator=(const PlatformTaskQueue&) = delete;

    // 1 when the task ran at once, the runner's wake-up answer when queued,
    // 0 when refused.
    int postTask(std::unique_ptr<PlatformTask> task);
    void processTasks() override;
    // Queued tasks are dropped unrun; later posts from other threads never run.
    void stop();

private:
    std::mutex _mutex;
    std::deque<std::unique_ptr<PlatformTask>> _tasks;
    std::shared_ptr<PlatformTaskRunner> _runner;
};

}  // namespace d2
