#pragma once

// Connects the option store to the media cache: the clean, prune, foreground,
// watch-later and play-while-downloading keys, and the cache queries of the
// global information. registerMediaCacheSettings, called once when the
// player library starts, registers the keys wired to the cache; until then
// the settings store them as plain values. Any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velora {

// Parameters of one disk-cache clean run (times in microseconds), with the
// cleaner's defaults.
struct CleanParam {
    int32_t minFreeMb = 200;
    int32_t protectNum = 2;
    int64_t fullDeleteTime = int64_t{86'400} * 1'000'000;
    int64_t defaultProtectTime = int64_t{300} * 1'000'000;
    int64_t watchLaterProtectTime = int64_t{1'296'000} * 1'000'000;
    bool cleanOutOfControl = true;
    int64_t maxReservedOccupied = int64_t{200} << 20;
    int64_t maxCacheOccupiedBytes = int64_t{3} << 30;
};

// Targets of the media cache's keys. An empty member makes its key a no-op.
struct MediaCacheKeyTargets {
    std::function<void(int64_t delayUs, std::shared_ptr<CleanParam> param, bool force)> cleanAsync;
    std::function<void(int64_t delayUs)> cleanAsyncWithDefaultParam;
    std::function<void(const std::string& videoId)> addWatchLater;
    std::function<void(const std::string& videoId)> removeWatchLater;
    // The per-player "vl_playing_dl" flag.
    std::function<void(bool allow)> setAllowingPlayingDownload;
};
// Installs (or replaces) the media cache's keys with these targets.
void registerMediaCacheKeys(MediaCacheKeyTargets targets);

}  // namespace velora

// The media cache's start-up call: installs its keys, wired to the cache,
// and its global-information hooks.
void registerMediaCacheSettings();
