/*
 * Holds the state that the player's screens share and tells registered listeners when much of it
 * changes. Setters typically store the value first and notify afterwards, so a listener reads the
 * new state. The episode list fills page by page through a chain of callbacks guarded by one
 * loading flag, and playing the next episode looks the current file up in that list. Layout and
 * cursor changes also reach the installed window port, if there is one, and a few settings are
 * kept in the preferences.
 */
#include "app/lib/providers/stores.h"

#include <algorithm>
#include <utility>

#include "app/lib/api/video_player_controller.h"
#include "app/lib/network/services.h"
#include "app/lib/providers/video_play_data_source.h"
#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/preferences.h"

namespace app {

int ChangeNotifier::addListener(std::function<void()> listener) {
    // Ids start at 1 and are not reused after a removal, so -1 can stand for "not registered".
    _listeners.emplace_back(++_next, std::move(listener));
    return _next;
}

void ChangeNotifier::removeListener(int id) {
    std::erase_if(_listeners, [id](const auto& l) { return l.first == id; });
}

void ChangeNotifier::notifyListeners() {
    // Iterates over a copy, because a listener may add or remove listeners while it runs. One
    // removed during the pass is still called in that pass; one added waits for the next.
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners) listener();
}

namespace {

// Empty until a port is installed, so callers of windowPort() must test for null.
std::shared_ptr<WindowPort>& installedWindow() {
    static std::shared_ptr<WindowPort> port;
    return port;
}

}  // namespace

WindowPort* windowPort() { return installedWindow().get(); }
void setWindowPort(std::shared_ptr<WindowPort> port) { installedWindow() = std::move(port); }

PlayListType playListTypeFromValue(int64_t value) {
    switch (value) {
        case 0:
            return PlayListType::onlyCurrent;
        case 1:
            return PlayListType::loop;
        // Takes 2 and also any unknown stored number.
        default:
            return PlayListType::sequence;
    }
}

const char* playListTypeText(PlayListType type) {
    switch (type) {
        case PlayListType::onlyCurrent:
            return "播完暂停";
        case PlayListType::loop:
            return "单集循环";
        case PlayListType::sequence:
            return "自动连播";
    }
    return "";
}

// ---- episode list ----

VideoListStore& VideoListStore::instance() {
    static VideoListStore store;
    return store;
}

// An unset marker equals neither string, so a fresh or reset list still counts as having pages to
// load.
bool VideoListStore::hasNoMore() const { return marker == "EMPTY_MARKER" || marker == ""; }

// Unsetting the marker makes the next request begin at the first page. Listeners are not told.
void VideoListStore::reset() {
    filePath.clear();
    videoList.clear();
    marker.reset();
}

void VideoListStore::finishLoading(const std::function<void()>& done) {
    // Cleared before the callbacks run, so a listener or `done` can start another request without
    // being turned away as a duplicate.
    isLoading = false;
    notifyListeners();
    if (done) done();
}

void VideoListStore::requestVideoList(const std::optional<std::string>& driveId,
                                      const std::optional<std::string>& fileId, std::function<void()> done) {
    // `done` runs at once when there is nothing to request, and also after a failed load, so it
    // means "finished", not "loaded".
    if (isLoading || !driveId || !fileId || hasNoMore()) {
        if (done) done();
        return;
    }
    // Stays true over the whole chain of pages, not just this request; finishLoading() is what
    // ends it.
    isLoading = true;
    CompilationVideoByFileIdRequest request;
    request.fileId = fileId;
    request.driveId = driveId;
    request.marker = marker;
    request.limit = kPageLimit;
    request.orderBy = "name asc";
    FileService::getList(request, [this, driveId = *driveId, fileId = *fileId,
                                   done = std::move(done)](RestResult<CompilationVideoByFileIdResponse> page) {
        if (!page) {
            Log::e("requestVideoList error: " + page.error().toString());
            finishLoading(done);
            return;
        }
        for (auto& item : page->items.value_or(std::vector<VideoFileModel>{})) videoList.push_back(std::move(item));
        // No next marker: the folder is complete (never ask for the first page again).
        marker = page->nextMarker.value_or("");
        nextPage(driveId, fileId, done);
    });
}

