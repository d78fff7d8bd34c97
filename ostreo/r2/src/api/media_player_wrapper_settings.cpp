// The wrapper's instance options and commands: a few command keys are
// answered here, the rest go to the current core player; every pair is
// recorded in the instance settings. Log lines carry redacted values only:
// they reach the host's log listener.

#include <cstdlib>
#include <string>

#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

constexpr char kVeloraStrKey[] = "rw.instance.velora_str";

bool isFilterCommand(const std::string& key) {
    return key == "rw.instance.add_filter" || key == "rw.instance.remove_filter" ||
           key == "rw.instance.enable_filter" || key == "rw.instance.disable_filter" ||
           key == "rw.instance.update_filter_parameters" || key == "rw.instance.replace_filter_parameters";
}

}  // namespace

int MediaPlayerWrapper::setVeloraSetting(const std::string& key, const std::string& value) {
    VLOGD("key:%s, value:%s", key.c_str(), redactedOptionValue(key, value).c_str());
    if (key == kVeloraStrKey) {
        if (!_veloraArgv.empty()) _veloraArgv += '&';
        _veloraArgv += value;
        return 0;
    }
    if (key == "rw.instance.smooth_switch_video") {
        auto [uri, headers, options] = velora::StringUtils::parseSwitchVideoOptionValue(value);
        if (uri.empty()) {
            // Full-width commas (U+FF0C) in this text.
            VLOGE(
                "smooth switch video\xEF\xBC\x8C"
                "parse option error\xEF\xBC\x8C value:%s",
                redactedOptionValue(key, value).c_str());
        }
        return smoothSwitchVideo(uri, headers, options) ? 0 : -1;
    }
    if (key == "rw.instance.ext_info") {
        _extInfo += value;
        return _settings->set(key, _extInfo);
    }
    if (key == "rw.instance.stat_level") return _settings->set(key, value);
    if (key == "rw.instance.switch_video") {
        // Every later switch of this wrapper ends through the old callback.
        _oldSwitchApi = true;
        (void)smoothSwitchVideo(value, {}, {});
        return _settings->set(key, value);
    }
    if (key == "rw.instance.set_play_begin_time_ms") {
        const long long ms = std::strtoll(value.c_str(), nullptr, 10);
        if (ms >= 1) {
            std::lock_guard lock(_playerLock);
            _userPlayBeginTimeUs = ms * 1000;
            if (_mediaPlayer) _mediaPlayer->setUserPlayBeginTimeUs(_userPlayBeginTimeUs);
        }
        return _settings->set(key, value);
    }
    // No GL filter chain in this build: the filter commands are only recorded.
    if (isFilterCommand(key)) return _settings->set(key, value);
    {
        std::lock_guard lock(_playerLock);
        if (_mediaPlayer && !_interrupted.load()) {
            // During a switch the option waits for the player that survives.
            if (_switchPlayer) {
                _pendingSwitchSettings[key] = value;
            } else {
                _mediaPlayer->setVeloraSetting(key, value);
            }
        }
    }
    return _settings->set(key, value);
}

std::string MediaPlayerWrapper::getVeloraSetting(const std::string& key, const std::string& param) {
    std::call_once(_argsAppliedForGet, [this] {
        const std::string ext = getStringExtValue("velora_str");
        if (!ext.empty()) _settings->parseExtArg(ext);
        if (!_veloraArgv.empty()) _settings->setVeloraArgv(kVeloraStrKey, _veloraArgv, false);
    });
    if (!_interrupted.load() && !_stopped.load()) {
        std::lock_guard lock(_playerLock);
        if (_mediaPlayer && !_interrupted.load() && !_stopped.load()) return _mediaPlayer->getVeloraSetting(key, param);
    }
    return _settings->get(key, param);
}

int MediaPlayerWrapper::setVeloraGlobalSetting(const std::string& key, const std::string& value) {
    return velora::SettingsBase::setGlobal(key, value);
}

std::string MediaPlayerWrapper::getVeloraGlobalSetting(const std::string& key, const std::string& param) {
    // No video filter is built into this library.
    if (key == "rw.global.has_filter") return "0";
    return velora::SettingsBase::getGlobal(key, param);
}

}  // namespace r2
