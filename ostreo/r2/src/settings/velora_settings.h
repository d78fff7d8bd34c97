#pragma once

// The per-player option store over the global one: preset values, instance
// reads and writes, cache listeners. Thread-safe: instance state is under the
// instance lock, listeners are called with no lock held.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velora {

class VeloraBTypeFeature;

// Told of instance writes of the download-related keys; called on the
// writer's thread with no settings lock held.
class SettingsCacheListener {
public:
    virtual ~SettingsCacheListener() = default;
    virtual void onSetShouldCacheInMobile(const std::string& value) = 0;
    virtual void onSetCachePrepared(const std::string& value) = 0;
    virtual void onSetDlStrategyMaxTaskCount(const std::string& value) = 0;
    virtual void onSetStartMultiSegmentAtTheBeginning(const std::string& value) = 0;
    virtual void onSetSwitchSameSource(const std::string& value, bool flag) = 0;
    virtual void onSetEnablePreview(const std::string& value) = 0;
    virtual void onSetDownloadSpecificData(const std::string& value) = 0;
};

// Receives a whole configuration string once it has been applied.
class VeloraStrUpdateListener {
public:
    virtual ~VeloraStrUpdateListener() = default;
    virtual void onVeloraStrUpdated(const std::string& veloraStr) = 0;
};

class SettingsBase {
public:
    SettingsBase() = default;
    virtual ~SettingsBase();
    SettingsBase(const SettingsBase&) = delete;
    SettingsBase& operator=(const SettingsBase&) = delete;

    void addCacheListener(const std::weak_ptr<SettingsCacheListener>& listener);
    void removeCacheListener(const std::weak_ptr<SettingsCacheListener>& listener);
    void addVeloraStrUpdateListener(const std::weak_ptr<VeloraStrUpdateListener>& listener);

    int setInternal(const std::string& key, const std::string& value);
    std::string getInternal(const std::string& key, const std::string& param) const;
    // Library-internal write: any key form, the texts cut at a zero byte.
    int __setPresetValue(const std::string& key, const std::string& value);
    bool __isSet(const std::string& key) const;

    // Extended statistics items ("rw.instance.add_stat"), copied under the lock.
    std::map<std::string, std::string> getVeloraExtendedStats() const;
    std::string getVeloraExtendedStat(const std::string& key) const;
    // This player's own options ("rw.instance.", "ro.metadata.", ...), copied
    // under the lock, in name order.
    std::map<std::string, std::string> getInstanceOptions() const;

    static int setGlobal(const std::string& key, const std::string& value);
    static std::string getGlobal(const std::string& key, const std::string& param);

protected:
    // Called with mInstanceLock held.
    void addVeloraExtendedStat(const std::string& text);
    std::vector<std::shared_ptr<VeloraStrUpdateListener>> liveStrUpdateListeners() const;

    template <class T>
    using WeakSet = std::set<std::weak_ptr<T>, std::owner_less<std::weak_ptr<T>>>;

    std::map<std::string, std::string> mExtendedStats;
    std::map<std::string, std::string> mInstanceStore;
    WeakSet<SettingsCacheListener> mCacheListeners;
    WeakSet<VeloraStrUpdateListener> mStrUpdateListeners;
    mutable std::mutex mInstanceLock;
};

// One player's options. Keys name their store by prefix: "rw.global." and
// "ro.global." the process-wide store, "rw.instance.", "ro.instance.",
// "ro.metadata." and "vl_" this player's store.
class VeloraSettings : public SettingsBase {
public:
    VeloraSettings();
    ~VeloraSettings() override;

    int set(const std::string& key, const std::string& value);
    int set(const char* key, const char* value);

    // param feeds a few computed global keys; it is never a default.
    std::string get(const std::string& key, const std::string& param) const;
    std::string get(const std::string& key) const { return get(key, std::string()); }
    // For callers that have a default: the value, or defaultValue when the
    // value is missing or empty.
    std::string getOr(const std::string& key, const std::string& defaultValue) const;

    std::string getSettingValue(const std::string& key1, const std::string& key2, const std::string& key3,
                                const std::string& defaultValue) const;
    // Tries "vl_", "rw.instance.", "rw.global.", "ro.instance.", "ro.global." + name.
    std::string getSettingValue(const std::string& name, const std::string& defaultValue) const;
    int getSettingValueInt(const std::string& key1, const std::string& key2, const std::string& key3,
                           int defaultValue) const;
    double getSettingValueDouble(const std::string& key1, const std::string& key2, const std::string& key3,
                                 double defaultValue) const;
    int getInt32(const std::string& key, int defaultValue) const;
    float getFloat(const std::string& key, float defaultValue) const;

    // Configuration strings.
    int setVeloraArgv(const std::string& name, const std::string& value, bool notify);
    void parseExtArg(const std::string& text);
    void parseExtJson(const std::string& text);
    void parseBTypeVeloraStr(const std::string& text);

    // Created on first call with the "b_type" item of that moment.
    std::shared_ptr<VeloraBTypeFeature> getBTypeFeature();

private:
    std::mutex mFeatureLock;
    std::shared_ptr<VeloraBTypeFeature> mBTypeFeature;
};

}  // namespace velora
