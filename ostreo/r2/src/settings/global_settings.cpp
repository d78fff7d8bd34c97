/*
 * Holds the process-wide option store and the two entry points that read and write it. A write
 * goes to the key's handler first and reaches the store when there is none or it declines. A read
 * tries the cache queries, then the handler, then the device names, and last the store. Handlers
 * and queries run without the store lock, which covers just the map access.
 */
#include "ostreo/r2/src/settings/global_settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ostreo/r2/src/settings/global_info.h"
#include "ostreo/r2/src/settings/option_number.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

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
// Adding or removing a row means changing this number too. Keys must also be distinct, since
// emplace keeps the first of two equal keys and drops the other without notice.
static_assert(std::size(kDefaults) == 44);

// Takes unsigned char because std::tolower is undefined for negative values, which plain char can
// hold for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::mutex& getGlobalSettingsLock() {
    static std::mutex lock;
    return lock;
}

// The first call takes the settings lock itself to fill the map, so it must be made without
// holding that lock, which is not recursive.
GlobalSettingsMap* getGlobalSettings() {
    static GlobalSettingsMap* store = [] {
        std::lock_guard lock(getGlobalSettingsLock());
        auto* map = new GlobalSettingsMap();  // lives until the process ends
        for (const auto& [key, value] : kDefaults) map->emplace(key, value);
        return map;
    }();
    return store;
}

// Returns -1 for an empty key, the handler's own status when it handled the write, and 0
// otherwise. The status differs by key: a directory key answers 1 for success, a plain write 0.
int SettingsBase::setGlobal(const std::string& key, const std::string& value) {
    if (key.empty()) return -1;
    if (auto handler = findGlobalKey(key); handler && handler->set) {
        // An empty optional means the handler declined, and the value goes on to be stored.
        if (std::optional<int> result = handler->set(value)) return *result;
    }
    // Other keys are accepted with 0 but not kept, so a later read of them gives an empty string.
    if (key.find(".global.") == std::string::npos) return 0;
    // Fetched before locking, because the first fetch locks the same mutex.
    GlobalSettingsMap* store = getGlobalSettings();
    std::lock_guard lock(getGlobalSettingsLock());
    (*store)[key] = value;
    return 0;
}

// The order matters: a computed answer hides a stored value under the same key. param is used for
// the device query alone.
std::string SettingsBase::getGlobal(const std::string& key, const std::string& param) {
    if (GlobalInfo::checkIfGlobalInfo(key)) return GlobalInfo::getGlobalInfo(key);
    if (auto handler = findGlobalKey(key); handler && handler->get) return handler->get();
    if (key == "ro.global.get_device_info") {
        // Case is ignored, so "CPU" and "cpu" ask for the same name; an unknown word gives an
        // empty string.
        const std::string what = lower(param);
        if (what == "gpu") return turbo::PlatformUtils::getGPUName();
        if (what == "cpu") return turbo::PlatformUtils::getCpuName();
        if (what == "opengl") return turbo::PlatformUtils::getOpenGLVersion();
        return {};
    }
    GlobalSettingsMap* store = getGlobalSettings();
    std::lock_guard lock(getGlobalSettingsLock());
    auto it = store->find(key);
    // The value is copied while the lock is still held, so a concurrent write cannot change it
    // under the caller.
    return it == store->end() ? std::string() : it->second;
}

}  // namespace velora
