#pragma once

// A handle on one named system thread. The owner joins or detaches it exactly
// once; the handle itself is not shared between threads.

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace turbo {

// Thin handle on a named thread. Destroying the handle never joins or
// detaches; the owner does one of the two exactly once.
class PThread {
public:
    struct State {
        std::shared_ptr<State> self;  // keeps the state alive while the body runs
        pthread_t handle{};
        bool hasHandle = false;
        uint64_t tid = 0;
        bool started = false;
        bool finished = false;  // joined or detached by the owner
        std::function<void()> function;
        std::string name;  // full name; the kernel keeps only 15 characters
        int priority = 0;  // 0 inherit, 1 highest of the thread's policy
        mutable std::mutex mutex;
    };

    PThread();
    PThread(std::function<void()> function, std::string name);

    bool start();
    // Joins unless already joined or detached, or unless called on the thread
    // itself (then it detaches). Marks the thread finished.
    void join();
    void detach();

    bool isStarted() const;
    bool isFinished() const;
    bool isCurrentThread() const;
    uint64_t tid() const;

    std::string name() const;
    void setName(std::string name);

    // Highest priority of the thread's scheduling policy: recorded for a thread
    // not yet started, applied at once to a running one, ignored once finished.
    void setHighestPriority();

    const std::shared_ptr<State>& state() const { return _state; }

private:
    static void* run(void* arg);

    std::shared_ptr<State> _state;
};

}  // namespace turbo
