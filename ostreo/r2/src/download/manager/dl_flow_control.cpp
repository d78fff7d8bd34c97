// DLFlowControl: setting the limits and choosing the one of the network.

#include "ostreo/r2/src/download/manager/dl_flow_control.h"

#include "ostreo/r2/src/utils/network_util.h"

namespace dl {

// The fields are separate atomics, so a reader running meanwhile can see new limits beside old
// ones.
void DLFlowControl::setLimits(const Limits& limits) {
    preciseFlowControl = limits.precise;
    wifiMaxTimeMs = limits.wifiMaxMs;
    wifiMinTimeMs = limits.wifiMinMs;
    isNeedMobileFlowControl = limits.needMobile;
    mobileMaxTimeMs = limits.mobileMaxMs;
    mobileMinTimeMs = limits.mobileMinMs;
}

int64_t DLFlowControl::limitFor(int32_t networkType, int64_t wifiLimit, int64_t mobileLimit) const {
    if (networkType == 1 || networkType == velora::NetworkUtil::kTypeUnknown) return wifiLimit;
    // With mobile control off, a mobileLimit of 60000 is ignored and the answer is -1.
    return isNeedMobileFlowControl.load() ? mobileLimit : -1;
}

}  // namespace dl
