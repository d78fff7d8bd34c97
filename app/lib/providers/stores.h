#pragma once

// The playback stores around the current video: the episode list and
// folder path, the window layout, and the small stores (fit switch, speed,
// volume, cursor, start animation, subtitle line). Each is a change
// notifier whose listeners run in registration order. Window calls go to
// the WindowPort the screens install. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/network/models.h"
#include "app/lib/utils/record.h"

namespace app {

class ChangeNotifier {
public:
    virtual ~ChangeNotifier() = default;
    int addListener(std::function<void()> listener);
    void removeListener(int id);
    void notifyListeners();

private:
    std::vector<std::pair<int, std::function<void()>>> _listeners;
    int _next = 0;
};

// The player window as the stores see it.
class WindowPort {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };
    virtual ~WindowPort() = default;
    virtual Size size() const = 0;
    virtual void setSize(Size size, bool animate) = 0;
    virtual void setMinimumSize(Size size) = 0;
    virtual bool isFullScreen() const = 0;
    // Hidden title bar with its window buttons shown or not.
    virtual void setTitleBarButtonsVisible(bool visible) = 0;
    virtual void show() = 0;
};
WindowPort* windowPort();
void setWindowPort(std::shared_ptr<WindowPort> port);

enum class PlayListType { onlyCurrent = 0, loop = 1, sequence = 2 };
PlayListType playListTypeFromValue(int64_t value);
const char* playListTypeText(PlayListType type);

enum class ScaleType { fit = 0, fill = 1, aspectFit = 2 };

namespace preference_keys {
inline constexpr const char* kPreferTemplate = "trelvo_window_video_prefer_template";
inline constexpr const char* kPlayListType = "trelvo_window_video_play_list_type";
inline constexpr const char* kFitVideoScale = "trelvo_window_fit_video_scale";
}  // namespace preference_keys

class VideoListStore : public ChangeNotifier {
public:
    static constexpr int kPageLimit = 100;
    static constexpr size_t kMaxVideos = 1300;
    static VideoListStore& instance();

    bool isLoading = false;
    std::vector<VideoFileModel> videoList;
    std::optional<std::string> marker;
    std::vector<FilePathItem> filePath;

    void requestVideoList(const std::optional<std::string>& driveId, const std::optional<std::string>& fileId,
                          std::function<void()> done = {});
    void requestFilePath(const std::optional<std::string>& driveId, const std::optional<std::string>& parentId,
                         std::function<void()> done = {});
    void reset();
    bool hasNoMore() const;
    void playNext(bool wrap);
    void updateLocalPlayCursor(const VideoFileModel& file, double seconds);

private:
    void nextPage(std::string driveId, std::string fileId, std::function<void()> done);
    void finishLoading(const std::function<void()>& done);
};

class VideoLayoutStore : public ChangeNotifier {
public:
    static constexpr double kSidebarWidth = 320;
    static constexpr double kMinWidth = 400;
    static constexpr double kMinHeight = 500;
    static constexpr double kMinFitWidth = 250;
    static VideoLayoutStore& instance();

    bool isFullScreen = false;
    bool showSidebar = false;
    bool firstFit = true;
    bool keepScreenOn = false;
    PlayListType currentPlayListType = PlayListType::onlyCurrent;

    // Reads the play-list mode from the preferences.
    void load();
    void setFullScreen(bool fullScreen);
    void setShowSidebar(bool show);
    void setKeepScreenOn(bool on);
    void setCurrentPlayListType(PlayListType type);
    void resetFirstFitWhenChangeVideo() { firstFit = true; }
    void tryFitWindowRect(double videoWidth, double videoHeight);

    // The window width that fits the video at the window's height.
    static double fitWidth(double windowHeight, double videoWidth, double videoHeight, bool sidebar);
};

class VideoSizeStore : public ChangeNotifier {
public:
    static VideoSizeStore& instance();
    bool fitVideoScale = false;
    void load();
    void setFitVideoScale(bool fit);
};

class VideoSpeedStore : public ChangeNotifier {
public:
    std::optional<double> videoPlaySpeed;
    void setVideoPlaySpeed(double speed);
};

class VideoVolumeStore : public ChangeNotifier {
public:
    static VideoVolumeStore& instance();
    std::optional<double> volumeNum;
    std::optional<double> previousVolumeNum;
    void setVolumeNum(double volume);
};

class MouseCursorStore : public ChangeNotifier {
public:
    static MouseCursorStore& instance();
    bool showCursor = true;
    void setShowCursor(bool show);
};

class VideoGuideStore : public ChangeNotifier {
public:
    bool showSuperHDGuide = false;
    void setShowSuperHDGuide(bool show);
};

class SubtitleRenderProvider : public ChangeNotifier {
public:
    static SubtitleRenderProvider& instance();
    std::optional<std::string> text;
    int64_t textSize = 24;
    int64_t adjustTimeMs = 0;
    // The map of a "subtitlesRender" player event.
    void render(const Json& event);
    void stop();
    void updateTextSize(int64_t size);
    void updateAdjustTimeMs(int64_t ms);
};

struct VideoStateEvent;

// A play's subtitle events to the provider: "onSubtitlesRender" renders the
// event's map (the player clears a line with an empty text), and
// "onSubtitlesStop", sent when the player stops, clears it; the rest pass.
void followSubtitleEvent(const VideoStateEvent& event);

}  // namespace app
