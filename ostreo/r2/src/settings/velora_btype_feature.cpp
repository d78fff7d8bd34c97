/*
 * Answers which behaviours and request headers apply to one business type, and above all whether
 * that type is the cloud type. Options are looked up on demand with built-in defaults; some
 * results are kept after the first successful lookup, so later option changes do not reach them.
 * Request headers are built from these options and from data echoed from the last response, whose
 * flags are also counted for the statistics. mLock guards the kept values and counters, and it is
 * released before lookups and callbacks because these may need it again.
 */
#include "ostreo/r2/src/settings/velora_btype_feature.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {

const char* const DEFAULT_BTYPE_CLOUD = "3";
const char* const DEFAULT_PERFORMANCE_LEVEL_STR = "";
// The three action constants are complete header lines, as are the options that replace them; the
// constants from HTTP_HEADER_PLAY_ID on are header names only.
const char* const CLOUD_SEEK_ACTION_HEADER = "Velora-Action: 1";
const char* const CLOUD_FIRST_PLAY_ACTION_HEADER = "Velora-Action: 2";
const char* const CLOUD_REQUEST_MOOV_ACTION_HEADER = "Velora-Action: 3";
const char* const HTTP_HEADER_PLAY_ID = "x-velora-play-id";
const char* const CLOUD_PLAYBACK_SPEED_HEADER = "Velora-PS";
const char* const CLOUD_VIDEO_FLAG_HEADER = "cv-f";
const char* const CLOUD_VIDEO_EXTRA_DATA_HEADER = "cv-e";

