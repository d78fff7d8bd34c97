// DLManager: watch-later marks and main-user changes.

#include <string>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_asset_writer.h"
#include "ostreo/r2/src/download/manager/dl_manager.h"
#include "ostreo/turbo/log.h"

namespace dl {

// Returns what the chosen mover returns, or -1 when the manager has neither a writer nor cache
// utilities. Unmarking passes the plain cache directory, so the same call moves the files back.
int DLManager::markWatchLater(bool mark) {
    auto writer = servicesWriter();
    VLOGD("_writer %p", static_cast<void*>(writer.get()));
    const std::string id = _urlIndex;
    std::string dir = CacheUtils::getCacheDir();
    if (mark) dir += std::string(CacheUtils::WatchLaterSuffix) + "/";
    VLOGD("_writer %p path = %s ", static_cast<void*>(writer.get()), dir.c_str());
    // An open resource is moved by its writer; otherwise the stored files
    // and index are moved directly.
    if (writer) return writer->setFileToWatchLater(dir, id, mark);
    return _cacheUtils ? _cacheUtils->markWatchLater(dir, id, mark) : -1;
}

// An open writer answers for its own resource and `key` is ignored; only without one is `key`
// hashed to find the stored info.
std::string DLManager::getWatchLaterInfo(const std::string& key) {
    auto writer = servicesWriter();
    VLOGD("_writer %p", static_cast<void*>(writer.get()));
    if (writer) return writer->getWatchLaterInfo();
    return CacheUtils::getWatchLaterInfo(CacheUtils::hashUrl(key));
}

void DLManager::notifyMainUserChanged() {
    auto self = shared_from_this();
    // The captured `self` keeps the manager alive until the queued task has run.
    _taskQueue.post(TURBO_HERE, [self] {
        auto provider = self->servicesProvider();
        if (!provider) return;
        // The provider is asked before `_stateLock` is taken, so its code never runs under that
        // lock.
        auto suggest = provider->getSuggestSwitchSameSourceManager();
        std::lock_guard guard(self->_stateLock);
        self->_suggestSwitchSameSourceManager = std::move(suggest);
    });
}

}  // namespace dl
