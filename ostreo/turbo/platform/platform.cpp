/*
 * Wraps the system calls behind logging and thread setup: whole-line output to stderr, the kernel
 * thread id, and the name and priority of the calling thread. The two setters ignore failures, so
 * a thread still runs without its name or priority.
 */
#include "ostreo/turbo/platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace turbo {

void logImpl(const char* line) {
    if (line == nullptr) return;
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(line);
    parts[0].iov_len = std::strlen(line);
    parts[1].iov_base = const_cast<char*>("\n");
    parts[1].iov_len = 1;
    // One call per line keeps lines whole when threads log together.
    ssize_t rc;
    // Only a call interrupted by a signal before writing anything is repeated; other errors drop
    // the line.
    do {
        rc = ::writev(STDERR_FILENO, parts, 2);
    } while (rc < 0 && errno == EINTR);
}

uint64_t gettid() {
    long tid = ::syscall(SYS_gettid);
    return tid > 0 ? static_cast<uint64_t>(tid) : 0;
}

namespace platform {

uint64_t currentThreadId() { return turbo::gettid(); }

void setCurrentThreadName(const std::string& name) {
    char shortName[16];
    // Fifteen bytes plus the terminator fill the kernel's limit, and pthread_setname_np rejects
    // longer names outright: "velora_VTrack107408542138512" becomes "velora_VTrack10".
    std::size_t n = name.size() < 15 ? name.size() : 15;
    std::memcpy(shortName, name.data(), n);
    shortName[n] = '\0';
    ::pthread_setname_np(::pthread_self(), shortName);
}

void raiseCurrentThreadToMaxPriority() {
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return;
    int maxPriority = ::sched_get_priority_max(policy);
    if (maxPriority < 0) return;
    param.sched_priority = maxPriority;
    ::pthread_setschedparam(::pthread_self(), policy, &param);
}

}  // namespace platform
}  // namespace turbo
