#pragma once

// The app's side of the player plug-in's channels. `VideoPlayerPlatform` is
// how the app reaches the native player; `MethodChannelVideoPlayer` turns
// each operation into a call on the player channel and decodes the maps of a
// player's two event channels into `VideoEvent` records. Every operation
// returns at once with a pending future, completed on the UI thread when the
// answer arrives. An error answer fails the future with its code and
// message, a not-implemented answer with Failure::kNotImplemented. UI
// thread only.
//
//   MethodChannelVideoPlayer platform(messenger);
//   platform.create(source).then([](const Outcome<int64_t>& id) { ... });

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/core/future.h"
#include "plugins/embedding/messenger.h"
#include "plugins/embedding/value.h"

namespace app {

using Duration = std::chrono::microseconds;

inline Duration millis(int64_t ms) { return std::chrono::milliseconds(ms); }
inline int64_t wholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

enum class DataSourceType { asset, network, file, ums };
enum class VideoFormat { dash, hls, ss, other };

const char* videoFormatName(VideoFormat format);

struct DataSource {
    DataSourceType sourceType = DataSourceType::network;
    std::optional<std::string> uri{};
    std::optional<VideoFormat> formatHint{};
    std::optional<std::string> asset{};
    std::optional<std::string> package{};
    bool mute = false;
    std::optional<bool> isSystemPlayer{};
    std::optional<std::map<std::string, std::string>> httpHeaders{};
    bool multiPlayer = false;
    embedding::ValueMap options{};
};

enum class VideoEventType {
    initialized,
    completed,
    bufferingUpdate,
    bufferingStart,
    bufferingEnd,
    unknown,
    firstFrame,
    bufferPercent,
    onStart,
    onPause,
    onError,
    onStat,
    onDestroy,
    subtitlesAdded,
    subtitlesInit,
    subtitlesStart,
    subtitlesPause,
    subtitlesStop,
    subtitlesRender,
    onAudioNoDriver,
    onVeloraLog,
};

struct VideoSize {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const VideoSize&) const = default;
};

struct DurationRange {
    Duration start{};
    Duration end{};
    bool operator==(const DurationRange&) const = default;
    std::string toString() const;
};

struct VideoEvent {
    VideoEventType eventType = VideoEventType::unknown;
    std::optional<Duration> duration;
    std::optional<VideoSize> size;
    std::optional<std::vector<DurationRange>> buffered;
    std::optional<embedding::ValueMap> map;
    // The map takes no part in equality.
    bool operator==(const VideoEvent& other) const {
        return eventType == other.eventType && duration == other.duration && size == other.size &&
               buffered == other.buffered;
    }
};

// One event channel's value decoded; a value that is not a map, an
// "initialized" without an integer "duration" or a malformed
// "bufferingUpdate" is a failure.
Outcome<VideoEvent> decodeVideoEvent(const embedding::Value& value, bool extendChannel);

// A listening subscription to one event channel; cancelling stops delivery
// at once and completes when the native side has answered "cancel".
class EventSubscription {
public:
    virtual ~EventSubscription() = default;
    virtual Future<Unit> cancel() = 0;
};

using VideoEventCallback = std::function<void(const VideoEvent&)>;
using VideoErrorCallback = std::function<void(const Failure&)>;

