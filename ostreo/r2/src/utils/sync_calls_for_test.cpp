/*
 * Defines fsync itself, counting each call before handing it to the next definition.
 */
#include "ostreo/r2/src/utils/sync_calls_for_test.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> gSyncCalls{0};

}  // namespace

namespace r2::testkit {

int syncCalls() { return gSyncCalls.load(); }

}  // namespace r2::testkit

extern "C" int fsync(int fd) {
    gSyncCalls.fetch_add(1);
    using Sync = int (*)(int);
    // RTLD_NEXT searches past this definition; finding this one again would recurse without end.
    static const Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
