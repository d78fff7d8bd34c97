// The wrapper's instance options and commands: a few command keys are
// answered here, the rest go to the current core player; every pair is
// recorded in the instance settings. Log lines carry redacted values only:
// they reach the host's log listener.

#include <cstdlib>
#include <memory>
#include <string>

#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/api/log_redaction.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"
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

// Hands one filter command to the GL consumer's chain; the consumer posts
// the work to its render loop.
void applyFilterCommand(d2::GLVideoConsumer& consumer, const std::string& key, const std::string& value) {
    if (key == "rw.instance.add_filter") {
        // An unknown type makes no filter: the chain stays as it is.
        if (std::shared_ptr<d2::GLFilter> filter = d2::GLFilterHelper::create(value)) consumer.addFilter(filter);
        return;
    }
    if (key == "rw.instance.update_filter_parameters" || key == "rw.instance.replace_filter_parameters") {
        std::string name;
        std::string type;
        d2::FilterParameters parameters;
        d2::GLFilterHelper::parseFilterNameAndParams(value, name, type, parameters);
        if (!name.empty()) {
            consumer.updateFilterParameters(name, parameters, key == "rw.instance.replace_filter_parameters");
        }
        return;
    }
    const std::string name = d2::GLFilterHelper::parseFilterName(value);
    if (key == "rw.instance.remove_filter") {
        consumer.removeFilter(name);
    } else if (key == "rw.instance.enable_filter") {
        consumer.enableFilter(name);
    } else {
        consumer.disableFilter(name);
    }
}

// A bound on the commands kept for consumers made later.
constexpr size_t kMaxFilterCommands = 1024;

}  // namespace

void MediaPlayerWrapper::applyFilterCommandsLocked(velora::VideoConsumer* consumer) {
    if (consumer == nullptr || consumer->getConsumerType() != velora::GLVideoConsumer::kConsumerTypeGL) return;
    auto* gl = dynamic_cast<d2::GLVideoConsumer*>(consumer);
    if (gl == nullptr) return;
    for (const auto& [key, value] : _filterCommands) applyFilterCommand(*gl, key, value);
}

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
    if (isFilterCommand(key)) {
        // Only a GL consumer has a chain; one made later gets the commands
        // given before it.
        std::lock_guard consumerLock(_consumerLock);
        if (_filterCommands.size() < kMaxFilterCommands) {
            _filterCommands.emplace_back(key, value);
        } else {
            VLOGW("too many filter commands, %s not kept for a later consumer", key.c_str());
        }
        if (_videoConsumer && _videoConsumer->getConsumerType() == velora::GLVideoConsumer::kConsumerTypeGL) {
            if (auto* gl = dynamic_cast<d2::GLVideoConsumer*>(_videoConsumer.get()))
                applyFilterCommand(*gl, key, value);
        }
        return _settings->set(key, value);
    }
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
    if (key == "rw.global.has_filter") return d2::GLFilterHelper::hasFilter(param) ? "1" : "0";
    return velora::SettingsBase::getGlobal(key, param);
}

}  // namespace r2
