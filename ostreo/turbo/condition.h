#pragma once

// The player's mutex and condition variable over the system ones, with
// saturated relative waits. Usual mutex rules: any thread, one owner at a time.

#include <pthread.h>

#include <cstdint>

namespace turbo {

// The library's mutex over the system one (non-recursive).
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    pthread_mutex_t* native() { return &_mutex; }

    // Holds the mutex for a scope.
    class Autolock {
    public:
        explicit Autolock(Mutex& mutex) : _mutex(mutex) { _mutex.lock(); }
        ~Autolock() { _mutex.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        Mutex& _mutex;
    };

private:
    pthread_mutex_t _mutex;
};

// Condition variable over Mutex.
class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    int wait(Mutex& mutex);
    // Waits at most timeoutUs; the deadline is taken on the wall clock. Returns
    // 0 when woken and ETIMEDOUT when the deadline passed. Negative counts as
    // 0, and a time-out above kLongestWaitUs (clock.h) waits that long.
    int waitRelative(Mutex& mutex, int64_t timeoutUs);
    void signal();
    void broadcast();

private:
    pthread_cond_t _condition;
};

}  // namespace turbo
