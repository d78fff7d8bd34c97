#include "ostreo/r2/src/download/net/dns/connection_persist_manager.h"

#include <utility>

#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace net::qo {

ConnectionPersist::ConnectionPersist(std::string origin) : _origin(std::move(origin)) {}

ConnectionPersist::~ConnectionPersist() { cancelConnectionPersist(); }

int32_t ConnectionPersist::requestedCount() const {
    std::lock_guard lock(_mutex);
    return _count;
}

int32_t ConnectionPersist::requestConnectionPersist(int32_t n) {
    // Under the lock, so two holders' requests reach the request layer in the
    // order of their counts.
    std::lock_guard lock(_mutex);
    if (n == _count) return n;
    _count = n;
    callPreConnect(_origin, n);
    return n;
}

void ConnectionPersist::cancelConnectionPersist() {
    std::lock_guard lock(_mutex);
    _count = 0;
    callPreConnect(_origin, 0);
}

ConnectionPersistManager* ConnectionPersistManager::Instance() {
    static ConnectionPersistManager* manager = [] {
        auto* created = new ConnectionPersistManager();
        VLOGD("ConnectionPersistManager::Instance %p", static_cast<void*>(created));
        return created;
    }();
    return manager;
}

std::shared_ptr<IConnectionPersist> ConnectionPersistManager::getIdleConnectionPersistFromUrl(const std::string& url) {
    const std::string origin = dl::URLUtils::getOriginFromURL(url);
    std::lock_guard lock(_mutex);
    // Origins whose last holder left are forgotten, so the map does not grow
    // with every origin ever played.
    std::erase_if(_persists, [&origin](const auto& item) { return item.first != origin && item.second.expired(); });
    auto& slot = _persists[origin];
    if (auto alive = slot.lock()) {
        VLOGD("connection persist of origin:%s", dl::URLUtils::getRedactedURL(origin).c_str());
        return alive;
    }
    auto created = std::make_shared<ConnectionPersist>(origin);
    slot = created;
    return created;
}

}  // namespace net::qo
