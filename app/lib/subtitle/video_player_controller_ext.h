#pragma once

// The app's player operations on top of the plug-in's controller, all
// through the player's string options: subtitle time offset, online
// subtitles, subtitles off and the audio track. UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/lib/api/video_player_controller.h"

namespace app {

struct VideoPlayerControllerExt {
    static void updateSubtitleOffset(VideoPlayerController& player, int64_t offsetMs);
    // `done` runs once the description was handed over or given up.
    static void playOnlineSubtitle(VideoPlayerController& player, const std::string& url,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::string>& context,
                                   const std::optional<std::string>& fileName, std::function<void()> done = {});
    static void stopSubtitle(VideoPlayerController& player);
    static void selectAudioTrack(VideoPlayerController& player, int64_t index);
};

}  // namespace app
