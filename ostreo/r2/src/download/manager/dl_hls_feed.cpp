// DLHlsFeed: the key index map and the fetchers under their lock.

#include "ostreo/r2/src/download/manager/dl_hls_feed.h"

#include <utility>

namespace dl {

int32_t DLHlsFeed::keyIndexFor(const std::string& keyUrl, int32_t fallback) const {
    std::lock_guard guard(keyLock);
    auto it = keyIndexByUrl.find(keyUrl);
    return it == keyIndexByUrl.end() ? fallback : it->second;
}

void DLHlsFeed::rememberKey(const std::string& keyUrl, int32_t keyIndex) {
    std::lock_guard guard(keyLock);
    // emplace leaves an existing entry alone: after index 4 and then 7 for one URL, keyIndexFor
    // still answers 4.
    keyIndexByUrl.emplace(keyUrl, keyIndex);
}

void DLHlsFeed::setFetchers(std::function<void(int32_t)> key, std::function<void(int32_t, int32_t)> initSection) {
    std::lock_guard guard(keyLock);
    _fetchKey = std::move(key);
    _fetchInitSection = std::move(initSection);
}

// Hands out a copy so the caller can run it after the lock is gone; a fetcher calling rememberKey
// under keyLock would deadlock.
std::function<void(int32_t)> DLHlsFeed::keyFetcher() const {
    std::lock_guard guard(keyLock);
    return _fetchKey;
}

std::function<void(int32_t, int32_t)> DLHlsFeed::initSectionFetcher() const {
    std::lock_guard guard(keyLock);
    return _fetchInitSection;
}

}  // namespace dl
