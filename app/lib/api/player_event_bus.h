#pragma once

// The per-player event bus the facade owns and its overlays post on: named
// or built-in event keys, listeners held as shared callbacks (compared by
// identity) and called the last registered first. UI thread only.
//
//   auto cb = makeCallback([](const embedding::Value&) { hide(); });
//   bus.registerEvent(TAQOPlayerEvent::hidePanel, cb);
//   bus.postEvent(TAQOPlayerEvent::hidePanel);

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugins/embedding/value.h"

namespace app {

enum class TAQOPlayerEvent { hidePanel = 0, showPanel = 1, showLock = 2 };
std::string taqoPlayerEventText(TAQOPlayerEvent event);

using EventKey = std::variant<std::string, TAQOPlayerEvent>;
// Callbacks are compared by identity: register and unregister the same
// shared object.
using EventCallback = std::shared_ptr<std::function<void(const embedding::Value&)>>;

EventCallback makeCallback(std::function<void(const embedding::Value&)> callback);

class VideoEventHandler {
public:
    // False for a null callback; a duplicate is refused (logged) and still
    // answers true.
    bool registerEvent(const EventKey& key, EventCallback callback);
    // Calls the key's listeners, the last registered first.
    void postEvent(const EventKey& key, const embedding::Value& argument = {});
    // A null callback removes every listener of the key; false when the key
    // has none.
    bool unregisterEvent(const EventKey& key, const EventCallback& callback);
    void dispose() { _listeners.clear(); }
    size_t listenerCount(const EventKey& key) const;

private:
    std::map<EventKey, std::optional<std::vector<EventCallback>>> _listeners;
};

// The per-player bus the overlays post on.
class TAQOPlayerEventManger {
public:
    bool registerEvent(const EventKey& key, EventCallback callback) {
        return _handler.registerEvent(key, std::move(callback));
    }
    bool removeEvent(const EventKey& key, const EventCallback& callback) {
        return _handler.unregisterEvent(key, callback);
    }
    void postEvent(const EventKey& key, const embedding::Value& data = {}) { _handler.postEvent(key, data); }
    void dispose() { _handler.dispose(); }
    size_t listenerCount(const EventKey& key) const { return _handler.listenerCount(key); }

private:
    VideoEventHandler _handler;
};

}  // namespace app
