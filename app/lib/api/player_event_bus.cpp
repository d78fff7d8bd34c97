/*
 * Keeps a list of shared callbacks for an event key and calls them with the posted argument.
 * Callbacks are told apart by their shared object, not by what they do, so a caller must keep the
 * object from makeCallback to unregister it later. Posting walks a copy of the list, so listeners
 * may change the registrations during the call.
 */
#include "app/lib/api/player_event_bus.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace app {

namespace {

std::string keyText(const EventKey& key) {
    if (const auto* text = std::get_if<std::string>(&key)) return *text;
    return taqoPlayerEventText(std::get<TAQOPlayerEvent>(key));
}

}  // namespace

std::string taqoPlayerEventText(TAQOPlayerEvent event) {
    switch (event) {
        case TAQOPlayerEvent::hidePanel:
            return "TAQOPlayerEvent.hidePanel";
        case TAQOPlayerEvent::showPanel:
            return "TAQOPlayerEvent.showPanel";
        case TAQOPlayerEvent::showLock:
            return "TAQOPlayerEvent.showLock";
    }
    return "TAQOPlayerEvent." + std::to_string(static_cast<int>(event));
}

EventCallback makeCallback(std::function<void(const embedding::Value&)> callback) {
    return std::make_shared<std::function<void(const embedding::Value&)>>(std::move(callback));
}

bool VideoEventHandler::registerEvent(const EventKey& key, EventCallback callback) {
    if (!callback) return false;
    auto& list = _listeners[key];
    if (!list) list.emplace();
    if (std::find(list->begin(), list->end(), callback) != list->end()) {
        std::fprintf(stderr, "%s重复注册\n", keyText(key).c_str());
        return true;
    }
    list->push_back(std::move(callback));
    return true;
}

void VideoEventHandler::postEvent(const EventKey& key, const embedding::Value& argument) {
    auto it = _listeners.find(key);
    if (it == _listeners.end() || !it->second || it->second->empty()) return;
    // A copy: a listener may register others meanwhile.
    const std::vector<EventCallback> listeners = *it->second;
    // A listener unregistered during this post still runs, as the copy keeps its callback alive.
    for (auto callback = listeners.rbegin(); callback != listeners.rend(); ++callback) (**callback)(argument);
}

bool VideoEventHandler::unregisterEvent(const EventKey& key, const EventCallback& callback) {
    auto it = _listeners.find(key);
    if (it == _listeners.end() || !it->second || it->second->empty()) return false;
    if (!callback) {
        // The key stays in the map without a list; the next registerEvent for it creates a new
        // one.
        it->second.reset();
        return true;
    }
    auto found = std::find(it->second->begin(), it->second->end(), callback);
    // A callback missing from a non-empty list also answers true, so the result does not prove a
    // removal.
    if (found != it->second->end()) it->second->erase(found);
    return true;
}

size_t VideoEventHandler::listenerCount(const EventKey& key) const {
    auto it = _listeners.find(key);
    return it == _listeners.end() || !it->second ? 0 : it->second->size();
}

}  // namespace app
