/*
 * Turns option texts into disk-cache clean runs and watch-later or play-while-downloading calls.
 * Start-up wires a set of targets to the real cache classes, then builds one handler per key
 * around them; a handler parses its text, fills a CleanParam through cleanPreset where needed, and
 * calls its target. Because targets are plain functions, the handlers can be used without the real
 * cache. The last foreground state is shared by the whole process and outlives a new registration
 * of the keys.
 */
#include "ostreo/r2/src/download/cache/media_cache_settings.h"

#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/cache/media_watch_later.h"
#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/global_key_registry.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

constexpr int64_t kCacheUsPerSecond = 1'000'000;
constexpr int64_t kCacheMiB = 1'048'576;

// Application numbers can be huge; saturate instead of overflowing.
int64_t saturatingMul(int64_t value, int64_t factor) {
    int64_t out = 0;
    if (__builtin_mul_overflow(value, factor, &out)) {
        // Looks at the sign of value alone, so factor must be positive, as both constants passed
        // here are. For example, 10^13 seconds times 10^6 exceeds the 64-bit range and becomes the
        // maximum.
        return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

// Last value given to "rw.global.foreground_change"; -1 before any.
std::atomic<int32_t> gForegroundState{-1};

// Takes seconds and stores microseconds. Every caller chooses the first six arguments explicitly;
// the reserved size and cleanOutOfControl are the same for all presets.
std::shared_ptr<CleanParam> cleanPreset(int32_t minFreeMb, int32_t protectNum, int64_t fullDeleteSeconds,
                                        int64_t defaultProtectSeconds, int64_t watchLaterProtectSeconds,
                                        int64_t maxCacheOccupiedBytes) {
    auto p = std::make_shared<CleanParam>();
    p->minFreeMb = minFreeMb;
    p->protectNum = protectNum;
    // The one time that can come from the application, hence the saturation. The other two are
    // small constants here: 1,296,000 seconds gives 1.296 * 10^12, far inside the range.
    p->fullDeleteTime = saturatingMul(fullDeleteSeconds, kCacheUsPerSecond);
    p->defaultProtectTime = defaultProtectSeconds * kCacheUsPerSecond;
    p->watchLaterProtectTime = watchLaterProtectSeconds * kCacheUsPerSecond;
    p->cleanOutOfControl = true;
    p->maxReservedOccupied = 200 * kCacheMiB;
    p->maxCacheOccupiedBytes = maxCacheOccupiedBytes;
    return p;
}

// 3,221,225,472 bytes, equal to the default in CleanParam; change both together.
constexpr int64_t kDefaultMaxCacheBytes = 3 * 1024 * kCacheMiB;
constexpr int64_t kOneDay = 86'400;
constexpr int64_t kFifteenDays = 1'296'000;

std::vector<std::pair<std::string, GlobalKeyHandler>> mediaCacheKeys(MediaCacheKeyTargets t) {
    // Copied out so the lambdas own it: t ends with this function, while the handlers live on in
    // the registry.
    auto clean = t.cleanAsync;
    // Runs without delay and with force set. With no target the parameters are dropped, yet the
    // key still returns its usual result.
    auto queueClean = [clean](std::shared_ptr<CleanParam> param) {
        if (clean) clean(0, std::move(param), true);
    };
    auto prune = [queueClean](const std::string& v) -> std::optional<int> {
        // Only the exact text "true" starts a clean; anything else returns no result.
        if (v != "true") return std::nullopt;
        // Protected count and all times are zero, unlike the presets below, which keep 2 and 300
        // seconds.
        queueClean(cleanPreset(200, 0, 0, 0, 0, kDefaultMaxCacheBytes));
        return 0;
    };
    auto pruneExpired = [queueClean](const std::string& v) -> std::optional<int> {
        // Text without a leading number is refused with -1 before anything is queued. "600" gives
        // a fullDeleteTime of 600,000,000 microseconds.
        auto seconds = option_number::leadingInt(v);
        if (!seconds) {
            VLOGD("expire_time not valid");
            return -1;
        }
        queueClean(cleanPreset(200, 2, *seconds, 300, kFifteenDays, kDefaultMaxCacheBytes));
        return 0;
    };
    auto pruneToFree = [queueClean](const std::string& v) -> std::optional<int> {
        // Used just to tell a missing number from a real zero; the value itself is parsed again as
        // 32 bits below, because minFreeMb is an int32_t.
        auto mb = option_number::leadingInt(v);
        if (!mb) {
            VLOGD("free_mb not valid");
            return -1;
        }
        queueClean(
            cleanPreset(option_number::leadingInt32OrZero(v), 2, kOneDay, 300, kFifteenDays, kDefaultMaxCacheBytes));
        return 0;
    };
    auto pruneToMaxSize = [queueClean](const std::string& v) -> std::optional<int> {
        // "500" becomes 524,288,000 bytes and empty text means the 3 GiB default. Other text
        // without a number counts as 0, so it sets a limit of zero bytes and is not refused as in
        // the two handlers above.
        int64_t maxBytes =
            v.empty() ? kDefaultMaxCacheBytes : saturatingMul(option_number::leadingIntOrZero(v), kCacheMiB);
        queueClean(cleanPreset(200, 2, kOneDay, 300, kFifteenDays, maxBytes));
        return 0;
    };
    auto foregroundChange = [cleanDefault = t.cleanAsyncWithDefaultParam](const std::string& v) -> std::optional<int> {
        VLOGD("foregroundChange:%s", v.c_str());
        int32_t n = option_number::leadingInt32OrZero(v);
        // The exchange stores and compares in one step, so if two threads report the same new
        // state, just one goes on to clean. Since the state starts at -1, a first "0" counts as a
        // change.
        if (gForegroundState.exchange(n) == n) return 0;
        if (n == 0 && cleanDefault) cleanDefault(int64_t{0});
        return 0;
    };
    auto playingDownload = [allow = t.setAllowingPlayingDownload](const std::string& v) -> std::optional<int> {
        // Exactly "1" allows it; "true" or empty text turns it off.
        if (allow) allow(v == "1");
        return std::nullopt;
    };

    std::vector<std::pair<std::string, GlobalKeyHandler>> keys;
    keys.emplace_back("rw.global.prune_cache", GlobalKeyHandler{prune, nullptr});
    keys.emplace_back("rw.global.prune_cache_expired", GlobalKeyHandler{pruneExpired, nullptr});
    keys.emplace_back("rw.global.prune_cache_to_free", GlobalKeyHandler{pruneToFree, nullptr});
    keys.emplace_back("rw.global.prune_to_max_cache_size", GlobalKeyHandler{pruneToMaxSize, nullptr});
    keys.emplace_back("rw.global.foreground_change", GlobalKeyHandler{foregroundChange, nullptr});
    keys.emplace_back("rw.global.add_watch_later", textKey(t.addWatchLater));
    keys.emplace_back("rw.global.remove_watch_later", textKey(t.removeWatchLater));
    keys.emplace_back("vl_playing_dl", GlobalKeyHandler{playingDownload, nullptr});
    return keys;
}

}  // namespace

void registerMediaCacheKeys(MediaCacheKeyTargets targets) { registerGlobalKeys(mediaCacheKeys(std::move(targets))); }

}  // namespace velora