class VideoPlayerPlatform {
public:
    virtual ~VideoPlayerPlatform() = default;
    virtual Future<Unit> init() = 0;
    virtual Future<int64_t> create(const DataSource& source) = 0;
    virtual Future<Unit> dispose(int64_t textureId) = 0;
    virtual std::shared_ptr<EventSubscription> videoEventsFor(int64_t textureId, VideoEventCallback onEvent,
                                                              VideoErrorCallback onError) = 0;
    virtual std::shared_ptr<EventSubscription> extendEventsFor(int64_t textureId, VideoEventCallback onEvent,
                                                               VideoErrorCallback onError) = 0;
    virtual Future<Unit> play(int64_t textureId) = 0;
    virtual Future<Unit> pause(int64_t textureId) = 0;
    virtual Future<Unit> setLooping(int64_t textureId, bool looping) = 0;
    virtual Future<Unit> setMute(int64_t textureId, bool mute) = 0;
    virtual Future<Unit> setVolume(int64_t textureId, double volume) = 0;
    virtual Future<Unit> setSpeedRate(std::optional<double> speed, int64_t textureId) = 0;
    virtual Future<Unit> seekTo(int64_t textureId, Duration position) = 0;
    virtual Future<Duration> getPosition(std::optional<int64_t> textureId) = 0;
    virtual Future<std::optional<std::string>> getMetaData(int64_t textureId) = 0;
    virtual Future<Unit> setOption(const std::string& key, const std::string& value, int64_t textureId) = 0;
    virtual Future<std::optional<std::string>> getOption(const std::string& key, const std::string& param,
                                                         int64_t textureId) = 0;
    virtual Future<Unit> setBrightness(double percent) = 0;
    virtual Future<double> getWinCurrentBrightness() = 0;
    virtual Future<double> getCurrentVolumePercent() = 0;
    virtual Future<Unit> setSystemVolume(double percent) = 0;
    virtual Future<std::optional<bool>> setOrientationPortrait(int64_t textureId) = 0;
    virtual Future<std::optional<bool>> setOrientationLandscape(int64_t textureId) = 0;
    virtual Future<Unit> setSystemBar(bool show) = 0;
    virtual Future<Unit> releaseExtendChannel(int64_t textureId) = 0;
};

// The channel implementation (a desktop system: the orientation calls send
// nothing).
class MethodChannelVideoPlayer final : public VideoPlayerPlatform {
public:
    explicit MethodChannelVideoPlayer(embedding::Messenger& messenger) : _messenger(messenger) {}

    // The argument map of "create" for a source.
    static embedding::ValueMap createArguments(const DataSource& source);

    Future<Unit> init() override;
    Future<int64_t> create(const DataSource& source) override;
    Future<Unit> dispose(int64_t textureId) override;
    std::shared_ptr<EventSubscription> videoEventsFor(int64_t textureId, VideoEventCallback onEvent,
                                                      VideoErrorCallback onError) override;
    std::shared_ptr<EventSubscription> extendEventsFor(int64_t textureId, VideoEventCallback onEvent,
                                                       VideoErrorCallback onError) override;
    Future<Unit> play(int64_t textureId) override;
    Future<Unit> pause(int64_t textureId) override;
    Future<Unit> setLooping(int64_t textureId, bool looping) override;
    Future<Unit> setMute(int64_t textureId, bool mute) override;
    Future<Unit> setVolume(int64_t textureId, double volume) override;
    Future<Unit> setSpeedRate(std::optional<double> speed, int64_t textureId) override;
    Future<Unit> seekTo(int64_t textureId, Duration position) override;
    Future<Duration> getPosition(std::optional<int64_t> textureId) override;
    Future<std::optional<std::string>> getMetaData(int64_t textureId) override;
    Future<Unit> setOption(const std::string& key, const std::string& value, int64_t textureId) override;
    Future<std::optional<std::string>> getOption(const std::string& key, const std::string& param,
                                                 int64_t textureId) override;
    Future<Unit> setBrightness(double percent) override;
    Future<double> getWinCurrentBrightness() override;
    Future<double> getCurrentVolumePercent() override;
    Future<Unit> setSystemVolume(double percent) override;
    Future<std::optional<bool>> setOrientationPortrait(int64_t textureId) override;
    Future<std::optional<bool>> setOrientationLandscape(int64_t textureId) override;
    Future<Unit> setSystemBar(bool show) override;
    Future<Unit> releaseExtendChannel(int64_t textureId) override;

private:
    Future<embedding::Value> call(const std::string& method, embedding::Value arguments);
    Future<Unit> command(const std::string& method, embedding::ValueMap arguments);
    std::shared_ptr<EventSubscription> listen(std::string channel, bool extend, VideoEventCallback onEvent,
                                              VideoErrorCallback onError);

    embedding::Messenger& _messenger;
};

}  // namespace app
