// DLTaskMessageState: the transfer kind of a head, the first-data helper and
// the urgency spans computed once.

#include "ostreo/r2/src/download/manager/dl_task_message_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace dl {

DLTransferKind DLTaskMessageState::transferKindOf(const net::qo::HttpParams& params) {
    switch (params.GetChunkType()) {
        case net::qo::kChunkTypeChunked:
            return DLTransferKind::kChunked;
        case net::qo::kChunkTypeIdentity:
            return DLTransferKind::kUntilClose;
        case net::qo::kChunkTypeKnownLength:
            // A known length without a positive length from the content range stays unknown, so it
            // is not taken for a ranged transfer.
            return params.GetLengthFromContentRange() > 0 ? DLTransferKind::kRangedLength : DLTransferKind::kUnknown;
        default:
            return DLTransferKind::kUnknown;
    }
}

void DLTaskMessageState::noteTransferKind(const net::qo::HttpParams& params) {
    // An unknown head leaves the earlier kind in place: chunked stays chunked.
    if (const DLTransferKind kind = transferKindOf(params); kind != DLTransferKind::kUnknown) transferKind.store(kind);
}

int32_t DLTaskMessageState::cacheUrgentTsCount(int32_t urgentMs, int32_t averageSegmentMs) {
    int32_t count = 0;
    if (averageSegmentMs >= 1) {
        // Rounds up in floating point: 5000 ms over 2000 ms segments gives 3, where integer
        // division would give 2.
        count = static_cast<int32_t>(std::ceil(static_cast<double>(urgentMs) / static_cast<double>(averageSegmentMs)));
    }
    // Without a usable average, or with no urgent time, the count falls back to 2; a computed 1 is
    // kept.
    if (count < 1) count = 2;
    urgentTsCount.store(count);
    return count;
}

int64_t DLTaskMessageState::cacheUrgentDataSpan(int32_t urgentMs, int64_t bitRate) {
    // The bit rate is what the media file states: the product is held at
    // the int64 limits rather than wrapped.
    const __int128 bytes = static_cast<__int128>(urgentMs) * (bitRate / 8) / 1000;
    const auto span = static_cast<int64_t>(
        std::clamp<__int128>(bytes, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
    urgentDataSpan.store(span);
    return span;
}

void DLManagerFirstRecvHelper::setUrlAtHeaderReceived(const std::string& url) {
    const std::string origin = URLUtils::getOriginFromURL(url);
    std::lock_guard guard(_lock);
    // A further head from the same origin does not rearm the helper; a changed origin does.
    if (origin == _origin) return;
    _origin = origin;
    _state = 1;
    VLOGD("%s state:%d HeaderReceived", URLUtils::getRedactedURL(_origin).c_str(), _state);
}

void DLManagerFirstRecvHelper::runIfFirstDataReceived(const std::function<void()>& fn) {
    {
        std::lock_guard guard(_lock);
        if (_state != 1) return;
        // Moved on under the lock, so only one caller gets through per arming. fn runs unlocked
        // and may call this helper again.
        _state = 2;
        VLOGD("%s state:%d FirstDataReceived", URLUtils::getRedactedURL(_origin).c_str(), _state);
    }
    fn();
}

void DLManagerFirstRecvHelper::runIfAfterFirstDataReceived(const std::function<void()>& fn) {
    {
        std::lock_guard guard(_lock);
        // The state is left alone, so fn runs on each call until a new origin sets it back to 1.
        if (_state != 2) return;
    }
    fn();
}

}  // namespace dl
