/*
 * Forwards to a pthread mutex and condition variable with default attributes, and the waits return
 * the pthread result. The caller holds the mutex when it waits and checks its predicate again
 * afterwards, since such waits may wake spuriously.
 */
#include "ostreo/turbo/condition.h"

#include <sys/time.h>

#include <ctime>

#include "ostreo/turbo/clock.h"

namespace turbo {

Mutex::Mutex() { ::pthread_mutex_init(&_mutex, nullptr); }
Mutex::~Mutex() { ::pthread_mutex_destroy(&_mutex); }
void Mutex::lock() { ::pthread_mutex_lock(&_mutex); }
void Mutex::unlock() { ::pthread_mutex_unlock(&_mutex); }

Condition::Condition() { ::pthread_cond_init(&_condition, nullptr); }
Condition::~Condition() { ::pthread_cond_destroy(&_condition); }

int Condition::wait(Mutex& mutex) { return ::pthread_cond_wait(&_condition, mutex.native()); }

int Condition::waitRelative(Mutex& mutex, int64_t timeoutUs) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // Bounded first: a time-out near the int64 limit would wrap the sum and
    // hand the system an invalid deadline.
    int64_t totalUs = static_cast<int64_t>(now.tv_usec) + boundedWaitUs(timeoutUs).count();
    timespec deadline{};
    // Carries whole seconds so that tv_nsec stays below one billion: 900000 us plus a wait of
    // 300000 us adds 1 second and leaves 200000000 ns.
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(totalUs / 1000000);
    deadline.tv_nsec = static_cast<long>((totalUs % 1000000) * 1000);
    return ::pthread_cond_timedwait(&_condition, mutex.native(), &deadline);
}

void Condition::signal() { ::pthread_cond_signal(&_condition); }
void Condition::broadcast() { ::pthread_cond_broadcast(&_condition); }

}  // namespace turbo
