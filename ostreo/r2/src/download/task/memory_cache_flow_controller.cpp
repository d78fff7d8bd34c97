/*
 * Decides whether a read fits into the memory cache, granting the full read size or 0. A refusal
 * by the memory records what the receiver asked for and schedules a wake-up after kRetryDelayMs;
 * read hints later test those records against the memory and wake the waiting receivers once one
 * fits. _needsMutex guards the records and the count of held-back hints.
 */
#include "ostreo/r2/src/download/task/memory_cache_flow_controller.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

MemoryCacheFlowController::MemoryCacheFlowController(std::shared_ptr<MemoryCacheInterface> memoryCache,
                                                     std::shared_ptr<turbo::Looper> looper)
    : AbsFlowController(std::move(looper)), _memoryCache(std::move(memoryCache)) {}

MemoryCacheFlowController::~MemoryCacheFlowController() { _memoryCache.reset(); }

int64_t MemoryCacheFlowController::queryTokens(int64_t, int64_t readSize,
                                               const std::map<std::string, std::string>& extras,
                                               std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) {
    const auto index = extras.find(kFlowControlExtraIndex);
    const auto position = extras.find(kFlowControlExtraPosition);
    const auto queued = extras.find(kFlowControlExtraQueuedSize);
    const auto segment = extras.find(kFlowControlExtraSegment);
    if (index == extras.end() || position == extras.end() || queued == extras.end() || segment == extras.end()) {
        return 0;
    }
    const int64_t pos = std::atoll(position->second.c_str());
    // The queued size is a 32-bit figure on the task's side.
    const auto queuedSize = static_cast<int32_t>(std::atol(queued->second.c_str()));
    const auto segmentNo = static_cast<int32_t>(std::atoi(segment->second.c_str()));
    const int64_t size = queuedSize + readSize;
    const bool room = _memoryCache && _memoryCache->queryMemoryForLoadData(index->second, segmentNo, pos, size);
    if (receiver) {
        std::lock_guard lock(_needsMutex);
        // There is one record per receiver: a repeated refusal overwrites the old one and a grant
        // removes it, so hints do not test a read that was already granted.
        auto it = std::find_if(_needs.begin(), _needs.end(),
                               [&](const Need& need) { return need.receiver.lock() == receiver; });
        if (room && it != _needs.end()) _needs.erase(it);
        if (!room) {
            Need need{receiver, index->second, segmentNo, pos, readSize};
            if (it == _needs.end()) {
                _needs.push_back(std::move(need));
            } else {
                *it = std::move(need);
            }
        }
    }
    if (room) return readSize;
    addWaitingReceiver(receiver, kRetryDelayMs);
    return 0;
}

bool MemoryCacheFlowController::anyNeedFitsLocked() {
    std::erase_if(_needs, [](const Need& need) { return need.receiver.expired(); });
    if (!_memoryCache) return false;
    // A negative figure counts as nothing queued. The current figure replaces the one sent with
    // the refused query, which may be out of date by now.
    const int64_t queued = std::max<int64_t>(0, _memoryCache->queuedDataSizeForLoad());
    return std::any_of(_needs.begin(), _needs.end(), [&](const Need& need) {
        return _memoryCache->queryMemoryForLoadData(need.index, need.segment, need.pos, queued + need.readSize);
    });
}

void MemoryCacheFlowController::notifyAllWaitingReceiver() {
    {
        std::lock_guard lock(_needsMutex);
        // With no need known (none refused, or every refused receiver gone)
        // the hint wakes whoever waits, as it always did.
        const bool known = !_needs.empty();
        // The list is checked again because anyNeedFitsLocked prunes expired receivers: if that
        // empties it, the hint goes through even though nothing fitted.
        if (known && !anyNeedFitsLocked() && !_needs.empty()) {
            _heldBackHints += 1;
            return;
        }
        // The waiting receivers are about to be woken; one that asks again and is refused records
        // a new need in queryTokens.
        _needs.clear();
    }
    // Called outside the lock, since a woken receiver may call queryTokens at once, which takes
    // _needsMutex.
    AbsFlowController::notifyAllWaitingReceiver();
}

uint64_t MemoryCacheFlowController::heldBackHintCount() const {
    std::lock_guard lock(_needsMutex);
    return _heldBackHints;
}
