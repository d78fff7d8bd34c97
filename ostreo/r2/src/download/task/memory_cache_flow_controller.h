#pragma once

// Holds range tasks back while the cache writer's memory cannot take their
// queued bytes plus the next read: a refused task is called back 100 ms later
// and asks again. The writer's hints that room may have come (one per read
// chunk) wake the waiting tasks only once the memory can take one of them
// (the queued bytes as they are now, plus its read); until then a hint
// costs a look, not a round of refusals and new timers. Made by the
// download manager around its memory-cache face and added to its
// FlowControlManager; always owned by a shared pointer (a refusal arms a
// timer that keeps the controller alive). Thread-safe; the hints must come
// with no lock held that the memory cache's answer takes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    explicit MemoryCacheFlowController(std::shared_ptr<MemoryCacheInterface> memoryCache,
                                       std::shared_ptr<turbo::Looper> looper = turbo::Looper::defaultLooper());
    ~MemoryCacheFlowController() override;

    // readSize when the memory cache can take q_size + readSize bytes at pos;
    // otherwise 0 and the receiver is called back after kRetryDelayMs. A query
    // missing any of the four extras is refused without a call-back. tokens is
    // not used.
    int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override;

    // Wakes every waiting receiver when the memory cache can now take the
    // read of one of them (with the queued bytes as they are now); otherwise
    // they stay waiting for their timers.
    void notifyAllWaitingReceiver() override;

    // Hints that found no room for any waiting receiver and woke none.
    uint64_t heldBackHintCount() const;

private:
    // What a refused receiver asked for, to look at again on a hint. Its
    // queued size is not kept: those bytes move into the cache meanwhile.
    struct Need {
        std::weak_ptr<WaitingFlowControlReceiverInterface> receiver;
        std::string index;
        int32_t segment = -1;
        int64_t pos = 0;
        int64_t readSize = 0;
    };

    // Whether the memory cache can take one of the needs, with the queued
    // size the cache reports now (none when it cannot tell, which never
    // holds back a wake-up that a query would have granted); drops the
    // needs of receivers that are gone. _needsMutex held.
    bool anyNeedFitsLocked();

    std::shared_ptr<MemoryCacheInterface> _memoryCache;
    // Guards _needs and _heldBackHints; taken before the memory cache's own
    // locks, never inside them.
    mutable std::mutex _needsMutex;
    // One entry per receiver refused since the last wake-up (its latest
    // query), so at most one per live range task.
    std::vector<Need> _needs;
    uint64_t _heldBackHints = 0;
};
