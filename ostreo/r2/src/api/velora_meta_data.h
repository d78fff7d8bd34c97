#pragma once

// The description of the opened media that getMetaData hands the host, and
// its JSON text. A plain record: the player core fills one per request.

#include <cstdint>
#include <string>
#include <vector>

namespace r2 {

struct VeloraMetaData {
    struct TrackInfo {
        int32_t type = 0;  // 1 video, 2 audio, 3 subtitle
        int32_t index = 0;
        std::string title;
        std::string language;
        bool isPlugin = false;
        std::string resourceId;
        int32_t subType = -1;
        std::string codecName;
        int32_t sampleRate = 0;  // audio only
        int32_t channels = 0;    // audio only

        // Keys "track_*", plus "audio_sample_rate" and "audio_channels" for audio.
        std::string asJsonObject() const;
    };

    std::string format;
    int64_t duration = 0;  // hundredths of a second
    int32_t bitrate = 0;
    std::string ip;
    std::string header;
    std::vector<TrackInfo> tracks;

    // "tracks" only when there are tracks.
    std::string asJsonString() const;
};

}  // namespace r2