void registerMediaCacheSettings() {
    velora::MediaCacheKeyTargets keys;
    // The cleaner instance is fetched when a key is set, not during registration.
    keys.cleanAsync = [](int64_t delayUs, std::shared_ptr<velora::CleanParam> param, bool force) {
        DLDiskCacheCleaner::getInstance().cleanAsync(delayUs, std::move(param), force);
    };
    keys.cleanAsyncWithDefaultParam = [](int64_t delayUs) {
        DLDiskCacheCleaner::getInstance().cleanAsyncWithDefaultParam(delayUs);
    };
    // The result is not reported back through the option.
    keys.addWatchLater = [](const std::string& url) { MediaWatchLater::getInstance()->add(" ", url); };
    keys.removeWatchLater = [](const std::string& url) { MediaWatchLater::getInstance()->remove(" ", url); };
    keys.setAllowingPlayingDownload = [](bool allow) { CacheUtils::setAllowingPlayingDownload(allow); };
    velora::registerMediaCacheKeys(std::move(keys));

    velora::GlobalInfoCacheHooks hooks;
    hooks.hashUrl = [](const std::string& url) { return CacheUtils::hashUrl(url); };
    hooks.getCacheFileSize = [](const std::string& url) { return CacheUtils::getCacheFileSize(url); };
    hooks.getCacheFileSizeWithIdx = [](const std::string& key) { return CacheUtils::getCacheFileSizeWithIdx(key); };
    hooks.loadDefaultPlayCacheDLIndex = [](const std::string& key, velora::CacheIndexInfo& out) {
        DLIndexStorage index;
        const int result = CacheUtils::loadDefaultPlayCacheDLIndex(key, index);
        // On failure out keeps what the caller had in it, and the code is passed on unchanged.
        if (result != 0) return result;
        out.contentLength = index.file_size();
        out.format = index.format();
        out.filename = index.filename();
        out.downloadpath = index.downloadpath();
        // Bytes already downloaded, as opposed to contentLength, which is the full file size.
        out.downloaded = index.download_file_size();
        return 0;
    };
    hooks.getWatchLaterOption = [](const std::string& url) { return MediaWatchLater::getInstance()->getOption(url); };
    velora::setGlobalInfoCacheHooks(std::move(hooks));
}
