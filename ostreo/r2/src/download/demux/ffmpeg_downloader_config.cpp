// The download user's configuration: the option table read at open, live
// updates of the flow-control and DNS keys, and the guarded option accessors.

#include <cstdlib>
#include <type_traits>

#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/download/net/dns/dns_manager.h"
#include "ostreo/r2/src/settings/velora_btype_feature.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Turns string options into typed fields in two passes: initConfig fills them from the option
// store, and onVeloraStrUpdated later re-reads those whose keys appear in a changed text. Both
// passes look options up through the accessors, which take mMutex and answer with an empty string
// once the user is closed or interrupted, and an empty string mostly leaves a field as it was.
// Flow-control maximums are handled before their minimums, since a minimum is clamped against the
// maximum already stored. The results leave through getFlowControlLimit, makeCleanParam and a push
// to the manager wrapper.
bool isOne(const std::string& value) { return value == "1"; }
// A plain substring search, so a longer key that includes this one matches too.
bool contains(const std::string& text, const char* key) { return text.find(key) != std::string::npos; }

// A minimum below 0 or above the maximum follows the maximum.
int32_t clampedMinimum(int32_t minimum, int32_t maximum) {
    // With a maximum of 4000, 1000 stays, while -2 and 5000 both become 4000. With a maximum of -1
    // every minimum becomes -1.
    return minimum < 0 || minimum > maximum ? maximum : minimum;
}

}  // namespace

// Callers hold mMutex, so the closed state cannot change under that lock between this check and
// their use of mSettings.
bool FFmpegDownloader::isClosedOrInterruptedLocked() { return mIsClosed || isReadInterrupted(); }

std::string FFmpegDownloader::getSettingOption(const std::string& key) {
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked() || !mSettings) return {};
    return mSettings->get(key, std::string());
}

// A closed or interrupted user, or one without settings, gets an empty string and not
// defaultValue. Callers that pass a default must still handle empty.
std::string FFmpegDownloader::getSettingOption(const std::string& key1, const std::string& key2,
                                               const std::string& key3, const std::string& defaultValue) {
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked() || !mSettings) return {};
    return mSettings->getSettingValue(key1, key2, key3, defaultValue);
}

// A write after close or during an interruption is dropped silently; the caller gets no sign of
// it.
void FFmpegDownloader::updateSettingOption(const std::string& key, const std::string& value) {
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked() || !mSettings) return;
    mSettings->set(key, value);
}

void FFmpegDownloader::updateHttpDNSSettings() {
    std::lock_guard guard(mMutex);
    if (isClosedOrInterruptedLocked() || !mSettings) return;
    DNSManager::instance().updateHttpDNSSettings(mSettings.get());
}

// Reads separate atomics without taking mMutex. A call that overlaps onVeloraStrUpdated can
// therefore pair a new maximum with the previous minimum.
void FFmpegDownloader::getFlowControlLimit(bool& precise, int64_t& wifiMax, int64_t& wifiMin, bool& needMobile,
                                           int64_t& mobileMax, int64_t& mobileMin) {
    precise = mIsPreciseFlowControl;
    wifiMax = mWifiLimitMaxMs;
    wifiMin = mWifiLimitMinMs;
    needMobile = mIsNeedMobileFlowControl;
    mobileMax = mMobileLimitMaxMs;
    mobileMin = mMobileLimitMinMs;
}

std::shared_ptr<CleanParam> FFmpegDownloader::makeCleanParam() const {
    auto param = std::make_shared<CleanParam>();
    param->minFreeMb = mCacheMinFreeMb;
    param->protectNum = mProtectNum;
    param->fullDeleteTime = mFullDeleteTimeUs;
    param->defaultProtectTime = mDefaultProtectTimeUs;
    param->watchLaterProtectTime = mWatchLaterProtectTimeUs;
    param->cleanOutOfControl = mCleanOutOfControl;
    // Zero and negative values select the default, here 200 << 20 = 209'715'200 bytes, so an
    // option of "0" does not mean a limit of nothing.
    param->maxReservedOccupied = mMaxReservedOccupiedBytes > 0 ? mMaxReservedOccupiedBytes : int64_t{200} << 20;
    // The shift needs the 64-bit operand: 3 << 30 is 3'221'225'472, which is too large for a
    // 32-bit int.
    param->maxCacheOccupiedBytes = mMaxCacheOccupiedBytes > 0 ? mMaxCacheOccupiedBytes : int64_t{3} << 30;
    return param;
}

