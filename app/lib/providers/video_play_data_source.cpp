/*
 * Two entry points share one path: a file reference is first resolved to a file record, a record
 * goes straight in, and both continue in fetchPlayInfo(), which stores play information or an
 * error. Each entry raises `_generation` and hands that number to its callbacks, which compare it
 * before they write shared fields. Playback then reads the result through getPlayInfoModel(),
 * which combines `playInfo` with the preferred template. retry() re-enters the path at the stage
 * the stored models allow.
 */
#include "app/lib/providers/video_play_data_source.h"

#include <cmath>
#include <utility>

#include "app/lib/network/services.h"
#include "app/lib/player/history_helper.h"
#include "app/lib/utils/app_time.h"
#include "app/lib/utils/log.h"
#include "app/lib/utils/preferences.h"

namespace app {

// The transcoding reason wins when both fields are set: "other" prints as "TransCodeError(other)".
std::string PlayInfoError::toString() const {
    if (transCode) return "TransCodeError(" + *transCode + ")";
    if (rest) return rest->toString();
    return "unknown";
}

// A plain REST failure gives its own short cause; the other cases fall back to toString().
std::string PlayInfoError::cause() const {
    if (rest && !transCode) return rest->cause();
    return toString();
}

VideoPlayDataSource& VideoPlayDataSource::instance() {
    static VideoPlayDataSource store;
    return store;
}

void VideoPlayDataSource::load() {
    preferTemplate = Preferences::instance().getString(preference_keys::kPreferTemplate);
}

void VideoPlayDataSource::reset() {
    // Raising the number first makes answers still on their way fail their comparison, so they
    // cannot refill the fields cleared below.
    ++_generation;
    if (_announce) _announce->cancel();
    playingInfoModel.reset();
    // Clears the copy in memory; the stored preference stays, and load() reads it back.
    preferTemplate.reset();
    videoFileModel.reset();
    pendingSeekSeconds.reset();
    playInfo.reset();
    currentAudioTrack.reset();
    currentEmbeddedSubtitle.reset();
    extraSubtitle.reset();
    getPlayInfoError.reset();
    simpleFileModel.reset();
    playPosition.reset();
}

bool VideoPlayDataSource::hasTemplate() const {
    // URLs are not looked at here; getPlayInfoModel() is stricter and skips templates without one.
    return playInfo && playInfo->quickVideoList && !playInfo->quickVideoList->empty();
}

void VideoPlayDataSource::fail(PlayInfoError error) {
    // Logged before the move, because `error` has no dependable content after it.
    Log::e("getPlayInfo error: " + error.toString());
    getPlayInfoError = std::move(error);
}

// Fetches the play information for the load of `generation`; `then` runs
// only while that load is still the newest, with whether it has a template.
void VideoPlayDataSource::fetchPlayInfo(uint64_t generation, const std::string& driveId, const std::string& fileId,
                                        std::function<void(bool ok)> then) {
    // Missing native data counts as false, the same as any value other than 1.
    const bool quick =
        NativeDataCenter::instance().nativeData() && NativeDataCenter::instance().nativeData()->quickVideo == 1;
    FileService::retryableGetVideoPreviewPlayInfo(
        GetVideoPreviewPlayInfoRequest::make(driveId, fileId, quick),
        [this, generation, then = std::move(then)](RestResult<GetVideoPreviewPlayInfoResponse> answer) {
            // If load 4 answers after load 5 has started, 4 != 5 and it returns before touching
            // `playInfo` or the error.
            if (generation != _generation) {
                Log::i("dropped the play information of a superseded load");
                return;
            }
            if (!answer) {
                fail({std::nullopt, answer.error()});
                then(false);
                return;
            }
            // Stored even when it has no template, so on that failure the previous video's
            // information is replaced too.
            playInfo = answer->videoPreviewPlayInfo;
            if (hasTemplate()) {
                then(true);
                return;
            }
            // Either the category or the code is enough for "live_transcoding"; other answers
            // without a template become "other".
            const bool live = answer->category == "live_transcoding" || answer->code == "VideoPreviewWaitAndRetry";
            fail({live ? "live_transcoding" : "other", std::nullopt});
            then(false);
        });
}

void VideoPlayDataSource::setSimpleFileModel(SimpleVideoFileModel reference, bool reloadVideoList,
                                             std::function<void()> done) {
    const uint64_t generation = ++_generation;
    // Kept before the request goes out, so that retry() has a reference to repeat when there is no
    // file record.
    simpleFileModel = reference;
    getPlayInfoError.reset();
    const std::string driveId = reference.driveId.value_or("");
    const std::string fileId = reference.fileId.value_or("");
    // Success and failure both end here: listeners read either the play information or the error,
    // and `done` follows them.
    auto finish = [this, done](bool) {
        notifyListeners();
        if (done) done();
    };
    FileService::getVideoFile(driveId, fileId, [=, this](RestResult<VideoFileModel> file) {
        if (generation != _generation) {
            // A superseded lookup still reports `done`, but writes nothing and notifies nobody.
            if (done) done();
            return;
        }
        if (!file) {
            fail({std::nullopt, file.error()});
            finish(false);
            return;
        }
        videoFileModel = *file;
        fetchPlayInfo(generation, driveId, fileId, [=, this](bool ok) {
            if (ok) {
                if (reloadVideoList) {
                    // The reset comes before the two requests below, so it cannot discard what
                    // they bring in.
                    VideoListStore::instance().reset();
                    VideoLayoutStore::instance().resetFirstFitWhenChangeVideo();
                }
                VideoListStore::instance().requestFilePath(videoFileModel->driveId, videoFileModel->parentFileId);
                VideoListStore::instance().requestVideoList(videoFileModel->driveId, videoFileModel->fileId);
            }
            finish(ok);
        });
    });
}

// With `isNew` the state of the previous video is saved and cleared; without it the same video is
// fetched again and its position, tracks and subtitles stay.
void VideoPlayDataSource::setCurrentFileModel(VideoFileModel record, bool isNew, std::function<void()> done) {
    Log::i("setCurrentFileModel: " + record.description() + ", isNew: " + (isNew ? "true" : "false"));
    const uint64_t generation = ++_generation;
    int64_t startedMs = appClock().nowMs();
    if (isNew) {
        // Has to come before the resets: both arguments are members that are emptied a few lines
        // below.
        updateVideoPlayCursor(videoFileModel, playPosition);
        pendingSeekSeconds.reset();
        getPlayInfoError.reset();
        videoFileModel.reset();
        playingInfoModel.reset();
        playInfo.reset();
        currentAudioTrack.reset();
        currentEmbeddedSubtitle.reset();
        extraSubtitle.reset();
        playPosition.reset();
        notifyListeners();
        // Taken again after the listeners ran, so the minimum loading time counts from the moment
        // the loading state was announced.
        startedMs = appClock().nowMs();
        SimpleVideoFileModel reference;
        reference.driveId = record.driveId.value_or("");
        reference.fileId = record.fileId.value_or("");
        reference.startSeconds = 0;
        simpleFileModel = reference;
    }
    videoFileModel = record;
    // A record lacking an id still becomes current, but nothing is fetched and `done` runs at
    // once.
    if (!record.driveId || !record.fileId) {
        if (done) done();
        return;
    }
    getPlayInfoError.reset();
    fetchPlayInfo(generation, *record.driveId, *record.fileId, [=, this](bool ok) {
        if (ok) {
            VideoListStore::instance().requestFilePath(record.driveId, record.parentFileId);
            VideoListStore::instance().requestVideoList(record.driveId, record.fileId);
        }
        const int64_t elapsed = appClock().nowMs() - startedMs;
        // A new video that took 300 ms waits another 700 ms; one that took 1200 ms, or a refresh,
        // is announced immediately.
        if (!isNew || elapsed >= kMinLoadingMs) {
            notifyListeners();
            if (done) done();
            return;
        }
        // Keep the loading state visible for at least a second.
        _announce =
            appClock().startTimer(std::chrono::milliseconds(kMinLoadingMs - elapsed), false, [this, generation, done] {
                // Compared again because another load may have started during the delay; `done`
                // runs either way.
                if (generation == _generation) notifyListeners();
                if (done) done();
            });
    });
}

// Without a file record the whole reference is loaded again; with one, the file lookup is skipped
// and just the play information is fetched.
void VideoPlayDataSource::retry(std::function<void()> done) {
    if (!videoFileModel) {
        if (simpleFileModel) {
            setSimpleFileModel(*simpleFileModel, false, std::move(done));
            return;
        }
        Log::e("_simpleVideoInfoModel 为空，无法刷新模型");
        if (done) done();
        return;
    }
    if (hasTemplate()) getPlayInfoError.reset();
    setCurrentFileModel(*videoFileModel, false, std::move(done));
}

void VideoPlayDataSource::updateVideoPlayCursor(const std::optional<VideoFileModel>& record,
                                                std::optional<double> seconds) {
    if (!record || !seconds) return;
    // Rounds down to whole seconds: 12.9 is saved as 12, while 0.4 becomes 0 and leaves the
    // earlier record alone.
    const int64_t whole = static_cast<int64_t>(std::floor(*seconds));
    if (whole <= 0) return;
    // The local history and list are updated before the service is asked, so they keep the
    // position even if that request fails, which is merely logged.
    HistoryHelper::write(*record, whole);
    Log::i("更新视频播放记录");
    VideoListStore::instance().updateLocalPlayCursor(*record, static_cast<double>(whole));
    VideoUpdateRequest request;
    request.fileId = record->fileId;
    request.driveId = record->driveId;
    request.name = record->name;
    if (record->videoMediaMetadata) request.duration = record->videoMediaMetadata->duration;
    request.playCursor = whole;
    request.thumbnail = record->thumbnail;
    request.fileExtension = record->fileExtension;
    FileService::updateVideoFile(request, [](RestResult<VideoFileModel> r) {
        if (!r) Log::e("更新播放记录失败，" + r.error().toString());
    });
}

void VideoPlayDataSource::switchResolution(const std::string& templateId) {
    if (!playInfo || !playInfo->quickVideoList) return;
    for (const auto& t : *playInfo->quickVideoList) {
        // The choice is saved only for a template of the current video that has a URL; an unknown
        // id changes nothing and notifies nobody.
        if (t.templateId == templateId && t.url && !t.url->empty()) {
            preferTemplate = templateId;
            Preferences::instance().setString(preference_keys::kPreferTemplate, templateId);
            notifyListeners();
            return;
        }
    }
}

std::optional<PlayInfoModel> VideoPlayDataSource::getPlayInfoModel() {
    if (!playInfo || !playInfo->quickVideoList) return std::nullopt;
    // Pointers into `playInfo`, valid here because the list does not change before the chosen
    // entry is copied.
    std::vector<const PlayInfoModel*> playable;
    for (const auto& t : *playInfo->quickVideoList)
        if (t.url && !t.url->empty()) playable.push_back(&t);
    if (playable.empty()) return std::nullopt;
    const std::string wanted = preferTemplate.value_or("HD");
    // The last playable entry is the fallback: with "FHD" and "SD" playable and "HD" wanted, "SD"
    // is chosen.
    const PlayInfoModel* chosen = playable.back();
    for (const auto* t : playable)
        if (t->templateId == wanted) chosen = t;
    playingInfoModel = *chosen;
    return playingInfoModel;
}

// Changes with either the file or the preferred template, for example "f1, HD"; a missing part
// reads "null".
std::string VideoPlayDataSource::currentVideoKey() const {
    const std::string file = videoFileModel && videoFileModel->fileId ? *videoFileModel->fileId : "null";
    return file + ", " + preferTemplate.value_or("null");
}

}  // namespace app
