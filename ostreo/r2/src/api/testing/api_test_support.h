#pragma once

// Test doubles of the player boundary: a fake core player that calls its
// observer from a task queue of its own, as the core does, and a recording
// public player that keeps every notification it is handed. Tests only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/api/player_listener.h"
#include "ostreo/r2/src/player/media_player_observer.h"
#include "ostreo/turbo/task_queue.h"

namespace r2::apitest {

struct Notification {
    int what = 0;
    int ext1 = 0;
    int64_t ext2 = 0;
    int64_t ext3 = 0;
    std::string text;
    bool hasMap = false;
    std::map<std::string, std::string> map;

    bool operator==(const Notification& other) const = default;
};

std::string describe(const Notification& n);

class RecordingPlayer : public IPlayerListener {
public:
    void callbackEvent(int what, int ext1, int64_t ext2, int64_t ext3, const char* text,
                       const std::map<std::string, std::string>* map) override;
    std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() override { return nullptr; }
    void* getPlatformContext() override { return nullptr; }
    std::vector<Notification> take();

private:
    std::mutex _mutex;
    std::vector<Notification> _events;
};

// The core's side: each public call posts the observer call to the core's
// queue; the observer pointer is set and cleared under its lock.
class FakeCorePlayer {
public:
    FakeCorePlayer();
    ~FakeCorePlayer();
    void setObserver(velora::MediaPlayerObserver* observer);
    // Posts the observer call; it runs on the core's queue in post order.
    void post(std::function<void(velora::MediaPlayerObserver&)> call);
    // Waits until every call posted so far has run.
    void drain();

private:
    std::mutex _observerLock;
    velora::MediaPlayerObserver* _observer = nullptr;
    std::unique_ptr<turbo::TaskQueue> _queue;  // last: its tasks use the members above
};

}  // namespace r2::apitest