// Each lookup locks on its own, so the pass as a whole is not atomic. If the user closes half way,
// the remaining lookups come back empty.
void FFmpegDownloader::initConfig() {
    // The first non-empty source wins: instance option, then the global value passed in, then the
    // short key. The global value is already evaluated by the caller, even when the instance
    // option makes it unnecessary.
    auto chain = [this](const std::string& instanceKey, const std::string& globalValue, const std::string& shortKey) {
        std::string value = getSettingOption(instanceKey);
        if (value.empty()) value = globalValue;
        if (value.empty()) value = getSettingOption(shortKey);
        return value;
    };
    auto single = [this](const std::string& key) { return getSettingOption(key); };
    auto value = [this](const std::string& shortKey, const std::string& instanceKey, const std::string& globalKey,
                        const std::string& fallback = std::string()) {
        return getSettingOption(shortKey, instanceKey, globalKey, fallback);
    };
    // Assigns only a set value.
    auto setInt = [](const std::string& text, auto& field, int64_t scale) {
        // Text that is not a number is still a set value and stores 0. The scale is 64-bit, so the
        // product is too: "4096" with a scale of 1 << 20 gives 4'294'967'296 before the cast to
        // the field's type.
        if (!text.empty())
            field = static_cast<std::remove_reference_t<decltype(field)>>(std::atoi(text.c_str()) * scale);
    };

    // The time target is set only when no buffer limit is open and no download size is given;
    // otherwise the field is left alone.
    if (!isDLBufferLimitOpen() && getTargetDownloadSize() < 0) {
        // Keep this spelling: the long keys end in "sesc".
        const std::string text =
            chain("rw.instance.prepared_sesc", SettingsBase::getGlobal("rw.global.prepared_sesc", std::string()),
                  "vl_prepared_sec");
        const int n = std::atoi(text.c_str());
        // Missing, non-numeric, zero and negative values all end as 10'000, while "7" gives 7'000.
        _configCacheMsWhenPrepared = n < 1 ? 10'000 : int64_t{n} * 1000;
    }
    mIsConnectionPersistEnabled = std::atoi(single("vl_enable_cp").c_str()) == 1;
    VLOGD("mIsConnectionPersistEnabled %d", mIsConnectionPersistEnabled.load() ? 1 : 0);

    const std::string reuse = chain("rw.instance.enable_reuse_dltask",
                                    getSettingOption("rw.global.enable_reuse_dltask"), "vl_enable_reuse_dltask");
    // A set option decides alone, so "0" turns reuse off even at performance level 1. The level
    // counts only when nothing is set.
    if (!reuse.empty()) {
        mIsAllowReuseDLTask = isOne(reuse);
    } else if (mBTypeFeature && mBTypeFeature->getBTypePerformanceLevel() == 1) {
        mIsAllowReuseDLTask = true;
    }
    const std::string strategy =
        value("vl_reuse_dltask_st", "rw.instance.reuse_dltask_st", "rw.global.reuse_dltask_st");
    // Comparing the whole string keeps "12" out, which the first character alone would accept as
    // 1. Other values leave the field unchanged.
    if (strategy == "1" || strategy == "2" || strategy == "3") mReuseDLTaskStrategy = strategy[0] - '0';

    if (const std::string precise = single("vl_precise_flow_control"); !precise.empty()) {
        mIsPreciseFlowControl = isOne(precise);
    }
    std::string wifiMax = single("vl_wifi_control_ms");
    // The short key takes precedence; the max key is read only when the short one is empty.
    if (wifiMax.empty()) wifiMax = single("vl_wifi_control_max_ms");
    if (!wifiMax.empty()) mWifiLimitMaxMs = std::atoi(wifiMax.c_str());
    if (const std::string wifiMin = single("vl_wifi_control_min_ms"); !wifiMin.empty()) {
        // The maximum must be stored before this line. A maximum of 3000 and a minimum of 5000
        // give 3000. Without the option the minimum is not clamped here at all.
        mWifiLimitMinMs = clampedMinimum(std::atoi(wifiMin.c_str()), mWifiLimitMaxMs);
    }
    // The agent sets the starting value, and an explicit option then overrides it in either
    // direction.
    mIsNeedMobileFlowControl = getAgent() == kDLUserAgentPlay;
    if (const std::string mobile = single("vl_enable_mobile_flow_control"); !mobile.empty()) {
        mIsNeedMobileFlowControl = std::atoi(mobile.c_str()) == 1;
    }
    std::string mobileMax = single("vl_mobile_control_ms");
    if (mobileMax.empty()) mobileMax = single("vl_mobile_control_max_ms");
    if (!mobileMax.empty()) mMobileLimitMaxMs = std::atoi(mobileMax.c_str());
    if (const std::string mobileMin = single("vl_mobile_control_min_ms"); !mobileMin.empty()) {
        mMobileLimitMinMs = clampedMinimum(std::atoi(mobileMin.c_str()), mMobileLimitMaxMs);
    }
    if (const std::string follow = single("vl_fc_follow_main"); !follow.empty()) {
        mIsFlowControlFollowMainUser = isOne(follow);
    }

    setInt(value("vl_cache_min_free", "", "rw.global.cache_min_free"), mCacheMinFreeMb, 1);
    // The text is scaled by a million to match the microsecond field: "10" becomes 10'000'000.
    setInt(value("vl_cache_delete_time", "", "rw.global.cache_delete_time_s"), mFullDeleteTimeUs, 1'000'000);
    setInt(single("vl_watch_later_delete_time"), mWatchLaterProtectTimeUs, 1'000'000);
    setInt(value("vl_cc_rcmo", "", "rw.global.cc_rcmo"), mMaxReservedOccupiedBytes, int64_t{1} << 20);
    setInt(value("vl_cc_cmo", "", "rw.global.cc_cmo"), mMaxCacheOccupiedBytes, int64_t{1} << 20);
    setInt(value("vl_cc_pn", "", "rw.global.cc_pn"), mProtectNum, 1);
    setInt(value("vl_cc_pt", "", "rw.global.cc_pt"), mDefaultProtectTimeUs, 1'000'000);
    setInt(value("vl_cc_rs", "", "rw.global.cc_rs"), mReserveStartUs, 1000);
    setInt(value("vl_cc_rp", "", "rw.global.cc_rp"), mReserveBackUs, 1000);
    setInt(value("vl_cc_ra", "", "rw.global.cc_ra"), mReserveAheadUs, 1000);
    // The fallback "1" turns this on when no key is set. An empty result is still possible from
    // the accessor's guard, and then the field keeps its value.
    if (const std::string ooc = value("vl_cc_ooc", "", "rw.global.cc_ooc", "1"); !ooc.empty()) {
        mCleanOutOfControl = isOne(ooc);
    }
    // Must follow the assignments above, because makeCleanParam copies the fields as they are now.
    DLDiskCacheCleaner::getInstance().updateDefaultCleanParam(makeCleanParam());

    setInt(value("vl_id_fss", "rw.instance.id_fss", "rw.global.id_fss"), mInvalidDataHeaderSize, 1);
    if (const std::string offset = value("vl_id_fso", "rw.instance.id_fso", "rw.global.id_fso"); !offset.empty()) {
        // Parsed with atoll and not through setInt, whose atoi cannot represent offsets beyond the
        // range of int.
        mInvalidDataHeaderOffset = std::atoll(offset.c_str());
    }
    if (mBTypeFeature) mIsEnablePerformanceOptimize = mBTypeFeature->isEnablePerformanceOptimize();
    updateHttpDNSSettings();
}

