#include "ostreo/r2/src/player/defer_destruct_helper.h"

#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/velora_env.h"

namespace r2 {

DeferDestructHelper& DeferDestructHelper::getInstance() {
    static DeferDestructHelper helper(
        turbo::steadyClock(), turbo::Looper::defaultLooper(),
        [](std::function<void()> pass) { return velora::VeloraEnv::threadPool().execute(std::move(pass)); });
    return helper;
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
