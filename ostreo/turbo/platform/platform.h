#pragma once

// The Linux layer under the player runtime: system log sink, thread ids,
// names and priorities. Callable from any thread; never throws.

#include <cstdint>
#include <string>

// Linux layer under the runtime: the system log sink, thread ids, names and
// priorities. Everything here is callable from any thread and never throws.
namespace turbo {

// Writes one finished log line to the system log (stderr here: one write per
// line so lines of different threads never interleave). The line is written
// as is and never used as a format.
void logImpl(const char* line);

// The calling thread's system-wide id; 0 when the query fails.
uint64_t gettid();

namespace platform {

// Id the runtime records for each thread it starts (the kernel thread id).
uint64_t currentThreadId();

// Names the calling thread. The kernel keeps 15 characters; callers keep the
// full name themselves.
void setCurrentThreadName(const std::string& name);

// Raises the calling thread to the highest priority of its current
// scheduling policy. Under the default time-sharing policy that range is a
// single value, so this changes nothing there; it never switches policy.
void raiseCurrentThreadToMaxPriority();

}  // namespace platform
}  // namespace turbo
