#pragma once

// The description of what a player plays, as the application asks for it:
// container format, duration (in 10 ms units), bit rate and one entry per
// track built from the track's metadata store, written as one JSON object.
// Plain data; build and read it on one thread.
//
//   const std::string text = player.getVeloraMetaData().asJsonString();

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora {
class MediaMetaData;
}

namespace r2 {

struct VeloraMetaData {
    struct TrackInfo {
        TrackInfo() = default;
        // Reads the track's entries; absent ones keep the defaults below.
        explicit TrackInfo(const velora::MediaMetaData& meta);
        nlohmann::json asJsonObject() const;

        int32_t type = 0;
        int32_t index = 0;
        std::string title;
        std::string language;
        bool isPlugin = false;
        std::string resourceId;
        int32_t subType = -1;
        std::string codecName;
        int32_t sampleRate = 0;  // audio only
        int32_t channels = 0;    // audio only
    };

    std::string asJsonString() const;

    std::string format;
    int64_t duration = 0;  // 10 ms units
    int32_t bitrate = 0;
    std::string ip;
    std::string header;
    std::vector<TrackInfo> tracks;
};

}  // namespace r2
