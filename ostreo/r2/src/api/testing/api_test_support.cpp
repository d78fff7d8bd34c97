/*
 * Turns notifications into comparable records and lets a test call an observer from another queue.
 * A test sets the observer, posts calls, drains the queue and then takes what was recorded.
 * Separate mutexes guard the event list and the observer pointer.
 */
#include "ostreo/r2/src/api/testing/api_test_support.h"

#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace r2::apitest {

std::string describe(const Notification& n) {
    std::string text = std::to_string(n.what) + "/" + std::to_string(n.ext1) + " " + std::to_string(n.ext2) + " " +
                       std::to_string(n.ext3) + " '" + n.text + "'";
    // An empty map still prints " {}", while an absent one prints nothing; with the map a=b the
    // text ends in " {a=b;}".
    if (n.hasMap) {
        text += " {";
        for (const auto& [k, v] : n.map) text += k + "=" + v + ";";
        text += "}";
    }
    return text;
}

void RecordingPlayer::callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                                    const std::map<std::string, std::string>* map) {
    // Text and map are copied here because the caller's objects last only for the call.
    Notification n{what, ext1, ext2, ext3, text != nullptr ? text : "<null>", map != nullptr, {}};
    if (map != nullptr) n.map = *map;
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(n));
}

std::vector<Notification> RecordingPlayer::take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_events, {});
}

FakeCorePlayer::FakeCorePlayer()
    : _queue(std::make_unique<turbo::TaskQueue>(
          turbo::TaskQueueHelper::getInstance().createTaskQueue("fake_core", false, false))) {
    _queue->start();
}

FakeCorePlayer::~FakeCorePlayer() { _queue->detachFromLooper(TURBO_HERE); }

void FakeCorePlayer::setObserver(velora::MediaPlayerObserver* observer) {
    std::lock_guard lock(_observerLock);
    _observer = observer;
}

void FakeCorePlayer::post(std::function<void(velora::MediaPlayerObserver&)> call) {
    _queue->post(TURBO_HERE, [this, call = std::move(call)] {
        // The pointer is read when the task runs, not when it is posted. Holding the lock through
        // the call makes setObserver(nullptr) wait for a running call, and setObserver from inside
        // that call would deadlock.
        std::lock_guard lock(_observerLock);
        if (_observer != nullptr) call(*_observer);
    });
}

void FakeCorePlayer::drain() {
    _queue->postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [] {});
}

}  // namespace r2::apitest
