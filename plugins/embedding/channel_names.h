#pragma once

// One constant per channel name, shared by the plug-ins and the UI side.

#include <cstdint>
#include <string>
#include <string_view>

namespace embedding {

// The conventional prefix of this embedding's channel names.
inline constexpr std::string_view kChannelPrefix = "pellam.io";

inline constexpr std::string_view kVideoPlayerChannel = "pellam.io/taqoVideoPlayer";
inline constexpr std::string_view kAppMonitorChannel = "qo.pellam.io/appMonitor";
// The monitor's own channel: "getRefreshRate", the display's rate in Hz.
inline constexpr std::string_view kHighAvailableChannel = "high_available";

// "pellam.io/videoPlayer/videoEvents<id>" and ".../extendEvents<id>".
inline std::string videoEventsChannel(int64_t textureId) {
    return std::string(kChannelPrefix) + "/videoPlayer/videoEvents" + std::to_string(textureId);
}
inline std::string extendEventsChannel(int64_t textureId) {
    return std::string(kChannelPrefix) + "/videoPlayer/extendEvents" + std::to_string(textureId);
}

}  // namespace embedding