namespace {

constexpr int32_t kHighPerformanceLevel = 1;
constexpr int32_t kNormalPerformanceLevel = 2;
constexpr int32_t kMediaMsgBufferRatio = 1024;

// Only the exact text "1" switches an option on; "true" or " 1" leave it off.
bool isOn(const std::string& value) { return value == "1"; }

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool hasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

std::string_view trimSpaces(std::string_view s) {
    size_t begin = s.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The level text of bType in a "type:level^type:level" table; the first entry
// of a type wins, and keys and values are trimmed of spaces.
std::optional<std::string> levelEntry(std::string_view table, std::string_view bType) {
    // In "3:1^5:2^ 3 : 7" type 3 gets "1", since the later entry for it is not reached, and type 5
    // gets "2".
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('^', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view item = table.substr(start, end - start);
        // Advance before the key test, or the continue below would read the same item forever.
        start = end + 1;
        size_t colon = item.find(':');
        std::string_view key = trimSpaces(colon == std::string_view::npos ? item : item.substr(0, colon));
        if (key != bType) continue;
        // An entry without a colon or level gives an empty text, not nullopt. The caller reads
        // that as level 0, whereas a type absent from the table gets the normal level.
        return std::string(colon == std::string_view::npos ? std::string_view() : trimSpaces(item.substr(colon + 1)));
    }
    return std::nullopt;
}

}  // namespace

// settings may be null; lookups then give their defaults and the instance options count as unset.
VeloraBTypeFeature::VeloraBTypeFeature(std::string bType, VeloraSettings* settings)
    : mBType(std::move(bType)), mSettings(settings) {}

std::string VeloraBTypeFeature::lookup(const std::string& key1, const std::string& key2, const std::string& key3,
                                       const std::string& defaultValue) const {
    return mSettings ? mSettings->getSettingValue(key1, key2, key3, defaultValue) : defaultValue;
}

// Returns the member that slot points to, filling it through find on first use. Two threads may
// both run find, but the first non-empty value stored wins and both return it.
std::string VeloraBTypeFeature::cached(std::string VeloraBTypeFeature::*slot,
                                       const std::function<std::string()>& find) {
    {
        std::lock_guard lock(mLock);
        if (!(this->*slot).empty()) return this->*slot;
    }
    // Runs without mLock because find can come back here: the one in getPlaybackSpeedHeaderKey
    // calls isCloud, which goes through cached again and would lock mLock a second time on the
    // same thread.
    std::string value = find();
    std::lock_guard lock(mLock);
    if ((this->*slot).empty()) this->*slot = value;
    // An empty value is not kept; the next call looks again.
    return value.empty() ? value : this->*slot;
}

std::string VeloraBTypeFeature::getBTypeCloud() {
    return cached(&VeloraBTypeFeature::mBTypeCloud,
                  [this] { return lookup("vl_btype_cloud", "", "rw.global.btype_cloud", DEFAULT_BTYPE_CLOUD); });
}

// An object without a type is never cloud, whatever cloud type is configured.
bool VeloraBTypeFeature::isCloud() { return !mBType.empty() && mBType == getBTypeCloud(); }

// The first non-empty value wins: instance option, then the cloud options for a cloud type, then
// the general ones. An option set to an empty text counts as unset and cannot mask a lower level.
std::string VeloraBTypeFeature::getBTypeSettingValue(bool cloud, const std::string& instanceKey,
                                                     const std::string& cloudGlobalKey,
                                                     const std::string& cloudShortKey, const std::string& globalKey,
                                                     const std::string& shortKey) {
    if (mSettings == nullptr) return {};
    std::string value = mSettings->get(instanceKey);
    if (!value.empty()) return value;
    if (cloud) {
        value = lookup(cloudShortKey, "", cloudGlobalKey, "");
        if (!value.empty()) return value;
    }
    return lookup(shortKey, "", globalKey, "");
}

std::string VeloraBTypeFeature::getBTypeSettingValue(const std::string& instanceKey, const std::string& cloudGlobalKey,
                                                     const std::string& cloudShortKey, const std::string& globalKey,
                                                     const std::string& shortKey, const std::string& cloudDefault,
                                                     const std::string& otherDefault) {
    const bool cloud = isCloud();
    std::string value = getBTypeSettingValue(cloud, instanceKey, cloudGlobalKey, cloudShortKey, globalKey, shortKey);
    if (!value.empty()) return value;
    return cloud ? cloudDefault : otherDefault;
}

int32_t VeloraBTypeFeature::getBTypeSettingValueInt(const std::string& instanceKey, const std::string& cloudGlobalKey,
                                                    const std::string& cloudShortKey, const std::string& globalKey,
                                                    const std::string& shortKey, int32_t cloudDefault,
                                                    int32_t otherDefault) {
    const bool cloud = isCloud();
    std::string value = getBTypeSettingValue(cloud, instanceKey, cloudGlobalKey, cloudShortKey, globalKey, shortKey);
    // The defaults stand in only for an absent value. A value with no leading number, such as
    // "abc", gives 0 instead.
    if (value.empty()) return cloud ? cloudDefault : otherDefault;
    return option_number::leadingInt32OrZero(value);
}

bool VeloraBTypeFeature::isEnableDownloadTsDuringHlsParse() {
    return isOn(
        getBTypeSettingValue("rw.instance.enable_download_ts_during_hls_parse", "", "vl_cloud_dtdp", "", "", "1", "1"));
}

bool VeloraBTypeFeature::isEnableTsGzip() {
    // Without any option this is on for the cloud type and off for the others, since only the
    // cloud default is "1".
    return isOn(getBTypeSettingValue("rw.instance.ts_gzip", "", "vl_cloud_ts_gzip", "", "vl_ts_gzip", "1", ""));
}

bool VeloraBTypeFeature::isLargeInterleavedAVOptimizeEnabled() {
    return isOn(getBTypeSettingValue("rw.instance.enable_large_inlv_opt", "rw.global.cloud_enable_large_inlv_opt",
                                     "vl_cloud_enable_large_inlv_opt", "rw.global.enable_large_inlv_opt",
                                     "vl_enable_large_inlv_opt", "1", ""));
}

int64_t VeloraBTypeFeature::getMaxKeepTaskTimeUsWhenUnexpectedSeek() {
    int64_t ms =
        getBTypeSettingValueInt("rw.instance.kt_wus", "", "vl_cloud_kt_wus", "rw.global.kt_wus", "vl_kt_wus", 100, -1);
    // Milliseconds become microseconds: the cloud default 100 gives 100000. Zero and negative
    // values all turn into -1. The product is 64-bit, so even the clamped maximum 2147483647 gives
    // 2147483647000 without overflow.
    return ms > 0 ? ms * 1000 : -1;
}

bool VeloraBTypeFeature::isEnableAddCloudActionHeader() {
    {
        std::lock_guard lock(mLock);
        // -1 means not resolved yet; 0 and 1 are kept answers.
        if (mEnableAddCloudActionHeader != -1) return mEnableAddCloudActionHeader == 1;
    }
    // Without settings the answer is off, although the default of the lookup is on.
    const bool on = mSettings != nullptr &&
                    isOn(lookup("vl_enable_cloud_action_header", "", "rw.global.enable_cloud_action_header", "1"));
    std::lock_guard lock(mLock);
    if (mEnableAddCloudActionHeader == -1) mEnableAddCloudActionHeader = on ? 1 : 0;
    return mEnableAddCloudActionHeader == 1;
}

bool VeloraBTypeFeature::isEnableMetadataDuration() {
    return isCloud() && isOn(lookup("vl_cloud_metadata_duration", "", "", ""));
}

bool VeloraBTypeFeature::isEnableFeature(BTypeFeature feature) {
    switch (feature) {
        case FEATURE_ADD_CLOUD_ACTION_HEADER:
            return isCloud() && isEnableAddCloudActionHeader();
        case FEATURE_DOWNLOAD_TS_DURING_HLS_PARSE:
            return isEnableDownloadTsDuringHlsParse();
        case FEATURE_VERIFY_HTTP_CONTENT_TYPE:
        case FEATURE_TRY_HTTPS_URL:
        case FEATURE_ADD_CUSTOM_REQUEST_HEADER:
        case FEATURE_DETECT_CUSTOM_RESPONSE_HEADER:
            return isCloud();
        case FEATURE_TS_GZIP:
            return isEnableTsGzip();
        case FEATURE_METADATA_DURATION:
            return isEnableMetadataDuration();
        case FEATURE_LARGE_INTERLEAVED_AV_OPTIMIZE:
            return isLargeInterleavedAVOptimizeEnabled();
    }
    // Reached only by a value that none of the cases names.
    return false;
}

bool VeloraBTypeFeature::isEnableFastBuffer(const std::string& url) {
    // The search is case-sensitive and covers the whole URL, so a URL with "HLS" in capitals
    // counts as not HLS and gets fast buffering for any type.
    if (url.size() < 3 || url.find("hls") == std::string::npos) return true;
    return isCloud() && isOn(lookup("vl_cloud_fast_buffer", "", "", "1"));
}

int64_t VeloraBTypeFeature::getDefaultContinueReadToleranceWhenReschedule() { return isCloud() ? 204800 : 10240; }

int32_t VeloraBTypeFeature::getBTypePerformanceLevel() {
    {
        std::lock_guard lock(mLock);
        // 0 marks the level as not resolved, so a level that really is 0 is never kept and gets
        // worked out again on each call.
        if (mPerformanceLevel != 0) return mPerformanceLevel;
    }
    // Stays in force for an empty type and for a table that does not list the type. With the table
    // "5:1" cloud type 3 therefore gets 2, not the 1 it would get without a table.
    int32_t level = kNormalPerformanceLevel;
    if (!mBType.empty()) {
        const std::string table = lookup("vl_perf_level", "", "rw.global.perf_level", DEFAULT_PERFORMANCE_LEVEL_STR);
        if (table.empty()) {
            level = isCloud() ? kHighPerformanceLevel : kNormalPerformanceLevel;
        } else if (std::optional<std::string> entry = levelEntry(table, mBType)) {
            level = option_number::leadingInt32OrZero(*entry);
            VLOGI("bType:%s, level:%d", mBType.c_str(), level);
        }
    }
    std::lock_guard lock(mLock);
    if (mPerformanceLevel == 0) mPerformanceLevel = level;
    // A computed 0 is returned as it is, even if another thread has stored a level meanwhile;
    // otherwise the first stored level wins.
    return level == 0 ? level : mPerformanceLevel;
}

bool VeloraBTypeFeature::isEnablePerformanceOptimize() {
    getBTypePerformanceLevel();
    return true;
}

std::string VeloraBTypeFeature::getCloudSeekActionHeader() {
    return cached(&VeloraBTypeFeature::mCloudSeekActionHeader, [this] {
        return lookup("vl_cloud_seek_header", "", "rw.global.cloud_seek_header", CLOUD_SEEK_ACTION_HEADER);
    });
}

std::string VeloraBTypeFeature::getCloudActionHeader(PlayAction action) {
    if (!isCloud()) return {};
    switch (action) {
        case PLAY_ACTION_REQUEST_MOOV:
            return lookup("vl_cloud_moov_header", "", "rw.global.cloud_moov_header", CLOUD_REQUEST_MOOV_ACTION_HEADER);
        case PLAY_ACTION_FIRST_PLAY:
            return lookup("vl_cloud_frd_header", "", "rw.global.cloud_frd_header", CLOUD_FIRST_PLAY_ACTION_HEADER);
        case PLAY_ACTION_SEEK:
            // Only the seek line is kept after its first lookup; the other two follow option
            // changes on every call.
            return getCloudSeekActionHeader();
        default:
            return {};
    }
}

std::string VeloraBTypeFeature::getPlaybackSpeedHeaderKey() {
    return cached(&VeloraBTypeFeature::mPlaybackSpeedHeaderKey, [this] {
        // The empty name for other types is not kept by cached, so the cloud check runs again on
        // the next call.
        if (!isCloud()) return std::string();
        return lookup("vl_cloud_playback_speed_header", "", "rw.global.cloud_playback_speed_header",
                      CLOUD_PLAYBACK_SPEED_HEADER);
    });
}

std::string VeloraBTypeFeature::getCloudSuperResolutionBufMultiplyRatio() {
    return cached(&VeloraBTypeFeature::mCloudSuperResolutionBufMultiplyRatio, [this] {
        return lookup("vl_cloud_sr_buf_ratio", "rw.instance.cloud_sr_buf_ratio", "rw.global.cloud_sr_buf_ratio",
                      "2.0f");
    });
}

void VeloraBTypeFeature::appendRequestHeader(std::string& headers, const std::string& name, const std::string& value) {
    // A header already present wins and is not replaced. The comparison is case-sensitive.
    if (headers.find(name + ":") != std::string::npos) {
        VLOGW("key exist:%s", name.c_str());
        return;
    }
    // Values echo a server's response and the application's options: a line
    // break in them would smuggle further headers into the request.
    if (hasLineBreak(name) || hasLineBreak(value)) {
        VLOGW("header with a line break refused:%s", name.c_str());
        return;
    }
    headers.append(name).append(": ").append(value).append("\r\n");
}

void VeloraBTypeFeature::addCustomRequestHeadersIfNeeded(std::string& headers, PlayAction action, float speed) {
    if (!isCloud()) return;

    // An empty id is not kept, so an id set after the first request still gets into later ones.
    const std::string playId = cached(&VeloraBTypeFeature::mPlayId, [this] {
        return mSettings ? mSettings->get("rw.instance.velora_instance_id") : std::string();
    });
    if (!playId.empty()) appendRequestHeader(headers, HTTP_HEADER_PLAY_ID, playId);

    // The tolerance treats speeds such as 1.0005 as normal. A speed of 1.5 adds the value "1.5".
    if (std::fabs(static_cast<double>(speed) - 1.0) > 0.001) {
        // Large enough for any float: the greatest has 39 digits before the point, and sign,
        // point, one decimal and terminator bring that to 43 characters.
        char value[64];
        std::snprintf(value, sizeof value, "%.1f", static_cast<double>(speed));
        appendRequestHeader(headers, getPlaybackSpeedHeaderKey(), value);
    }

    std::string extraData;
    {
        // Copy under the lock, since dealWithCustomResponseHeader may replace the text from
        // another thread while the header is being built.
        std::lock_guard lock(mLock);
        extraData = mCloudVideoExtraData;
    }
    if (!extraData.empty()) appendRequestHeader(headers, CLOUD_VIDEO_EXTRA_DATA_HEADER, extraData);

    const std::string actionLine = getCloudActionHeader(action);
    // The action is a whole line and bypasses appendRequestHeader, so it needs its own line break
    // test; no duplicate check is made for it.
    if (!actionLine.empty() && !hasLineBreak(actionLine)) headers.append(actionLine).append("\r\n");
}

void VeloraBTypeFeature::dealWithCustomResponseHeader(const ResponseHeaderLookup& response,
                                                      const MediaMsgNotifier& mediaInfo) {
    // An empty lookup function gives empty texts, which count nothing and clear the extra data.
    const std::string flag = response ? response(CLOUD_VIDEO_FLAG_HEADER) : std::string();
    const std::string extra = response ? response(CLOUD_VIDEO_EXTRA_DATA_HEADER) : std::string();
    bool notify = false;
    {
        std::lock_guard lock(mLock);
        // Only the exact texts "0" and "1" are counted; a missing or different flag leaves both
        // counters alone.
        if (flag == "0") {
            ++mSuperResolutionNormalCount;
        } else if (flag == "1") {
            ++mSuperResolutionSpeedControlCount;
            notify = static_cast<bool>(mediaInfo);
        }
        // Every response overwrites this, so one without the header stops the echo in the requests
        // that follow.
        mCloudVideoExtraData = extra;
    }
    // Called after the lock is released: fetching the ratio locks mLock through cached, and the
    // callback may call into this object.
    if (notify) mediaInfo(kMediaMsgBufferRatio, 0, 0, getCloudSuperResolutionBufMultiplyRatio());
}

void VeloraBTypeFeature::onCollectStat(VeloraStat& stat) {
    int32_t speedControl = 0;
    int32_t normal = 0;
    {
        // Both counters are read under one lock so that they belong to the same moment; setStat
        // then runs without it. A zero count is not reported.
        std::lock_guard lock(mLock);
        speedControl = mSuperResolutionSpeedControlCount;
        normal = mSuperResolutionNormalCount;
    }
    if (speedControl > 0) stat.setStat(VeloraStat::STAT_KEY_SUPER_RESOLUTION_SPEED_CONTROL_COUNT, speedControl, true);
    if (normal > 0) stat.setStat(VeloraStat::STAT_KEY_SUPER_RESOLUTION_NORMAL_COUNT, normal, true);
}

}  // namespace velora
