#pragma once

// Helpers shared by the runtime's tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/gate.h"
#include "ostreo/turbo/log.h"

namespace turbo::testkit {

// Hand-driven monotonic clock. Loops on it sleep in real slices of a
// millisecond (advancing wakes them at once), and tell the clock when they go
// to sleep, so a test can wait until they have seen what it did instead of
// sleeping before a "nothing happened" check.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t startUs = 1000000) : _now(startUs) {}
    int64_t nowUs() const override { return _now.load(); }
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   int64_t dueUs) const override;
    void advanceUs(int64_t us);

    // Blocks until at least n loops on this clock have, after this call
    // began, looked at their tasks, found none due at the current time and
    // gone to sleep (an idle loop counts). Everything the caller did before
    // the call has then been seen by them. False when the real-time guard
    // runs out.
    bool waitForPending(size_t n, std::chrono::milliseconds guard = std::chrono::milliseconds(10000)) const;
    // The earliest due time of the loops asleep on this clock; kNeverUs
    // when none sleeps.
    int64_t earliestDueUs() const;

private:
    struct Sleeper {
        std::condition_variable* condition;
        int64_t dueUs;
        uint64_t since;  // registration number
    };

    std::atomic<int64_t> _now;
    mutable std::mutex _mutex;
    mutable std::condition_variable _asleep;
    mutable std::list<Sleeper> _sleepers;
    mutable uint64_t _registrations = 0;
};

using Gate = ::turbo::Gate;

// Polls the condition; false once the hang guard `limit` (real time) has
// passed, which a loaded machine must not reach.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Captures the log output while alive.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        setLogSink(&LogCapture::sink);
    }
    ~LogCapture() { setLogSink(nullptr); }

    std::vector<std::string> matching(const std::string& part) const {
        std::lock_guard lock(mutex());
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    size_t count(const std::string& part) const { return matching(part).size(); }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(const char* line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }
};

// Name of a thread of this process as the kernel keeps it.
std::string kernelThreadName(uint64_t tid);

// The thread of this process is blocked in an interruptible wait (a futex,
// a condition variable), as the kernel reports it; false once it has ended.
bool kernelThreadAsleep(uint64_t tid);

}  // namespace turbo::testkit