// The text serves only to tell which keys changed. Values come from the option store, so the store
// has to be updated before this is called.
void FFmpegDownloader::onVeloraStrUpdated(const std::string& text) {
    bool changed = false;
    auto single = [this](const char* key) { return getSettingOption(key); };

    if (contains(text, "vl_wifi_control_ms") || contains(text, "vl_wifi_control_max_ms")) {
        std::string max = single("vl_wifi_control_ms");
        if (max.empty()) max = single("vl_wifi_control_max_ms");
        if (!max.empty()) {
            mWifiLimitMaxMs = std::atoi(max.c_str());
            changed = true;
        }
        VLOGD("WifiFlowControlLimitMaxMs:%d", mWifiLimitMaxMs.load());
    }
    // The clamp runs on every call, even when the key is not named, because the maximum may just
    // have dropped. A minimum of 1000 under a new maximum of 500 becomes 500, and raising the
    // maximum again does not bring 1000 back unless the text names the minimum.
    auto updateMinimum = [&](const char* key, std::atomic<int32_t>& minimum, const std::atomic<int32_t>& maximum) {
        const std::string min = single(key);
        if (min.empty()) {
            // With no stored minimum it follows the maximum, unlike in initConfig, which leaves
            // the field alone. This does not count as a change.
            minimum = maximum.load();
        } else if (contains(text, key)) {
            minimum = std::atoi(min.c_str());
            changed = true;
        }
        minimum = clampedMinimum(minimum, maximum);
    };
    updateMinimum("vl_wifi_control_min_ms", mWifiLimitMinMs, mWifiLimitMaxMs);
    VLOGD("WifiFlowControlLimitMinMs:%d", mWifiLimitMinMs.load());

    if (contains(text, "vl_mobile_control_ms") || contains(text, "vl_mobile_control_max_ms")) {
        std::string max = single("vl_mobile_control_ms");
        if (max.empty()) max = single("vl_mobile_control_max_ms");
        if (!max.empty()) {
            mMobileLimitMaxMs = std::atoi(max.c_str());
            changed = true;
        }
        VLOGD("MobileFlowControlLimitMaxMs:%d", mMobileLimitMaxMs.load());
    }
    updateMinimum("vl_mobile_control_min_ms", mMobileLimitMinMs, mMobileLimitMaxMs);
    VLOGD("MobileFlowControlLimitMinMs:%d", mMobileLimitMinMs.load());

    // A flag moves only if it is named and has a stored value. With byInt the text is parsed as a
    // number, so "01" counts as on; otherwise only an exact "1" does.
    auto updateFlag = [&](const char* key, std::atomic<bool>& flag, bool byInt) {
        if (!contains(text, key)) return;
        const std::string v = single(key);
        if (v.empty()) return;
        flag = byInt ? std::atoi(v.c_str()) == 1 : isOne(v);
        // Set even when the new value equals the old one, so naming a key that has a value is
        // enough to cause a push.
        changed = true;
    };
    updateFlag("vl_enable_mobile_flow_control", mIsNeedMobileFlowControl, true);
    VLOGD("isNeedMobileFlowControl:%d", mIsNeedMobileFlowControl.load() ? 1 : 0);
    updateFlag("vl_precise_flow_control", mIsPreciseFlowControl, false);
    VLOGD("ConfigPreciseFlowControl:%d", mIsPreciseFlowControl.load() ? 1 : 0);
    updateFlag("vl_fc_follow_main", mIsFlowControlFollowMainUser, false);
    VLOGD("ConfigFlowControlFollowMainUser:%d", mIsFlowControlFollowMainUser.load() ? 1 : 0);

    if (contains(text, "vl_enable_httpdns") || contains(text, "vl_http_dns_url") || contains(text, "vl_http_dns_ip")) {
        updateHttpDNSSettings();
    }
    // One push after all keys are applied, however many were named. DNS keys alone do not cause
    // it.
    if (changed && mDLManagerWrapper) mDLManagerWrapper->updateFlowControlLimit();
}

}  // namespace velora
