#pragma once

// The current video: makes a video current from a reference or a file
// record, fetches its play information (waiting while the service asks),
// picks the template to play, keeps the last load's failure, saves play
// positions and remembers the chosen template, audio track and subtitles.
// Loads may overlap: each has a generation number and only the newest one
// writes its results, so a slow older load never lands on a newer video.
// UI thread only.
//
//   VideoPlayDataSource::instance().setSimpleFileModel(ref, /*reloadVideoList=*/true);

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "app/lib/NativeData/native_data.h"
#include "app/lib/core/clock.h"
#include "app/lib/network/request.h"
#include "app/lib/providers/stores.h"

namespace app {

// Why a load failed: no playable transcoding ("live_transcoding" or
// "other"), or the REST failure.
struct PlayInfoError {
    std::optional<std::string> transCode;
    std::optional<RestError> rest;
    std::string toString() const;
    // One line for a log (RestError::cause for a REST failure).
    std::string cause() const;
};

class VideoPlayDataSource : public ChangeNotifier {
public:
    static constexpr int64_t kMinLoadingMs = 1'000;
    static VideoPlayDataSource& instance();

    std::optional<PlayInfoModel> playingInfoModel;
    std::optional<std::string> preferTemplate;
    std::optional<VideoFileModel> videoFileModel;
    std::optional<int64_t> pendingSeekSeconds;
    std::optional<VideoPreviewPlayInfo> playInfo;
    std::optional<Track> currentAudioTrack;
    std::optional<SubtitleInfoModel> currentEmbeddedSubtitle;
    std::optional<ExtraSubtitleData> extraSubtitle;
    std::optional<PlayInfoError> getPlayInfoError;
    std::optional<SimpleVideoFileModel> simpleFileModel;
    std::optional<double> playPosition;  // seconds

    // Reads the preferred template from the preferences.
    void load();
    // `done` runs once this load has finished or was superseded.
    void setSimpleFileModel(SimpleVideoFileModel reference, bool reloadVideoList = false,
                            std::function<void()> done = {});
    void setCurrentFileModel(VideoFileModel record, bool isNew = true, std::function<void()> done = {});
    void retry(std::function<void()> done = {});
    void updateVideoPlayCursor(const std::optional<VideoFileModel>& record, std::optional<double> seconds);
    void switchResolution(const std::string& templateId);
    std::optional<PlayInfoModel> getPlayInfoModel();
    std::string currentVideoKey() const;
    uint64_t generation() const { return _generation; }
    // Back to the state at creation (tests).
    void reset();

private:
    bool hasTemplate() const;
    void fetchPlayInfo(uint64_t generation, const std::string& driveId, const std::string& fileId,
                       std::function<void(bool ok)> then);
    void fail(PlayInfoError error);

    uint64_t _generation = 0;
    std::shared_ptr<Timer> _announce;
};

}  // namespace app
