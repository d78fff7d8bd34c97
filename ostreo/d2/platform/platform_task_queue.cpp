/*
 * Carries tasks from any thread to one main thread. A post from elsewhere puts the task in the
 * queue's deque, and the runner dispatches a wake-up to the loop; when the loop reaches it, the
 * runner calls its delegate, the queue, which runs all stored tasks as one batch. The runner's
 * lock is held for the whole batch, the queue's lock only while the deque changes hands.
 */
#include "ostreo/d2/platform/platform_task_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <future>

#include "ostreo/turbo/log.h"

namespace d2 {

void PlatformTaskRunner::stop() {
    std::lock_guard lock(_mutex);
    _delegate = nullptr;
}

void PlatformTaskRunner::processTasks() {
    std::lock_guard lock(_mutex);
    if (_delegate != nullptr) _delegate->processTasks();
}

std::shared_ptr<PlatformTaskRunner> PlatformTaskRunner::createPlatformTaskRunner(TaskRunnerDelegate* delegate) {
    return std::make_shared<LinuxTaskRunner>(delegate);
}

MainThreadLoop& MainThreadLoop::instance() {
    static MainThreadLoop& loop = *new MainThreadLoop();  // never destroyed: threads may use it during exit
    return loop;
}

MainThreadLoop::MainThreadLoop() {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    _thread = std::thread([this, &ready] {
        pthread_setname_np(pthread_self(), "velora_main");
        // Written before the promise is set, and the constructor waits for that promise, so a
        // thread that gets the loop from instance can read the id without a lock.
        _threadId = std::this_thread::get_id();
        ready.set_value();
        run();
    });
    started.wait();
}

MainThreadLoop::~MainThreadLoop() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void MainThreadLoop::dispatch(std::function<void()> call) {
    {
        std::lock_guard lock(_mutex);
        _calls.push_back(std::move(call));
    }
    _wake.notify_one();
}

void MainThreadLoop::run() {
    for (;;) {
        std::function<void()> call;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _quit || !_calls.empty(); });
            // The wait ends with an empty deque only when quitting, so calls already queued still
            // run before the thread returns.
            if (_calls.empty()) return;
            // Moved out so that the call runs with the lock free and may itself dispatch more
            // work.
            call = std::move(_calls.front());
            _calls.pop_front();
        }
        // One failing call must not end the main thread of every player.
        try {
            call();
        } catch (const std::exception& e) {
            VLOGE("main thread task failed: %s", e.what());
        } catch (...) {
            VLOGE("main thread task failed");
        }
    }
}

bool LinuxTaskRunner::init() {
    (void)MainThreadLoop::instance();
    return true;
}

bool LinuxTaskRunner::canRunTaskOnCurrentThread() { return MainThreadLoop::instance().isCurrent(); }

bool LinuxTaskRunner::wakeUp() {
    // shared_from_this needs a shared_ptr owner, which createPlatformTaskRunner provides.
    std::shared_ptr<PlatformTaskRunner> self = shared_from_this();
    MainThreadLoop::instance().dispatch([self] { self->processTasks(); });
    return true;
}

PlatformTaskQueue::PlatformTaskQueue() : _runner(PlatformTaskRunner::createPlatformTaskRunner(this)) {
    (void)_runner->init();
}

PlatformTaskQueue::~PlatformTaskQueue() {
    stop();
    _runner.reset();
}

int PlatformTaskQueue::postTask(std::unique_ptr<PlatformTask> task) {
    if (!task) return 0;
    if (_runner->canRunTaskOnCurrentThread()) {
        task->run();
        return 1;
    }
    if (_runner->canRunOnPlatformThread()) {
        {
            std::lock_guard lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        return _runner->wakeUp() ? 1 : 0;
    }
    VLOGW("can not run on platform thread");
    return 0;
}

void PlatformTaskQueue::processTasks() {
    std::deque<std::unique_ptr<PlatformTask>> batch;
    {
        std::lock_guard lock(_mutex);
        // One wake-up takes everything stored. If three posts arrive while the main thread is
        // busy, the first of their three wake-ups runs all three tasks and the other two find the
        // deque empty. The tasks run with this lock free, so they may post or stop.
        batch.swap(_tasks);
    }
    for (auto& task : batch) task->run();
}

void PlatformTaskQueue::stop() {
    // The delegate is forgotten first, so no new batch can start while the deque is emptied. The
    // dropped tasks are destroyed on return, after the queue's lock is released, so their
    // destructors do not run under it.
    _runner->stop();
    std::deque<std::unique_ptr<PlatformTask>> dropped;
    {
        std::lock_guard lock(_mutex);
        dropped.swap(_tasks);
    }
}

}  // namespace d2
