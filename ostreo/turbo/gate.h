#pragma once

// A one-shot gate for tests and start-up hand-offs. Thread-safe.

#include <condition_variable>
#include <mutex>

namespace turbo {

// One-shot gate: wait() returns once open() has been called, then always.
class Gate {
public:
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _condition.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _condition.wait(lock, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    bool _open = false;
};

}  // namespace turbo
