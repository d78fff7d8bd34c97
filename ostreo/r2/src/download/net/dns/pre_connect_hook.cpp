/*
 * Holds one process-wide handler in a mutex-guarded slot and forwards each request to it. A call
 * copies the shared pointer under the lock and runs the handler after releasing it.
 */
#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace net::qo {

namespace {

std::mutex& preConnectHookMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<PreConnectFunction>& preConnectHookSlot() {
    static std::shared_ptr<PreConnectFunction>& slot =
        *new std::shared_ptr<PreConnectFunction>();  // never destroyed: threads may use it during exit
    return slot;
}

}  // namespace

void setPreConnectFunction(PreConnectFunction function) {
    auto next = function ? std::make_shared<PreConnectFunction>(std::move(function)) : nullptr;
    std::lock_guard lock(preConnectHookMutex());
    // The old handler leaves in next, which was declared before the lock and so is destroyed after
    // the mutex is released.
    preConnectHookSlot().swap(next);
}

bool callPreConnect(const std::string& url, int32_t count) {
    std::shared_ptr<PreConnectFunction> function;
    {
        std::lock_guard lock(preConnectHookMutex());
        function = preConnectHookSlot();
    }
    if (!function) return false;
    (*function)(url, count);
    return true;
}

}  // namespace net::qo
