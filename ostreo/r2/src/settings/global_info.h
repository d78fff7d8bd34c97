#pragma once

// Read-only global queries answered from the media cache ("ro.global.*" info
// keys). The media cache installs its hooks; thread-safe, no lock is held
// while a hook runs.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velora {

// What a cache query reads of one entry's index.
struct CacheIndexInfo {
    int64_t contentLength = 0;
    int32_t format = 0;
    std::string filename;
    std::string downloadpath;
    int64_t downloaded = 0;
};

// Media-cache operations the queries call; the media cache installs them.
// A missing hook answers as if the resource had no index.
struct GlobalInfoCacheHooks {
    std::function<std::string(const std::string& url)> hashUrl;
    std::function<int64_t(const std::string& url)> getCacheFileSize;
    std::function<int64_t(const std::string& cacheKey)> getCacheFileSizeWithIdx;
    // 0 on success, non-zero when the index is missing or unreadable.
    std::function<int(const std::string& cacheKey, CacheIndexInfo& out)> loadDefaultPlayCacheDLIndex;
    std::function<std::string(const std::string& url)> getWatchLaterOption;
};

void setGlobalInfoCacheHooks(GlobalInfoCacheHooks hooks);

// Global-information queries: option keys of the form "<name>=<argument>".
class GlobalInfo {
public:
    static bool checkIfGlobalInfo(const std::string& key);
    static std::string getGlobalInfo(const std::string& key);
};

class GlobalInfoImpl {
public:
    static std::string getCacheFileSize(const std::string& url);
    static std::string getWatchLater(const std::string& url);
    static std::string getCacheInfo(const std::string& request);
};

// Query name -> answering function; built at load time, read-only afterwards.
class GlobalInfoWrapper {
public:
    using Function = std::string (*)(const std::string& argument);
    GlobalInfoWrapper();
    Function find(std::string_view name) const;

private:
    std::map<std::string, Function, std::less<>> mFunctions;
};

}  // namespace velora
