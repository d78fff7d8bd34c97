#pragma once

// Holds range tasks back while the cache writer's memory cannot take their
// queued bytes plus the next read: a refused task is called back 100 ms later
// and asks again. Made by the download manager around its memory-cache face
// and added to its FlowControlManager; always owned by a shared pointer (a
// refusal arms a timer that keeps the controller alive). Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ostreo/r2/src/download/task/abs_flow_controller.h"
#include "ostreo/r2/src/download/cache/memory_cache_interface.h"

// Extras a range task sends with every query (keep these spellings: the task
// fills them under the same names).
inline constexpr const char* kFlowControlExtraIndex = "idx";
inline constexpr const char* kFlowControlExtraPosition = "pos";
inline constexpr const char* kFlowControlExtraQueuedSize = "q_size";
inline constexpr const char* kFlowControlExtraSegment = "ts_no";

class MemoryCacheFlowController final : public AbsFlowController {
public:
    static constexpr int64_t kRetryDelayMs = 100;

    explicit MemoryCacheFlowController(std::shared_ptr<MemoryCacheInterface> memoryCache);
    ~MemoryCacheFlowController() override;

    // readSize when the memory cache can take q_size + readSize bytes at pos;
    // otherwise 0 and the receiver is called back after kRetryDelayMs. A query
    // missing any of the four extras is refused without a call-back. tokens is
    // not used.
    int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override;

private:
    std::shared_ptr<MemoryCacheInterface> _memoryCache;
};
