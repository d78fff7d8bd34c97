#pragma once

// Process-wide network state reported by the host application: a network type
// and subtype, and the listeners told when the type is set. Everything is
// static and callable from any thread; listeners are called on the setting
// thread with the listener lock held.

#include <cstdint>
#include <memory>

namespace velora {

// Told of every network type the application reports. Implementations are
// called on the thread that set the type, with the registry's lock held: they
// must not register or unregister listeners from inside the call, and should
// only wake or post.
class OnNetworkChangeListener {
public:
    virtual ~OnNetworkChangeListener() = default;
    virtual void onNetworkChanged(int32_t oldType, int32_t newType) = 0;
};

// Network types: -2 nothing reported yet, -1 not connected, 0 connected with
// the mobile-network limits, 1 connected without them. Other values are kept
// as given and count as neither connected nor not connected.
class NetworkUtil {
public:
    static constexpr int32_t kTypeUnknown = -2;
    static constexpr int32_t kTypeNotConnected = -1;
    // An error code that always means "no network".
    static constexpr int32_t kNoNetworkErrorCode = 10106;

    static int32_t getNetworkType();
    static int32_t getNetworkSubType();
    // Stores the type and tells the listeners (old, new), also when the
    // value did not change.
    static void setNetworkType(int32_t type);
    // Stores the subtype; nobody is told.
    static void setNetworkSubType(int32_t subtype);
    static void notifyNetworkChanged(int32_t oldType, int32_t newType);

    static bool isConnected(int32_t type);
    static bool isNotConnected(int32_t type);
    // True for the no-network code, and for every code while not connected.
    static bool isNoNetworkError(int32_t errorCode);

    // A listener may be registered more than once and is then called once
    // per entry. A listener that is destroyed drops out at the next
    // notification.
    static void registerNetworkChangeListener(const std::weak_ptr<OnNetworkChangeListener>& listener);
    // Removes one entry of the listener, or, when it is gone already, one
    // entry whose listener is gone.
    static void unregisterNetworkChangeListener(const std::weak_ptr<OnNetworkChangeListener>& listener);
};

}  // namespace velora
