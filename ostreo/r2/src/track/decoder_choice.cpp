/*
 * Turns playback options and stream properties into decoder decisions. The lookup tries a platform
 * audio decoder by name, then falls back to the default for the codec id. The hardware rule is a
 * chain: outright bans come first, then three layered switches, then a length and size test if the
 * switches leave it open, and last a device list that can only turn a yes into a no. The
 * native-render answer reaches that rule through the query, as the default beneath the switches.
 */
#include "ostreo/r2/src/track/decoder_choice.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/utils/device_info_checker.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// Compares whole elements, so "b" is not found in "a,bc". Spaces are not trimmed and count as part
// of an element.
bool choiceListHas(const std::string& list, const std::string& item) {
    size_t start = 0;
    // The bound includes the size itself: after the comma in "a," start is 2, still a valid
    // position, and the empty last element is compared too.
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        if (list.compare(start, end - start, item) == 0) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// The result is null for null parameters and also when libavcodec has no decoder for the codec id,
// so callers must check it.
const AVCodec* findDecoder(const AVCodecParameters* parameters, const VeloraSettings* settings) {
    if (parameters == nullptr) return nullptr;
    if (settings != nullptr && parameters->codec_type == AVMEDIA_TYPE_AUDIO &&
        settings->getSettingValue("use_hw_adecoder", "") == "1") {
        const char* name = nullptr;
        switch (parameters->codec_id) {
            case AV_CODEC_ID_AAC:
                name = "aac_at";
                break;
            case AV_CODEC_ID_AC3:
                name = "ac3_at";
                break;
            case AV_CODEC_ID_EAC3:
                name = "eac3_at";
                break;
            default:
                break;
        }
        // The platform decoders exist only in some builds; without them the
        // ordinary decoder of the codec serves.
        const AVCodec* platform = name != nullptr ? avcodec_find_decoder_by_name(name) : nullptr;
        VLOGI("tried finding hw audio decoder:%p, codedId:%d", static_cast<const void*>(platform),
              static_cast<int>(parameters->codec_id));
        if (platform != nullptr) return platform;
    }
    return avcodec_find_decoder(parameters->codec_id);
}

bool isNativeRenderPreferred(const VeloraSettings* settings, bool isVideo, bool isPictureTrack) {
    if (!isVideo || isPictureTrack || settings == nullptr) return false;
    return settings->get("rw.instance.native_render") == "1";
}

bool shouldUseHwDecoder(const VeloraSettings* settings, const HwDecoderQuery& q) {
    if (!q.isVideo || q.isPictureTrack) return false;
    auto get = [&](const char* key) { return settings != nullptr ? settings->get(key) : std::string(); };
    auto getInt = [&](const char* key, int def) { return settings != nullptr ? settings->getInt32(key, def) : def; };
    if (q.durationUs < 1) {
        const std::string disableLive = get("vl_hwa_disable_live");
        VLOGD("disableLiveValue:%s, useHwCodec:%s", disableLive.c_str(), disableLive == "1" ? "false" : "true");
        if (disableLive == "1") return false;
    } else {
        const std::string unit = get("rw.instance.business_unit");
        const std::string disabled = get("vl_hwa_disable_business");
        // A playback without a unit passes even when the list is "*", because both strings must be
        // non-empty.
        if (!unit.empty() && !disabled.empty() && (disabled == "*" || choiceListHas(disabled, unit))) return false;
    }
    const int c = getInt("vl_hwa_enable", -1);
    const int g = getInt("rw.global.vl_hwa_enable", -1);
    const int i = getInt("rw.instance.vl_hwa_enable", -1);
    // Each switch overrides the one before it, and a negative value means unset. With c = 1, g = 0
    // and i = -1, e1 is true, e2 is false and use is false.
    const bool e1 = c >= 0 ? c == 1 : q.nativeRenderPreferred;
    const bool e2 = g >= 0 ? g == 1 : e1;
    const bool use = i >= 0 ? i == 1 : e2;
    bool answer = true;
    // An explicit 0 has to be told apart from unset, since both can leave use false: the 0 settles
    // the answer, while all unset without native rendering goes on to the size test.
    if (use || c == 0 || g == 0 || i == 0) {
        answer = use;
    } else {
        const int minDurationSec = getInt("vl_dec_cfg_min_dur_sec", 300);
        // Short and small videos go to software. With the defaults, 120 s at 720x480 is refused,
        // while 120 s at 1920x1080 or exactly 300 s at any size is kept. Live streams skip this
        // test.
        if (q.durationUs > 0 && static_cast<int32_t>(q.durationUs / 1000000) < minDurationSec) {
            const int minDimension = getInt("vl_dec_cfg_min_dimen", 1280);
            const int largest = std::max(std::max(q.width, q.codedWidth), std::max(q.height, q.codedHeight));
            if (largest < minDimension) answer = false;
        }
    }
    // Running last, a device match overrules even an instance switch of 1.
    if (answer && settings != nullptr) {
        const std::string forced = settings->getSettingValue("vl_force_sw_dec_cfg", "rw.instance.force_sw_dec_cfg",
                                                             "rw.global.force_sw_dec_cfg", "");
        if (!forced.empty() && r2::DeviceInfoChecker::matchCurrentDeviceInfo(forced, true)) {
            VLOGI("device is forced to use SW decoder");
            answer = false;
        }
    }
    VLOGI("hwa_cd_enable:%d, hwa_instance_enable:%d, hwa_global_enable:%d, useHwCodec:%d", c, i, g, answer ? 1 : 0);
    return answer;
}

}  // namespace velora
