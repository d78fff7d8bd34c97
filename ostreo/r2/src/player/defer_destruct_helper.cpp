#include "ostreo/r2/src/player/defer_destruct_helper.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/velora_env.h"

namespace r2 {

DeferDestructHelper& DeferDestructHelper::getInstance() {
    // Never destroyed: its passes may still run while the process exits.
    static auto* helper = new DeferDestructHelper(
        turbo::steadyClock(), turbo::Looper::defaultLooper(),
        [](std::function<void()> pass) { return velora::VeloraEnv::threadPool().execute(std::move(pass)); });
    return *helper;
}

DeferDestructHelper::DeferDestructHelper(std::shared_ptr<const turbo::Clock> clock,
                                         std::shared_ptr<turbo::Looper> looper, Executor executor)
    : _clock(std::move(clock)), _executor(std::move(executor)), _taskQueue(std::move(looper)) {
    if (!_taskQueue.isDetached()) _taskQueue.start();
}

DeferDestructHelper::~DeferDestructHelper() { _taskQueue.detachFromLooper(TURBO_HERE); }

void DeferDestructHelper::addObject(DeferDestructObject* object) {
    std::lock_guard lock(_mutex);
    VLOGD("addObject: object:%p, current count:%zu", static_cast<void*>(object), _objects.size());
    if (object != nullptr) {
        _objects.push_back(object);
        object->_addTimeUs = _clock->nowUs();
    }
    if (!_armed) {
        _armed = true;
        delayGCLocked();
    }
}

void DeferDestructHelper::delayGCLocked() {
    const bool posted = _taskQueue.postRepeatedInternal(TURBO_HERE, 0, kPassDelayUs, 0, [this] { runPass(); });
    VLOGD("schedule task to delete objects, posted:%d", posted ? 1 : 0);
    // A refused post would leave the helper armed for ever: the next
    // addition arms it again instead.
    if (!posted) _armed = false;
}

void DeferDestructHelper::runPass() {
    // Destructors of whole players must not run on the looper that carries
    // every player's handlers; without a worker the pass runs here.
    if (!_executor || !_executor([this] { deleteObjectIfNeeded(); })) deleteObjectIfNeeded();
}

void DeferDestructHelper::deleteObjectIfNeeded() {
    std::vector<DeferDestructObject*> ready;
    {
        std::lock_guard lock(_mutex);
        const int64_t now = _clock->nowUs();
        std::vector<DeferDestructObject*> kept;
        kept.reserve(_objects.size());
        for (DeferDestructObject* object : _objects) {
            if (object->readyForDestroy()) {
                ready.push_back(object);
                _lastProgressUs = now;
                continue;
            }
            if (_stuckDescription.empty() && now - object->_addTimeUs > kStuckAfterUs) {
                _stuckDescription = object->getDescribeInfo();
            }
            kept.push_back(object);
        }
        _objects.swap(kept);
        _deleting += ready.size();
        for (DeferDestructObject* object : ready) {
            VLOGI("deleteObject  object:%p, remain count:%zu", static_cast<void*>(object), _objects.size());
        }
        if (_lastProgressUs <= 0) _lastProgressUs = now;
        if (!_objects.empty() && now - _lastProgressUs < kGiveUpAfterUs) {
            delayGCLocked();
        } else {
            _armed = false;
            _lastProgressUs = 0;
        }
    }
    // Deleted outside the lock: a wrapper's destructor ends its play, whose
    // statistics read the description under this lock.
    for (DeferDestructObject* object : ready) delete object;
    if (!ready.empty()) {
        std::lock_guard lock(_mutex);
        _deleting -= ready.size();
        _drained.notify_all();
    }
}

bool DeferDestructHelper::waitUntilDrained(int64_t timeoutUs) {
    std::unique_lock lock(_mutex);
    return _drained.wait_for(lock, std::chrono::microseconds(timeoutUs),
                             [&] { return _objects.empty() && _deleting == 0; });
}

void DeferDestructHelper::drainAtExit() {
    // Registered at every hand-over, so it runs before the exit destroys any
    // process-wide object the player used so far (those are destroyed in the
    // reverse order of their making, interleaved with these handlers).
    if (std::atexit(&drainNow) != 0) VLOGW("cannot register the exit drain");
}

void DeferDestructHelper::drainNow() {
    // Bounded: an object stuck for good must not keep the process alive.
    if (!getInstance().waitUntilDrained(10000000)) VLOGW("released players still pending at exit");
}

std::string DeferDestructHelper::stuckDescription() const {
    std::lock_guard lock(_mutex);
    return _stuckDescription;
}

size_t DeferDestructHelper::pendingCount() const {
    std::lock_guard lock(_mutex);
    return _objects.size();
}

bool DeferDestructHelper::isArmed() const {
    std::lock_guard lock(_mutex);
    return _armed;
}

}  // namespace r2
