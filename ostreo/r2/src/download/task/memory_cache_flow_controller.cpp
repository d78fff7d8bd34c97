#include "ostreo/r2/src/download/task/memory_cache_flow_controller.h"

#include <cstdlib>
#include <utility>

MemoryCacheFlowController::MemoryCacheFlowController(std::shared_ptr<MemoryCacheInterface> memoryCache)
    : _memoryCache(std::move(memoryCache)) {}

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
    if (_memoryCache && _memoryCache->queryMemoryForLoadData(index->second, segmentNo, pos, queuedSize + readSize)) {
        return readSize;
    }
    addWaitingReceiver(receiver, kRetryDelayMs);
    return 0;
}