// Asks for one page and calls itself from the reply until the marker runs out or the list is full.
// The limit is tested between pages and a page is appended whole, so a list of 1250 can still grow
// to 1350.
void VideoListStore::nextPage(std::string driveId, std::string fileId, std::function<void()> done) {
    if (hasNoMore() || videoList.size() >= kMaxVideos) {
        finishLoading(done);
        return;
    }
    CompilationVideoByFileIdRequest request;
    request.fileId = fileId;
    request.driveId = driveId;
    request.marker = marker;
    request.limit = kPageLimit;
    request.orderBy = "name asc";
    FileService::getList(
        request, [this, driveId, fileId, done = std::move(done)](RestResult<CompilationVideoByFileIdResponse> page) {
            if (!page) {
                Log::e("requestVideoList error: " + page.error().toString());
                finishLoading(done);
                return;
            }
            const bool empty = !page->items || page->items->empty();
            for (auto& item : page->items.value_or(std::vector<VideoFileModel>{})) videoList.push_back(std::move(item));
            // An empty page ends the chain even if it carries a marker; otherwise a server that
            // keeps sending markers would keep the loop going.
            marker = empty || !page->nextMarker ? std::string() : *page->nextMarker;
            nextPage(driveId, fileId, done);
        });
}

void VideoListStore::requestFilePath(const std::optional<std::string>& driveId,
                                     const std::optional<std::string>& parentId, std::function<void()> done) {
    if (!driveId || !parentId) {
        if (done) done();
        return;
    }
    GetFilePathRequest request;
    request.driveId = driveId;
    request.fileId = parentId;
    FileService::getFilePath(request, [this, done = std::move(done)](RestResult<GetFilePathResponse> path) {
        // A failure keeps the previous path and notifies nobody, but `done` still runs.
        if (!path) {
            Log::e("requestFilePath error: " + path.error().toString());
        } else {
            filePath = path->items.value_or(std::vector<FilePathItem>{});
            notifyListeners();
        }
        if (done) done();
    });
}

