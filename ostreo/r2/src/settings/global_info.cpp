/*
 * Answers three cache queries written as "name=argument". splitQuery cuts the key, the name is
 * looked up in a fixed table, and the function found there calls the hooks the media cache
 * installed. The hooks are shared state behind one mutex, and each is copied out before it runs.
 * Without hooks the queries still answer: the file size is "-1", the other two give an empty
 * string.
 */
#include "ostreo/r2/src/settings/global_info.h"

#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/settings/lenient_json.h"
#include "ostreo/r2/src/utils/file_utils.h"

namespace velora {
namespace {

std::mutex gHooksLock;
// Allocated and not freed, so a query made while statics are destroyed still finds the object.
GlobalInfoCacheHooks& gHooks = *new GlobalInfoCacheHooks();

// Returns the hook by value: the lock ends with this call, so a hook may itself install hooks or
// ask a query without deadlock.
template <class F>
F cacheHook(F GlobalInfoCacheHooks::*member) {
    std::lock_guard lock(gHooksLock);
    return gHooks.*member;
}

const GlobalInfoWrapper& gGlobalInfoMapWrapper = *new GlobalInfoWrapper();

// Only spaces count as blanks here, as in every key/value split of the library.
std::string_view trimBlanks(std::string_view s) {
    size_t begin = s.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(' ');
    return s.substr(begin, end - begin + 1);
}

// Query name and argument: split at the first "=", both trimmed.
std::pair<std::string_view, std::string_view> splitQuery(std::string_view key) {
    size_t eq = key.find('=');
    if (eq == std::string_view::npos) return {trimBlanks(key), {}};
    return {trimBlanks(key.substr(0, eq)), trimBlanks(key.substr(eq + 1))};
}

}  // namespace

void setGlobalInfoCacheHooks(GlobalInfoCacheHooks hooks) {
    std::lock_guard lock(gHooksLock);
    gHooks = std::move(hooks);
}

GlobalInfoWrapper::GlobalInfoWrapper()
    : mFunctions{{"ro.global.cached_file_size", &GlobalInfoImpl::getCacheFileSize},
                 {"rw.global.get_watch_later", &GlobalInfoImpl::getWatchLater},
                 {"rw.global.get_cache_info", &GlobalInfoImpl::getCacheInfo}} {}

// The map's transparent comparator takes the view as it is; an unknown name gives nullptr.
GlobalInfoWrapper::Function GlobalInfoWrapper::find(std::string_view name) const {
    auto it = mFunctions.find(name);
    return it == mFunctions.end() ? nullptr : it->second;
}

bool GlobalInfo::checkIfGlobalInfo(const std::string& key) {
    // Every query name holds ".global."; most option keys are not queries.
    if (key.find(".global.") == std::string::npos) return false;
    return gGlobalInfoMapWrapper.find(splitQuery(key).first) != nullptr;
}

std::string GlobalInfo::getGlobalInfo(const std::string& key) {
    auto [name, argument] = splitQuery(key);
    GlobalInfoWrapper::Function function = gGlobalInfoMapWrapper.find(name);
    return function ? function(std::string(argument)) : std::string();
}

std::string GlobalInfoImpl::getCacheFileSize(const std::string& url) {
    auto size = cacheHook(&GlobalInfoCacheHooks::getCacheFileSize);
    return std::to_string(size ? size(url) : int64_t{-1});
}

std::string GlobalInfoImpl::getWatchLater(const std::string& url) {
    auto option = cacheHook(&GlobalInfoCacheHooks::getWatchLaterOption);
    return option ? option(url) : std::string();
}

// The cache key comes from "cache_key" or else from the hashed URL; the index is loaded first and
// the size read last.
std::string GlobalInfoImpl::getCacheInfo(const std::string& request) {
    const nlohmann::json object = readJsonObjectLenient(request);
    std::string url;
    if (auto it = object.find("video_url"); it != object.end() && it->is_string()) url = it->get<std::string>();

    std::string cacheKey;
    if (auto it = object.find("cache_key"); it != object.end() && it->is_string()) {
        cacheKey = it->get<std::string>();
        // A bad key ends the query here instead of falling back to the URL, so it does not reach
        // the load hook.
        if (!cacheKey.empty() && !r2::FileUtils::isSafeNameElement(cacheKey)) return {};
    }
    if (cacheKey.empty()) {
        auto hash = cacheHook(&GlobalInfoCacheHooks::hashUrl);
        if (!hash) return {};
        cacheKey = hash(url);
    }

    auto load = cacheHook(&GlobalInfoCacheHooks::loadDefaultPlayCacheDLIndex);
    CacheIndexInfo index;
    if (!load || load(cacheKey, index) != 0) return {};
    auto sizeWithIdx = cacheHook(&GlobalInfoCacheHooks::getCacheFileSizeWithIdx);

    nlohmann::json answer = nlohmann::json::object();
    answer["content_length"] = index.contentLength;
    answer["downloaded"] = index.downloaded;
    // Signed: -1 when the index vanished between the two reads.
    answer["file_size"] = sizeWithIdx ? sizeWithIdx(cacheKey) : int64_t{-1};
    answer["format"] = index.format;
    // Joined without a separator, so downloadpath has to end in a slash: "/cache/k1/" +
    // "data.bin".
    answer["path"] = index.downloadpath + index.filename;
    // Indents by one space; the replace handler swaps invalid UTF-8, say in a file name, for
    // U+FFFD where the default would throw.
    return answer.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velora
