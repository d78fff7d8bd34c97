#include "ostreo/r2/src/settings/velora_settings.h"

#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/settings/global_settings.h"
#include "ostreo/r2/src/settings/lenient_json.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/query/query_string.h"

namespace velora {
namespace {

constexpr std::string_view kAddStatKey = "rw.instance.add_stat";
constexpr std::string_view kPlayingDlKey = "vl_playing_dl";
constexpr std::string_view kBTypeItem = "b_type";
constexpr std::string_view kVeloraStrName = "velora_str";
constexpr std::string_view kBTypeVeloraStrKey = "btype_velora_str";

using CacheCall = void (*)(SettingsCacheListener&, const std::string&);

struct CacheRoute {
    std::string_view key;
    CacheCall call;
};

constexpr std::array<CacheRoute, 8> kCacheRoutes{{
    {"rw.instance.cache_in_cellular",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetShouldCacheInMobile(v); }},
    {"rw.instance.prepared_sesc", [](SettingsCacheListener& l, const std::string& v) { l.onSetCachePrepared(v); }},
    {"rw.instance.playdl_multi_segment_strategy",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetDlStrategyMaxTaskCount(v); }},
    {"rw.instance.start_multi_segment_at_the_beginning",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetStartMultiSegmentAtTheBeginning(v); }},
    {"rw.instance.switch_same_source",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetSwitchSameSource(v, false); }},
    {"rw.instance.enable_preview_scheduler",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetEnablePreview(v); }},
    {"rw.instance.part_hash_sample",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetDownloadSpecificData(v); }},
    {"rw.instance.download_specific_data",
     [](SettingsCacheListener& l, const std::string& v) { l.onSetDownloadSpecificData(v); }},
}};

CacheCall cacheCallFor(std::string_view key) {
    for (const CacheRoute& route : kCacheRoutes) {
        if (route.key == key) return route.call;
    }
    return nullptr;
}

bool isGlobalKey(std::string_view key) { return key.find(".global.") == 2; }

constexpr std::array<std::string_view, 5> kLookupPrefixes{"vl_", "rw.instance.", "rw.global.", "ro.instance.",
                                                          "ro.global."};

}  // namespace

// ---- SettingsBase -----------------------------------------------------------

SettingsBase::~SettingsBase() = default;

void SettingsBase::addCacheListener(const std::weak_ptr<SettingsCacheListener>& listener) {
    std::lock_guard lock(mInstanceLock);
    mCacheListeners.insert(listener);
}

void SettingsBase::removeCacheListener(const std::weak_ptr<SettingsCacheListener>& listener) {
    std::lock_guard lock(mInstanceLock);
    mCacheListeners.erase(listener);
}

void SettingsBase::addVeloraStrUpdateListener(const std::weak_ptr<VeloraStrUpdateListener>& listener) {
    std::lock_guard lock(mInstanceLock);
    mStrUpdateListeners.insert(listener);
}

int SettingsBase::setInternal(const std::string& key, const std::string& value) {
    WeakSet<SettingsCacheListener> listeners;
    {
        std::lock_guard lock(mInstanceLock);
        if (key == kAddStatKey) {
            addVeloraExtendedStat(value);
            return 0;
        }
        mInstanceStore[key] = value;
        // An instance key a subsystem registered is told of the write; the
        // value is stored all the same.
        if (auto handler = findGlobalKey(key); handler && handler->set) (void)handler->set(value);
        if (mCacheListeners.empty()) return 0;
        listeners = mCacheListeners;
    }
    CacheCall call = cacheCallFor(key);
    if (call == nullptr) return 0;
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) call(*listener, value);
    }
    return 0;
}

std::string SettingsBase::getInternal(const std::string& key, const std::string& /*param*/) const {
    std::lock_guard lock(mInstanceLock);
    auto it = mInstanceStore.find(key);
    return it == mInstanceStore.end() ? std::string() : it->second;
}

int SettingsBase::__setPresetValue(const std::string& key, const std::string& value) {
    return setInternal(std::string(key.c_str()), std::string(value.c_str()));
}

bool SettingsBase::__isSet(const std::string& key) const {
    std::lock_guard lock(mInstanceLock);
    return mInstanceStore.contains(key);
}

std::map<std::string, std::string> SettingsBase::getVeloraExtendedStats() const {
    std::lock_guard lock(mInstanceLock);
    return mExtendedStats;
}

std::map<std::string, std::string> SettingsBase::getInstanceOptions() const {
    std::lock_guard lock(mInstanceLock);
    return mInstanceStore;
}

std::string SettingsBase::getVeloraExtendedStat(const std::string& key) const {
    std::lock_guard lock(mInstanceLock);
    auto it = mExtendedStats.find(key);
    return it == mExtendedStats.end() ? std::string() : it->second;
}

void SettingsBase::addVeloraExtendedStat(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        start = end + 1;
        size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size()) continue;
        std::string key(piece.substr(0, eq));
        if (key.starts_with("a_") || key.starts_with("an_")) {
            VLOGE("DON'T use stat key with 'a_' or 'an_' prefix for extended statistic item! key:%s", key.c_str());
        }
        mExtendedStats[std::move(key)] = std::string(piece.substr(eq + 1));
    }
}