// Finds the current file by drive and file id together, then plays the entry after it. With three
// entries and the last one playing, next is 3, which is past the end: `wrap` starts the first
// entry again, and without it nothing happens.
void VideoListStore::playNext(bool wrap) {
    const auto& current = VideoPlayDataSource::instance().videoFileModel;
    int index = -1;
    if (current) {
        for (size_t i = 0; i < videoList.size(); ++i) {
            if (videoList[i].driveId == current->driveId && videoList[i].fileId == current->fileId) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    Log::i("playNext, currentIndex: " + std::to_string(index));
    // Reached when no file is playing or the playing one is not in the loaded list.
    if (index < 0) {
        showToast("发生未知错误，请重试");
        return;
    }
    const size_t next = static_cast<size_t>(index) + 1;
    if (next < videoList.size()) {
        VideoPlayDataSource::instance().setCurrentFileModel(videoList[next], true);
    } else if (wrap && !videoList.empty()) {
        VideoPlayDataSource::instance().setCurrentFileModel(videoList.front(), true);
    }
}

// Matches by file id alone and changes only the copies in the list, without notifying.
void VideoListStore::updateLocalPlayCursor(const VideoFileModel& file, double seconds) {
    for (auto& entry : videoList)
        if (entry.fileId == file.fileId) entry.localPlayCursor = seconds;
}

// ---- window layout ----

VideoLayoutStore& VideoLayoutStore::instance() {
    static VideoLayoutStore store;
    return store;
}

void VideoLayoutStore::load() {
    // With nothing stored, 0 gives onlyCurrent.
    currentPlayListType =
        playListTypeFromValue(Preferences::instance().getInt(preference_keys::kPlayListType).value_or(0));
}

void VideoLayoutStore::setFullScreen(bool fullScreen) {
    isFullScreen = fullScreen;
    notifyListeners();
}

void VideoLayoutStore::setShowSidebar(bool show) {
    // Needed for more than saving work: the width below changes by a relative amount, so a
    // repeated call would widen or narrow the window twice.
    if (show == showSidebar) return;
    showSidebar = show;
    if (WindowPort* window = windowPort()) {
        // With the sidebar the minimum width is 400 + 320 = 720. It is updated in full screen too,
        // whereas the size is left alone there.
        window->setMinimumSize({kMinWidth + (show ? kSidebarWidth : 0), kMinHeight});
        if (!window->isFullScreen()) {
            WindowPort::Size size = window->size();
            size.width += show ? kSidebarWidth : -kSidebarWidth;
            window->setSize(size, false);
        }
    }
    notifyListeners();
}

void VideoLayoutStore::setKeepScreenOn(bool on) {
    // Only real changes are sent as messages; listeners are not notified.
    if (on == keepScreenOn) return;
    keepScreenOn = on;
    SocketController::instance().sendMessage("keepScreenOn", Json{{"value", on}});
}

void VideoLayoutStore::setCurrentPlayListType(PlayListType type) {
    if (type == currentPlayListType) return;
    currentPlayListType = type;
    // Stores the enumerator's number, which load() maps back, so renumbering the enum would change
    // the meaning of saved settings.
    Preferences::instance().setInt(preference_keys::kPlayListType, static_cast<int64_t>(type));
}

// A 1920x1080 video at window height 900 gives 1600, or 1920 with the sidebar. The 250 floor
// applies to the video part before the sidebar is added. `videoHeight` must not be zero;
// tryFitWindowRect() checks that.
double VideoLayoutStore::fitWidth(double windowHeight, double videoWidth, double videoHeight, bool sidebar) {
    const double width = std::max(kMinFitWidth, windowHeight * videoWidth / videoHeight);
    return width + (sidebar ? kSidebarWidth : 0);
}

void VideoLayoutStore::tryFitWindowRect(double videoWidth, double videoHeight) {
    // The first fit after a video change goes ahead whatever the switch says; later ones need
    // fitVideoScale.
    if (firstFit) {
        firstFit = false;
    } else if (!VideoSizeStore::instance().fitVideoScale) {
        return;
    }
    if (videoWidth <= 0 || videoHeight <= 0) return;
    WindowPort* window = windowPort();
    if (window == nullptr || window->isFullScreen()) return;
    WindowPort::Size size = window->size();
    // The height is kept and only the width follows the video.
    size.width = fitWidth(size.height, videoWidth, videoHeight, showSidebar);
    window->setSize(size, true);
}

// ---- small stores ----

VideoSizeStore& VideoSizeStore::instance() {
    static VideoSizeStore store;
    return store;
}

void VideoSizeStore::load() {
    fitVideoScale = Preferences::instance().getBool(preference_keys::kFitVideoScale).value_or(false);
}

void VideoSizeStore::setFitVideoScale(bool fit) {
    fitVideoScale = fit;
    notifyListeners();
    Preferences::instance().setBool(preference_keys::kFitVideoScale, fit);
}

void VideoSpeedStore::setVideoPlaySpeed(double speed) {
    // An unset speed equals no number, so the first call always stores and notifies.
    if (videoPlaySpeed == speed) return;
    videoPlaySpeed = speed;
    notifyListeners();
}

VideoVolumeStore& VideoVolumeStore::instance() {
    static VideoVolumeStore store;
    return store;
}

void VideoVolumeStore::setVolumeNum(double volume) {
    if (volumeNum == volume) return;
    volumeNum = volume;
    notifyListeners();
}

MouseCursorStore& MouseCursorStore::instance() {
    static MouseCursorStore store;
    return store;
}

void MouseCursorStore::setShowCursor(bool show) {
    if (show == showCursor) return;
    showCursor = show;
    // The title bar buttons appear and disappear together with the cursor.
    if (WindowPort* window = windowPort()) window->setTitleBarButtonsVisible(show);
    notifyListeners();
}

void VideoGuideStore::setShowSuperHDGuide(bool show) {
    if (show == showSuperHDGuide) return;
    showSuperHDGuide = show;
    notifyListeners();
}

SubtitleRenderProvider& SubtitleRenderProvider::instance() {
    static SubtitleRenderProvider provider;
    return provider;
}

void SubtitleRenderProvider::render(const Json& event) {
    // Calling find() only on an object lets any other JSON value fall through to the "no text"
    // case.
    const auto it = event.is_object() ? event.find("text") : event.end();
    // A missing or non-string text clears the line, while an empty string is kept as a set but
    // empty text.
    text = it != event.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    notifyListeners();
}

void SubtitleRenderProvider::stop() {
    // Only the text goes; size and time adjustment carry over to the next subtitle.
    text.reset();
    notifyListeners();
}

void SubtitleRenderProvider::updateTextSize(int64_t size) {
    textSize = size;
    notifyListeners();
}

void SubtitleRenderProvider::updateAdjustTimeMs(int64_t ms) {
    adjustTimeMs = ms;
    notifyListeners();
}

void followSubtitleEvent(const VideoStateEvent& event) {
    if (event.name == "onSubtitlesStop") {
        SubtitleRenderProvider::instance().stop();
        return;
    }
    if (event.name != "onSubtitlesRender") return;
    // The player's map holds texts only ("startTime", "endTime", "text").
    Json map = Json::object();
    for (const auto& [key, value] : event.params) {
        // Values that are not strings are left out of the map.
        if (const std::string* text = value.asString()) map[key] = *text;
    }
    SubtitleRenderProvider::instance().render(map);
}

}  // namespace app
