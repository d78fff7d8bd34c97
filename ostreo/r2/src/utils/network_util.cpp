#include "ostreo/r2/src/utils/network_util.h"

#include <atomic>
#include <list>
#include <vector>

#include "ostreo/turbo/condition.h"

namespace velora {

namespace {

// The two numbers are read without the lock by any thread.
constinit std::atomic<int32_t> sNetworkType{NetworkUtil::kTypeUnknown};
constinit std::atomic<int32_t> sNetworkSubType{NetworkUtil::kTypeUnknown};

// Built on first use, so listeners registered during static start-up of
// another unit find them ready, and never destroyed: a player stopping on
// its own thread while the host's process exits still unregisters here.
turbo::Mutex& networkListenerLock() {
    static auto* lock = new turbo::Mutex;
    return *lock;
}

std::list<std::weak_ptr<OnNetworkChangeListener>>& networkListeners() {
    static auto* listeners = new std::list<std::weak_ptr<OnNetworkChangeListener>>;
    return *listeners;
}

}  // namespace

int32_t NetworkUtil::getNetworkType() { return sNetworkType.load(std::memory_order_relaxed); }

int32_t NetworkUtil::getNetworkSubType() { return sNetworkSubType.load(std::memory_order_relaxed); }

void NetworkUtil::setNetworkType(int32_t type) {
    const int32_t old = sNetworkType.exchange(type, std::memory_order_relaxed);
    notifyNetworkChanged(old, type);
}

void NetworkUtil::setNetworkSubType(int32_t subtype) { sNetworkSubType.store(subtype, std::memory_order_relaxed); }

void NetworkUtil::notifyNetworkChanged(int32_t oldType, int32_t newType) {
    // Held until the lock is released: a listener whose last owner let go
    // during the call is destroyed outside the lock.
    std::vector<std::shared_ptr<OnNetworkChangeListener>> called;
    turbo::Mutex::Autolock lock(networkListenerLock());
    auto& listeners = networkListeners();
    for (auto it = listeners.begin(); it != listeners.end();) {
        std::shared_ptr<OnNetworkChangeListener> listener = it->lock();
        if (!listener) {
            it = listeners.erase(it);
            continue;
        }
        listener->onNetworkChanged(oldType, newType);
        called.push_back(std::move(listener));
        ++it;
    }
}

bool NetworkUtil::isConnected(int32_t type) { return static_cast<uint32_t>(type) < 2; }

bool NetworkUtil::isNotConnected(int32_t type) { return type == kTypeNotConnected; }

bool NetworkUtil::isNoNetworkError(int32_t errorCode) {
    return errorCode == kNoNetworkErrorCode || getNetworkType() == kTypeNotConnected;
}

void NetworkUtil::registerNetworkChangeListener(const std::weak_ptr<OnNetworkChangeListener>& listener) {
    turbo::Mutex::Autolock lock(networkListenerLock());
    networkListeners().push_back(listener);
}

void NetworkUtil::unregisterNetworkChangeListener(const std::weak_ptr<OnNetworkChangeListener>& listener) {
    turbo::Mutex::Autolock lock(networkListenerLock());
    // Entries are compared by owner, without taking a reference to them.
    const bool gone = listener.expired();
    auto& listeners = networkListeners();
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
        const bool match = gone ? it->expired() : !it->owner_before(listener) && !listener.owner_before(*it);
        if (match) {
            listeners.erase(it);
            return;
        }
    }
}

}  // namespace velora
