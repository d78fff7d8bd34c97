/*
 * Keeps one process-wide map from stream URL to the app's stream and turns a URL into a request by
 * looking it up there. A request takes its own shared reference at creation, so removing or
 * replacing the entry closes the stream but leaves the object alive while the request holds it.
 */
#include "ostreo/r2/src/download/net/stream/stream_manager.h"

#include <utility>

#include "ostreo/r2/src/download/net/stream/stream_request.h"
#include "ostreo/turbo/log.h"

namespace stream {

StreamManager* StreamManager::getInstance() {
    // Never destroyed: requests may look streams up during process exit.
    static StreamManager* instance = new StreamManager();
    return instance;
}

bool StreamManager::isStreamPlay(const std::string& url) { return url.starts_with("cestream://"); }

std::shared_ptr<net::qo::IRequest> StreamManager::CreateRequest(const std::string& url) {
    return StreamRequest::CreateRequest(getInstance()->getStreamByUrl(url));
}

bool StreamManager::addStream(const std::string& url, std::shared_ptr<MediaInputStream> stream) {
    if (!isStreamPlay(url) || !stream) return false;
    std::lock_guard lock(_lock);
    // Passes a copy, so stream can still be moved into an entry that already exists.
    auto [it, inserted] = _streams.try_emplace(url, stream);
    if (!inserted) {
        // close runs under _lock here and in removeStreamByUrl, so it must not call back into the
        // registry.
        it->second->close();
        it->second = std::move(stream);
    }
    return true;
}

std::shared_ptr<MediaInputStream> StreamManager::getStreamByUrl(const std::string& url) {
    if (url.empty()) {
        VLOGW("url is empty!");
        return nullptr;
    }
    std::lock_guard lock(_lock);
    auto it = _streams.find(url);
    return it == _streams.end() ? nullptr : it->second;
}

void StreamManager::removeStreamByUrl(const std::string& url) {
    if (url.empty()) {
        VLOGW("url is empty!");
        return;
    }
    std::lock_guard lock(_lock);
    auto it = _streams.find(url);
    if (it == _streams.end()) return;
    it->second->close();
    _streams.erase(it);
    VLOGW("remove success!");
}

}  // namespace stream
