#pragma once

// The playlist side of a download manager: the HLS session that parses the
// main resource and feeds its segments, what the demuxer last opened, the
// media key of an encrypted single stream, and which segment index each
// key URL is cached under with the session's one-shot fetchers of keys and
// init sections.
//
//   feed.rememberKey(keyUrl, 4);
//   const int32_t index = feed.keyIndexFor(keyUrl, segment);

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/hls/dl_hls_session.h"

namespace dl {

class DLManagerHlsHost;

class DLHlsFeed {
public:
    // The index a key URL is cached under; fallback when it is not known.
    int32_t keyIndexFor(const std::string& keyUrl, int32_t fallback) const;
    // The first index named for a URL stays.
    void rememberKey(const std::string& keyUrl, int32_t keyIndex);
    // Fetchers of a key (by key index) and of an init section (segment,
    // init-section number); empty until the session sets them.
    void setFetchers(std::function<void(int32_t)> key, std::function<void(int32_t, int32_t)> initSection);
    std::function<void(int32_t)> keyFetcher() const;
    std::function<void(int32_t, int32_t)> initSectionFetcher() const;

    // The session: made on first use with default settings, replaced at
    // start (its settings are per start); both under sessionLock, a leaf lock.
    std::mutex sessionLock;
    std::shared_ptr<DLManagerHlsHost> host;
    velora::DLHlsSessionPtr session;
    // What the demuxer opened last (the session's open types), -1 for none.
    std::atomic<int32_t> lastOpenedItemKind{-1};
    // The media key of the main resource; under the manager's state lock.
    std::vector<uint8_t> encryptKey;
    // Guards the key map and the fetchers: the preview path reads them
    // besides the scheduler.
    mutable std::mutex keyLock;
    std::map<std::string, int32_t> keyIndexByUrl;

private:
    std::function<void(int32_t)> _fetchKey;
    std::function<void(int32_t, int32_t)> _fetchInitSection;
};

}  // namespace dl
