#pragma once

// Flow control of range tasks: a task asks its controller for tokens before
// each read; a refused task registers as a waiting receiver and is called
// back by a notify timer (or by notifyAllWaitingReceiver). Controllers are
// thread-safe and must be owned by a shared pointer once they arm timers;
// call-backs run with no controller lock held.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

// Told that it may ask for tokens again. Implementations must be thread-safe:
// the call comes from a controller's timer loop or from the waking thread.
class WaitingFlowControlReceiverInterface {
public:
    virtual ~WaitingFlowControlReceiverInterface() = default;
    virtual void onNotify() = 0;
};

// Grants tokens (bytes) to readers. Implementations must be thread-safe.
class FlowControlInterface {
public:
    // A result below 1 is a refusal; the receiver may then be registered for a
    // call-back.
    virtual int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                                std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) = 0;
    virtual void notifyAllWaitingReceiver() = 0;
    virtual ~FlowControlInterface() = default;
};

// Base of the controllers: keeps the refused receivers in arrival order and
// their notify timers, which run on the given loop (by default the default
// loop "velora_Main"; tests pass one on a fake clock).
class AbsFlowController : public FlowControlInterface, public std::enable_shared_from_this<AbsFlowController> {
public:
    explicit AbsFlowController(std::shared_ptr<turbo::Looper> looper = turbo::Looper::defaultLooper());
    ~AbsFlowController() override;
    AbsFlowController(const AbsFlowController&) = delete;
    AbsFlowController& operator=(const AbsFlowController&) = delete;

    // Wakes every waiting receiver at once, on the caller's thread.
    void notifyAllWaitingReceiver() override;

    // A null receiver is ignored. With delayMs >= 0 the receiver is called
    // back once after that delay (the controller must be held by a shared
    // pointer for that).
    void addWaitingReceiver(const std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver, int64_t delayMs);

    size_t waitingReceiverCount() const;
    int32_t armedTimerCount() const;

protected:
    // Lock held.
    void setNotifyTimerLocked(int64_t delayMs, const std::weak_ptr<WaitingFlowControlReceiverInterface>& receiver);
    void onTimerNotify(const std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver);

private:
    // Lock held.
    void cancelTimersLocked();

    mutable std::mutex _mutex;
    std::list<std::weak_ptr<WaitingFlowControlReceiverInterface>> _waitingReceivers;
    int32_t _armedTimers = 0;
    // Last member: detached in the destructor before the rest goes.
    turbo::TaskQueue _taskQueue;
};
