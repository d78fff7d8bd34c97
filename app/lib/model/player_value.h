#pragma once

// The values of one play that the controller publishes and the store keeps:
// the play configuration, the player's immutable value and the named state
// events. Plain values, below both the controller and the store. UI thread
// only.
//
//   auto next = value.copyWith({.isPlaying = true});

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/core/video_player_platform.h"
#include "app/lib/model/player_model.h"

namespace app {

enum class PanelType { defaultPanel };

// The play configuration the app builds for each play.
struct VideoSource {
    std::string title{};
    std::string url{};
    std::map<std::string, std::string> headers{};
    DataSourceType dataSourceType = DataSourceType::network;
    PanelType panelType = PanelType::defaultPanel;
    bool isSystemPlayer = false;
    bool multiPlayer = true;
    bool preciseSeek = true;
    std::optional<embedding::ValueMap> options{};

    VideoSource copyWith(embedding::ValueMap newOptions) const {
        VideoSource copy;
        copy.title = title;
        copy.url = url;
        copy.headers = headers;
        copy.options = std::move(newOptions);
        return copy;
    }
};

struct VideoPlaySpeed {
    double speed = 1.0;
};

class VideoPlayerValue {
public:
    // Each present field replaces the current one in copyWith.
    struct Changes {
        std::optional<std::vector<DurationRange>> buffered{};
        std::optional<bool> completed{};
        std::optional<bool> disposed{};
        std::optional<Duration> duration{};
        std::optional<bool> fullScreen{};
        std::optional<bool> isBuffering{};
        std::optional<bool> isFirstFrame{};
        std::optional<bool> isLooping{};
        std::optional<bool> isPlayed{};
        std::optional<bool> isPlaying{};
        std::optional<std::string> metaData{};
        std::optional<bool> needFristFrameCallback{};
        std::optional<int64_t> percent{};
        std::optional<Duration> position{};
        std::optional<VideoSize> size{};
        std::optional<VideoPlaySpeed> speed{};
        std::optional<VideoSource> videoSource{};
        std::optional<double> volume{};
    };

    std::optional<Duration> duration;
    std::optional<std::string> metaData;
    Duration position{0};
    std::vector<DurationRange> buffered;
    bool isPlaying = false;
    bool isPlayed = false;
    bool isLooping = false;
    bool isBuffering = false;
    bool isFirstFrame = false;
    bool needFristFrameCallback = false;
    double volume = 1.0;
    std::optional<std::string> errorDescription;
    std::optional<VideoSize> size;
    bool fullScreen = false;
    int64_t percent = 0;
    VideoPlaySpeed speed;
    bool disposed = false;
    std::optional<VideoSource> videoSource;
    bool completed = false;

    static VideoPlayerValue erroneous(std::string description) {
        VideoPlayerValue value;
        value.errorDescription = std::move(description);
        return value;
    }
    VideoPlayerValue copyWith(const Changes& changes) const;
    double aspectRatio() const { return size && size->height != 0 ? size->width / size->height : 1.0; }
    std::string toString() const;
};

// A named event with its parameters. Events whose parameter is the player's
// value ("onPlayerValueUpdate", "onStart", "onStat") carry it in `value`;
// an error the facade made travels in `error`.
struct VideoStateEvent {
    std::string name{};
    embedding::ValueMap params{};
    std::optional<VideoPlayerValue> value{};
    std::optional<ErrorInfo> error{};
    // False for an event sent without parameters.
    bool hasParams = true;
};

}  // namespace app