std::vector<std::shared_ptr<VeloraStrUpdateListener>> SettingsBase::liveStrUpdateListeners() const {
    WeakSet<VeloraStrUpdateListener> copy;
    {
        std::lock_guard lock(mInstanceLock);
        copy = mStrUpdateListeners;
    }
    std::vector<std::shared_ptr<VeloraStrUpdateListener>> live;
    for (const auto& weak : copy) {
        if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
    return live;
}

// ---- VeloraSettings ---------------------------------------------------------

VeloraSettings::VeloraSettings() = default;
VeloraSettings::~VeloraSettings() = default;

int VeloraSettings::set(const std::string& key, const std::string& value) {
    if (key.size() < 10) return -1;
    if (key.starts_with("rw.global.")) return setGlobal(key, value);
    if (key.starts_with("rw.instance.") || key.starts_with("ro.metadata.")) return setInternal(key, value);
    return -1;
}

int VeloraSettings::set(const char* key, const char* value) {
    if (key == nullptr) return -1;
    return set(std::string(key), std::string(value == nullptr ? "" : value));
}

std::string VeloraSettings::get(const std::string& key, const std::string& param) const {
    return isGlobalKey(key) ? getGlobal(key, param) : getInternal(key, param);
}

std::string VeloraSettings::getOr(const std::string& key, const std::string& defaultValue) const {
    std::string value = get(key);
    return value.empty() ? defaultValue : value;
}

std::string VeloraSettings::getSettingValue(const std::string& key1, const std::string& key2, const std::string& key3,
                                            const std::string& defaultValue) const {
    for (const std::string* key : {&key1, &key2, &key3}) {
        if (key->empty()) continue;
        std::string value = get(*key);
        if (!value.empty()) return value;
    }
    return defaultValue;
}

std::string VeloraSettings::getSettingValue(const std::string& name, const std::string& defaultValue) const {
    std::string key;
    key.reserve(name.size() + 12);
    for (std::string_view prefix : kLookupPrefixes) {
        key.assign(prefix).append(name);
        std::string value = get(key);
        if (!value.empty()) return value;
    }
    return defaultValue;
}

int VeloraSettings::getSettingValueInt(const std::string& key1, const std::string& key2, const std::string& key3,
                                       int defaultValue) const {
    std::string value = getSettingValue(key1, key2, key3, std::string());
    return value.empty() ? defaultValue : option_number::leadingInt32OrZero(value);
}

double VeloraSettings::getSettingValueDouble(const std::string& key1, const std::string& key2, const std::string& key3,
                                             double defaultValue) const {
    std::string value = getSettingValue(key1, key2, key3, std::string());
    return value.empty() ? defaultValue : option_number::leadingDoubleOrZero(value);
}

int VeloraSettings::getInt32(const std::string& key, int defaultValue) const {
    if (key.empty()) return defaultValue;
    std::string value = get(key);
    return value.empty() ? defaultValue : option_number::leadingInt32OrZero(value);
}

float VeloraSettings::getFloat(const std::string& key, float defaultValue) const {
    if (key.empty()) return defaultValue;
    std::string value = get(key);
    return value.empty() ? defaultValue : static_cast<float>(option_number::leadingDoubleOrZero(value));
}

int VeloraSettings::setVeloraArgv(const std::string& name, const std::string& value, bool notify) {
    if (name.size() < 10 || name.find(kVeloraStrName) == std::string::npos) return 0;
    std::vector<turbo::_Pair> items;
    turbo::QueryString(value.c_str()).getItems(items);
    if (items.empty()) VLOGW("velora_str parse fail !!!");
    for (const turbo::_Pair& item : items) __setPresetValue(item.key, item.value);
    if (notify) {
        for (const auto& listener : liveStrUpdateListeners()) listener->onVeloraStrUpdated(value);
    }
    return static_cast<int>(items.size());
}

void VeloraSettings::parseExtArg(const std::string& text) {
    static const std::string kExtJsonKey = std::string("velora_str_v") + kLibraryVersion;
    std::vector<turbo::_Pair> items;
    turbo::QueryString(text.c_str()).getItems(items);
    std::string btypeJson;
    for (const turbo::_Pair& item : items) {
        if (item.key == kExtJsonKey) {
            parseExtJson(item.value);
        } else if (item.key == kBTypeVeloraStrKey) {
            btypeJson = item.value;
        } else {
            __setPresetValue(item.key, item.value);
        }
    }
    if (!btypeJson.empty()) parseBTypeVeloraStr(btypeJson);
}

void VeloraSettings::parseExtJson(const std::string& text) {
    if (text.empty()) return;
    // Members come in ascending name order; non-text values are skipped.
    const nlohmann::json object = readJsonObjectLenient(text);
    for (const auto& [name, value] : object.items()) {
        if (value.is_string()) __setPresetValue(name, value.get_ref<const std::string&>());
    }
}

void VeloraSettings::parseBTypeVeloraStr(const std::string& text) {
    if (text.empty()) return;
    const std::string bType = getVeloraExtendedStat(std::string(kBTypeItem));
    VLOGD("instanceBType %s, json:%s", bType.c_str(), text.c_str());
    if (bType.empty()) return;
    const nlohmann::json object = readJsonObjectLenient(text);
    auto it = object.find(kBTypeItem);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>() != bType) return;
    for (const auto& [name, value] : object.items()) {
        if (name != kBTypeItem && value.is_string()) __setPresetValue(name, value.get_ref<const std::string&>());
    }
}

std::shared_ptr<VeloraBTypeFeature> VeloraSettings::getBTypeFeature() {
    std::lock_guard lock(mFeatureLock);
    if (!mBTypeFeature) {
        mBTypeFeature = std::make_shared<VeloraBTypeFeature>(getVeloraExtendedStat(std::string(kBTypeItem)), this);
    }
    return mBTypeFeature;
}

}  // namespace velora
