#include "ostreo/r2/src/settings/global_settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/global_settings_internal.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace velora {
namespace {

constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"ro.global.version", kLibraryVersion},
    {"rw.global.raw_queue_bytes", "1"},
    {"rw.global.bufmsgque_waittime", "0"},
    {"rw.global.vl_timeout", "15000000"},
    {"ro.global.feature.mediacodec", "supported"},
    {"rw.global.enable_gif_record", "1"},
    {"rw.global.enable_jpg_cut", "1"},
    {"rw.global.enable_switch_video", "0"},
    {"rw.global.feature_smooth_switch_video", "1"},
    {"rw.global.play_speed_enable", "1"},
    {"ro.global.feature.m3u8_discontinuity", "1"},
    {"ro.global.feature.rendering_filter", "1"},
    {"ro.global.feature.media_file_transformer", "1"},
    {"ro.global.feature.media_file_transformer_for_all_formats", "1"},
    {"rw.global.feature.detect_black_margins", "1"},
    {"rw.global.enable_m3u8_to_mp4", "1"},
    {"rw.global.enable_m3u8_to_mp4_v2", "1"},
    {"rw.global.enable_hls_encrypt_key", "1"},
    {"rw.global.feature.preview_schedule", "1"},
    {"rw.global.feature.preview_schedule_v2", "1"},
    {"rw.global.enable_av_isolate", "1"},
    {"ro.global.feature.cached_file_protocol", "1"},
    {"rw.global.feature_live_catch_up_frame", "1"},
    {"rw.global.feature_adaptive_stream", "1"},
    {"ro.global.feature.audio_filter", "1"},
    {"ro.global.feature.gl_hw_rendering", "1"},
    {"ro.global.feature.hls_resolution_info", "1"},
    {"ro.global.feature.player_preload", "1"},
    {"ro.global.feature.video_corner", "1"},
    {"ro.global.feature.select_audio", "1"},
    {"ro.global.feature.media_byte_offset", "1"},
    {"ro.global.feature.high_fps_rendering", "1"},
    {"ro.global.feature.control_cmd", "1"},
    {"ro.global.feature_smooth_switch_live_video", "1"},
    {"ro.global.feature.select_subtitle", "1"},
    {"ro.global.feature.subtitle_time_diff", "1"},
    {"ro.global.feature.plugin_subtitle", "1"},
    {"ro.global.feature.subtitle_format_sup", "1"},
    {"ro.global.feature.to_m3u8_transcoding", "1"},
    {"ro.global.feature.cloud_m3u8", "1"},
    {"ro.global.feature.live_low_latency", "1"},
    {"ro.global.feature.stream_video_thumbnail", "1"},
    {"ro.global.feature.cloud_super_resolution", "1"},
    {"ro.global.feature.dolby_vision", "1"},
};
static_assert(std::size(kDefaults) == 44);

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kMiB = 1'048'576;

