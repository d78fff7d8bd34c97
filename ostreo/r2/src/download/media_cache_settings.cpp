/*
 * Fills two tables of callbacks, one for setting keys and one for global-information queries, and
 * hands them to the settings code. The callbacks reach the cache classes, so the settings side
 * needs no direct call to them. None captures anything, and singletons are looked up when a
 * callback runs, not at registration.
 */
#include "ostreo/r2/src/download/media_cache_settings.h"

#include "dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache_utils.h"
#include "ostreo/r2/src/download/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/media_watch_later.h"
#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/global_key_registry.h"

void registerMediaCacheSettings() {
    velora::MediaCacheKeyTargets keys;
    keys.cleanAsync = [](int64_t delayUs, std::shared_ptr<CleanParam> param, bool force) {
        // The parameter arrives by value and is moved on, so this callback keeps no reference to
        // it.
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
    // Loads the index into a protobuf message and copies five fields into a plain struct, so
    // callers of the hook need not know the message type.
    hooks.loadDefaultPlayCacheDLIndex = [](const std::string& key, velora::CacheIndexInfo& out) {
        DLIndexStorage index;
        const int result = CacheUtils::loadDefaultPlayCacheDLIndex(key, index);
        // A failure code is passed back unchanged and out stays untouched, so its fields mean
        // something only when the result is 0.
        if (result != 0) return result;
        out.contentLength = index.file_size();
        out.format = index.format();
        out.filename = index.filename();
        out.downloadpath = index.downloadpath();
        // The bytes fetched so far, as opposed to contentLength above, which is the whole file's
        // size.
        out.downloaded = index.download_file_size();
        return 0;
    };
    hooks.getWatchLaterOption = [](const std::string& url) { return MediaWatchLater::getInstance()->getOption(url); };
    velora::setGlobalInfoCacheHooks(std::move(hooks));
}
