// The data source's part of the play's statistics.

#include <memory>

#include "ostreo/r2/src/ffmpeg_data_source.h"
#include "ostreo/r2/src/ffmpeg_media_track.h"
#include "ostreo/r2/src/player/suggest_switch_same_source_manager.h"

namespace velora {

void FFmpegDataSource::statCommit(bool isExit, const std::shared_ptr<VeloraStat>& stat) {
    (void)isExit;  // only the data source's own buffering and network figures depend on it
    if (!stat) return;
    // Tracks write while they may still decode; each reads its own counters.
    for (const auto& track : tracksSnapshot()) {
        if (track) track->onCollectStat(stat);
    }
    if (auto manager = suggestSwitchManager()) manager->collectStat(stat);
}

}  // namespace velora
