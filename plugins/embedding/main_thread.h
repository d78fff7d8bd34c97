#pragma once

// The main thread of the embedding: the one thread on which channel calls
// are handled, answers and events are delivered and plug-ins keep their
// state. Other threads hand work to it with post(). Implementations: the
// runner's Qt event loop (pellam/) and ManualMainThread below for tests.
// post() is thread-safe; tasks run one at a time, in posting order, each in
// a later turn than the one that posted it.
//
//   main.post([weak] { if (auto self = weak.lock()) self->onFrame(); });

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace embedding {

class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> task) = 0;
    // True on the main thread itself.
    virtual bool isCurrent() const = 0;
};

// A main thread driven by hand: the thread that made it is the main thread,
// and tasks run only when that thread calls runPending or runUntil.
class ManualMainThread final : public MainThread {
public:
    ManualMainThread() : _owner(std::this_thread::get_id()) {}
    void post(std::function<void()> task) override;
    bool isCurrent() const override { return std::this_thread::get_id() == _owner; }

    // Runs the tasks queued so far and those they queue, until none is left;
    // answers how many ran.
    int runPending();
    size_t queued() const;

private:
    const std::thread::id _owner;
    mutable std::mutex _mutex;
    std::condition_variable _posted;
    std::deque<std::function<void()>> _tasks;
};

}  // namespace embedding
