#pragma once

// The worker pool every request kind tears itself down on, and the task loop
// that each request kind runs its work and its delegate calls on. The pool is
// process-wide and thread-safe; a RequestTaskLoop belongs to one request.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/thread_pool.h"

namespace net::qo {

class NetRequestStopHelper {
public:
    // Made on first use (0, 0, 6, 15000): at most 6 workers; joined at exit.
    static turbo::ThreadPool& threadPool();
};

// A request kind's own loop with its start mutex and destroyed mark. Start
// and teardown may come from different threads; post only after a
// successful start.
class RequestTaskLoop {
public:
    explicit RequestTaskLoop(std::string looperName);
    RequestTaskLoop(const RequestTaskLoop&) = delete;
    RequestTaskLoop& operator=(const RequestTaskLoop&) = delete;

    // Starts the looper on first use. False once destroyed or when the
    // looper cannot start. On success whileLocked runs under the start
    // mutex, so a teardown that follows sees what it wrote.
    bool start(turbo::Looper::Function whileLocked = nullptr);

    template <class Fn>
    bool post(const char* file, int line, Fn&& function) {
        return _queue.post(file, line, std::forward<Fn>(function));
    }

    // Marks the loop destroyed (once; later calls do nothing). When it had
    // started, pending tasks are dropped, a running task finishes, and then
    // finalizer runs on the loop's thread before the queue lets go of it.
    // Never call from the loop's own thread.
    void teardown(turbo::Looper::Function finalizer);

    bool isDestroyed() const;
    bool isLoopThread() const { return _queue.isLooperThread(); }

private:
    mutable std::mutex _startMutex;
    bool _loopStarted = false;
    bool _destroyed = false;
    turbo::TaskQueue _queue;
};

}  // namespace net::qo
