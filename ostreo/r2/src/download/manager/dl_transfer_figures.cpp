// DLTransferFigures: the compound updates of the manager's transfer figures.

#include "ostreo/r2/src/download/manager/dl_transfer_figures.h"

namespace dl {

// The maximum takes a load and a separate store, so two writers at once could leave the smaller
// value in place.
void DLTransferFigures::addDnsTime(int64_t ms) {
    dnsSumMs.fetch_add(ms);
    if (ms > dnsMaxMs.load()) dnsMaxMs.store(ms);
    dnsCount.fetch_add(1);
    // Tests below zero because 0 ms is a real lookup time: 0 and then 15 leave 0 here and 15 as
    // the maximum.
    if (firstDnsTimeMs.load() < 0) firstDnsTimeMs.store(ms);
}

void DLTransferFigures::addConnect(int64_t connectTime, int64_t nowUs) {
    connectTimeSum.fetch_add(connectTime);
    connectedCount.fetch_add(1);
    // Times 0, 30, 0 count as three connects, two reused and one new, so the sum of 30 comes from
    // the new one alone.
    if (connectTime == 0) {
        reusedConnectCount.fetch_add(1);
    } else {
        newConnectCount.fetch_add(1);
    }
    // Zero means unset here, so a nowUs of 0 would let a later connect take the place of the
    // first.
    if (firstConnectedTimeUs.load() == 0) firstConnectedTimeUs.store(nowUs);
}

void DLTransferFigures::addFirstByteTime(int64_t time, int64_t nowUs) {
    firstByteTimeSum.fetch_add(time);
    markFirstReceive(nowUs);
}

void DLTransferFigures::markFirstRedirect(int64_t nowUs) {
    if (firstRedirectTimeUs.load() == 0) firstRedirectTimeUs.store(nowUs);
}

void DLTransferFigures::markFirstReceive(int64_t nowUs) {
    if (firstReceiveDataTimeUs.load() == 0) firstReceiveDataTimeUs.store(nowUs);
}

void DLTransferFigures::addCdnAnswer(bool hit, int64_t responseTimeMs) {
    if (hit) {
        cdnHitCount.fetch_add(1);
        cdnHitTimeSum.fetch_add(responseTimeMs);
    } else {
        cdnMissCount.fetch_add(1);
        cdnMissTimeSum.fetch_add(responseTimeMs);
    }
}

}  // namespace dl