// Application numbers can be huge; saturate instead of overflowing.
int64_t saturatingMul(int64_t value, int64_t factor) {
    int64_t out = 0;
    if (__builtin_mul_overflow(value, factor, &out)) {
        return value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
}

// Last value given to "rw.global.foreground_change"; -1 before any.
std::atomic<int32_t> gForegroundState{-1};

std::shared_ptr<CleanParam> preset(int32_t minFreeMb, int32_t protectNum, int64_t fullDeleteSeconds,
                                   int64_t defaultProtectSeconds, int64_t watchLaterProtectSeconds,
                                   int64_t maxCacheOccupiedBytes) {
    auto p = std::make_shared<CleanParam>();
    p->minFreeMb = minFreeMb;
    p->protectNum = protectNum;
    p->fullDeleteTime = saturatingMul(fullDeleteSeconds, kUsPerSecond);
    p->defaultProtectTime = defaultProtectSeconds * kUsPerSecond;
    p->watchLaterProtectTime = watchLaterProtectSeconds * kUsPerSecond;
    p->cleanOutOfControl = true;
    p->maxReservedOccupied = 200 * kMiB;
    p->maxCacheOccupiedBytes = maxCacheOccupiedBytes;
    return p;
}

constexpr int64_t kDefaultMaxCacheBytes = 3 * 1024 * kMiB;
constexpr int64_t kOneDay = 86'400;
constexpr int64_t kFifteenDays = 1'296'000;

void queueClean(std::shared_ptr<CleanParam> param) {
    if (auto clean = globalHook(&GlobalActionHooks::cleanAsync)) clean(0, std::move(param), true);
}

template <class F, class... Args>
void callHook(F GlobalActionHooks::*member, Args&&... args) {
    if (auto hook = globalHook(member)) hook(std::forward<Args>(args)...);
}

int saveDir(std::function<bool(const std::string&)> GlobalActionHooks::*member, const std::string& value) {
    auto hook = globalHook(member);
    return hook && hook(value) ? 1 : 0;
}

int32_t numberOf(const std::string& value) { return option_number::leadingInt32OrZero(value); }

// A side-effect key's action. nullopt means "not handled: store the value".
using GlobalAction = std::optional<int> (*)(const std::string& value);

const std::unordered_map<std::string_view, GlobalAction>& globalActions() {
    static const std::unordered_map<std::string_view, GlobalAction> actions{
        {"rw.global.prune_cache",
         [](const std::string& v) -> std::optional<int> {
             if (v != "true") return std::nullopt;
             queueClean(preset(200, 0, 0, 0, 0, kDefaultMaxCacheBytes));
             return 0;
         }},
        {"rw.global.prune_cache_expired",
         [](const std::string& v) -> std::optional<int> {
             auto seconds = option_number::leadingInt(v);
             if (!seconds) {
                 VLOGD("expire_time not valid");
                 return -1;
             }
             queueClean(preset(200, 2, *seconds, 300, kFifteenDays, kDefaultMaxCacheBytes));
             return 0;
         }},
        {"rw.global.prune_cache_to_free",
         [](const std::string& v) -> std::optional<int> {
             auto mb = option_number::leadingInt(v);
             if (!mb) {
                 VLOGD("free_mb not valid");
                 return -1;
             }
             queueClean(preset(numberOf(v), 2, kOneDay, 300, kFifteenDays, kDefaultMaxCacheBytes));
             return 0;
         }},
        {"rw.global.prune_to_max_cache_size",
         [](const std::string& v) -> std::optional<int> {
             int64_t maxBytes = v.empty() ? kDefaultMaxCacheBytes : saturatingMul(option_number::leadingIntOrZero(v), kMiB);
             queueClean(preset(200, 2, kOneDay, 300, kFifteenDays, maxBytes));
             return 0;
         }},
        {"rw.global.foreground_change",
         [](const std::string& v) -> std::optional<int> {
             VLOGD("foregroundChange:%s", v.c_str());
             int32_t n = numberOf(v);
             if (gForegroundState.exchange(n) == n) return 0;
             if (n == 0) callHook(&GlobalActionHooks::cleanAsyncWithDefaultParam, int64_t{0});
             return 0;
         }},
        {"rw.global.cache_dir",
         [](const std::string& v) -> std::optional<int> { return saveDir(&GlobalActionHooks::setConfigCacheDir, v); }},
        {"rw.global.download_cache_dir",
         [](const std::string& v) -> std::optional<int> {
             return saveDir(&GlobalActionHooks::setConfigDownloadDir, v);
         }},
        {"rw.global.dump_rd_dir",
         [](const std::string& v) -> std::optional<int> {
             return saveDir(&GlobalActionHooks::setConfigDumpFileDir, v);
         }},
        {"rw.global.clean_dump_rd",
         [](const std::string&) -> std::optional<int> {
             callHook(&GlobalActionHooks::deleteDumpFiles, 0, -1);
             return 0;
         }},
        {"rw.global.private_files_dir",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::initStoragePath, v);
             return 0;
         }},
        {"rw.global.add_watch_later",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::addWatchLater, v);
             return 0;
         }},
        {"rw.global.remove_watch_later",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::removeWatchLater, v);
             return 0;
         }},
        {"rw.global.pre_connect",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::processPreConnect, v);
             return 0;
         }},
        {"rw.global.pre_dns_record",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::parsePreDnsRecord, v);
             return 0;
         }},
        {"rw.global.disable_cache_protocol_host_list",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::parseDisableCacheProtocolHostList, v);
             return 0;
         }},
        {"rw.global.connectivity_network_type",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setNetworkType, numberOf(v));
             return 0;
         }},
        {"rw.global.connectivity_network_subtype",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setNetworkSubType, numberOf(v));
             return 0;
         }},
        {"rw.global.network_module_type",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setNetModuleType, numberOf(v));
             return 0;
         }},
        {"rw.global.runtime_loglevel",
         [](const std::string& v) -> std::optional<int> {
             turbo::setRuntimeLogLevel(numberOf(v));
             return 0;
         }},
        {"rw.global.intercept_host_list",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::parseInterceptHostList, v);
             return 0;
         }},
        {"rw.global.thread_idle_time_s",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setThreadIdleTimeUs, int64_t{numberOf(v)} * kUsPerSecond);
             return 0;
         }},
        {"rw.global.thread_idle_count",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setThreadIdleCount, numberOf(v));
             return 0;
         }},
        {"rw.global.thread_idle_max_count",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::setThreadIdleMaxCount, numberOf(v));
             return 0;
         }},
        {"rw.global.enable_vllog_listener",
         [](const std::string& v) -> std::optional<int> {
             callHook(&GlobalActionHooks::enableLogListener, v == "1");
             return 0;
         }},
    };
    return actions;
}

