// The data source's part in same-source switch suggestions: it makes the
// play's manager when configured, hands it to the download side and passes
// its suggestions on to the player.

#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace velora {

void FFmpegDataSource::initSuggestSwitchManager() {
    const std::string config = _settings ? _settings->get("rw.instance.suggest_switch_same_source_config") : "";
    if (config.empty()) return;
    auto manager = std::make_shared<r2::SuggestSwitchSameSourceManager>(
        std::static_pointer_cast<r2::SuggestSwitchSameSourceHandler>(shared_from_this()), _clock);
    manager->updateConfig(config);
    std::lock_guard lock(_suggestMutex);
    _suggestSwitchManager = std::move(manager);
}

void FFmpegDataSource::stopSuggestSwitchManager() {
    if (auto manager = suggestSwitchManager()) manager->stop();
}

std::shared_ptr<r2::SuggestSwitchSameSourceManager> FFmpegDataSource::suggestSwitchManager() {
    std::lock_guard lock(_suggestMutex);
    return _suggestSwitchManager;
}

std::shared_ptr<SuggestSwitchSameSourceManager> FFmpegDataSource::getSuggestSwitchSameSourceManager() {
    return suggestSwitchManager();
}

void FFmpegDataSource::onSuggestSwitchSameSource(int type, int reason, const std::string& detail) {
    if (DataSourcePlayer* player = _mediaPlayer) player->onSuggestSwitchSameSource(type, reason, detail);
}

}  // namespace velora
