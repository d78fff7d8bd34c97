#pragma once

// The state of one play as the widgets see it, its four reducers and the
// statistics middleware, which keeps the play statistics and builds the
// start, stop, click and performance records for an optional observer.
// UI thread only.
//
//   auto store = makeVideoStore(clock);
//   store->dispatch(StatAction{.event = {"onStartLoading", {}}});

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/lib/core/clock.h"
#include "app/lib/model/player_model.h"
#include "app/lib/model/player_value.h"
#include "app/lib/store/store.h"

namespace app {

enum class ShellState { Init = 0, Video = 1 };

// A record: keys in their order.
using StatRecord = std::vector<std::pair<std::string, std::string>>;

// Receives the records of a play.
class VideoStatObserver {
public:
    virtual ~VideoStatObserver() = default;
    virtual void onStartRecord(const StatRecord& record) = 0;
    virtual void onStopRecord(const StatRecord& record) = 0;
    virtual void onClickRecord(const StatRecord& record) = 0;
    virtual void onPerformanceRecord(const StatRecord& record) = 0;
};

struct StatInfo {
    // Each present field replaces the current one in copyWidth.
    struct Changes {
        std::optional<int64_t> autoPlay{};
        std::optional<std::string> code{};
        std::optional<std::string> complete{};
        std::optional<int64_t> duration{};
        std::optional<std::string> height{};
        std::optional<int64_t> lastProgressTime{};
        std::optional<int64_t> loadStartTime{};
        std::optional<int64_t> loop{};
        std::optional<int64_t> playTime{};
        std::optional<std::string> result{};
        std::optional<std::string> screen{};
        std::optional<int64_t> startPos{};  // accepted and ignored
        std::optional<std::string> width{};
    };

    std::optional<int64_t> duration;
    int64_t playTime = 0;
    int64_t loop = 1;
    int64_t autoPlay = 0;  // reported as "auto"
    std::optional<std::string> result;
    std::optional<std::string> code;
    int64_t lastProgressTime = 0;
    std::optional<int64_t> playPosition = 0;
    std::optional<int64_t> loadStartTime;
    std::optional<std::string> complete;
    std::string currentScene = "default";
    std::optional<int64_t> lastPlayTime;
    std::map<std::string, int64_t> playTimeSceneMap;
    std::optional<std::string> screen;
    std::optional<std::string> width;
    std::optional<std::string> height;

    StatInfo copyWidth(const Changes& changes) const;
    // Closes the current scene's play time into the scene map.
    void closeScene();
};

struct VideoState {
    std::optional<VideoSource> source;
    std::optional<PlayerState> playerState;
    std::optional<ErrorInfo> error;
    std::shared_ptr<StatInfo> statistics = std::make_shared<StatInfo>();
    ShellState shellState = ShellState::Init;
    std::optional<VideoPlayerValue> playerValue;
};

struct InitAction {
    VideoSource source;
    std::shared_ptr<StatInfo> statistics{};
};
struct PlayerStateAction {
    PlayerState state;
    std::optional<ErrorInfo> error{};
};
struct PlayerValueAction {
    VideoPlayerValue value;
};
struct StatAction {
    VideoStateEvent event;
    std::optional<ErrorInfo> error{};
    std::optional<VideoPlayerValue> value{};
    // Where the records go; none in the app.
    std::shared_ptr<VideoStatObserver> statObserver{};
};

using VideoAction = std::variant<InitAction, PlayerStateAction, PlayerValueAction, StatAction>;
using VideoStore = Store<VideoState, VideoAction>;

VideoState reduceVideoState(const VideoState& state, const VideoAction& action);
std::vector<VideoStore::Middleware> buildMiddleware(std::shared_ptr<AppClock> clock);
std::unique_ptr<VideoStore> makeVideoStore(std::shared_ptr<AppClock> clock, VideoState initial = {});

// The decimal text of a size side: "1920.0", "" when absent.
std::string sizeText(std::optional<double> side);

}  // namespace app