std::string hookText(std::function<std::string()> GlobalActionHooks::*member) {
    auto hook = globalHook(member);
    return hook ? hook() : std::string();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::mutex& getGlobalSettingsLock() {
    static std::mutex lock;
    return lock;
}

GlobalSettingsMap* getGlobalSettings() {
    static GlobalSettingsMap* store = [] {
        std::lock_guard lock(getGlobalSettingsLock());
        auto* map = new GlobalSettingsMap();  // lives until the process ends
        for (const auto& [key, value] : kDefaults) map->emplace(key, value);
        return map;
    }();
    return store;
}

std::mutex& globalHooksLock() {
    static std::mutex lock;
    return lock;
}

GlobalActionHooks& globalHooksUnlocked() {
    // The runtime and player-configuration targets live in this library's own
    // dependencies; the others are installed by their subsystems when those start.
    static GlobalActionHooks hooks = [] {
        GlobalActionHooks h;
        h.setConfigCacheDir = &PlayerConfig::setConfigCacheDir;
        h.setConfigDownloadDir = &PlayerConfig::setConfigDownloadDir;
        h.setConfigDumpFileDir = &PlayerConfig::setConfigDumpFileDir;
        h.initStoragePath = &PlayerConfig::initStoragePath;
        h.getConfigCacheDir = &PlayerConfig::getConfigCacheDir;
        h.getCacheFileDir = &PlayerConfig::getCacheFileDir;
        h.getDownloadFileDir = &PlayerConfig::getDownloadFileDir;
        h.setThreadIdleTimeUs = [](int64_t us) { turbo::TaskQueueHelper::setThreadIdleTimeUs(us); };
        h.setThreadIdleCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleCount(count); };
        h.setThreadIdleMaxCount = [](int count) { turbo::TaskQueueHelper::setThreadIdleMaxCount(count); };
        h.enableLogListener = [](bool on) { enableVeloraLogListener(on); };
        return h;
    }();
    return hooks;
}

void updateGlobalActionHooks(const std::function<void(GlobalActionHooks&)>& edit) {
    std::lock_guard lock(globalHooksLock());
    edit(globalHooksUnlocked());
}

int SettingsBase::setGlobal(const std::string& key, const std::string& value) {
    if (key.empty()) return -1;
    const auto& actions = globalActions();
    if (auto it = actions.find(key); it != actions.end()) {
        if (std::optional<int> result = it->second(value)) return *result;
    }
    if (key.find(".global.") == std::string::npos) return 0;
    GlobalSettingsMap* store = getGlobalSettings();
    std::lock_guard lock(getGlobalSettingsLock());
    (*store)[key] = value;
    return 0;
}

std::string SettingsBase::getGlobal(const std::string& key, const std::string& param) {
    if (GlobalInfo::checkIfGlobalInfo(key)) return GlobalInfo::getGlobalInfo(key);
    if (key == "rw.global.cache_dir") return hookText(&GlobalActionHooks::getConfigCacheDir);
    if (key == "ro.global.cache_storage_path") return hookText(&GlobalActionHooks::getCacheFileDir);
    if (key == "ro.global.download_cache_storage_path") return hookText(&GlobalActionHooks::getDownloadFileDir);
    if (key == "rw.global.runtime_loglevel") return std::to_string(turbo::runtimeLogLevel());
    if (key == "ro.global.get_device_info") {
        const std::string what = lower(param);
        if (what == "gpu") return turbo::PlatformUtils::getGPUName();
        if (what == "cpu") return turbo::PlatformUtils::getCpuName();
        if (what == "opengl") return turbo::PlatformUtils::getOpenGLVersion();
        return {};
    }
    GlobalSettingsMap* store = getGlobalSettings();
    std::lock_guard lock(getGlobalSettingsLock());
    auto it = store->find(key);
    return it == store->end() ? std::string() : it->second;
}

}  // namespace velora
