#include "app/lib/network/services.h"

#include <memory>
#include <utility>

#include "app/lib/utils/app_time.h"

namespace app {

namespace {

template <class T>
void postFor(const std::string& path, Json body, std::optional<RequestOptions> options, RestCallback<T> done,
             std::function<void(T&)> arrange = {}) {
    Request::instance().post(path, std::move(body), std::move(options),
                             [done = std::move(done), arrange = std::move(arrange)](RestResult<Json> answer) {
                                 if (!answer) {
                                     done(std::unexpected(std::move(answer.error())));
                                     return;
                                 }
                                 if (!answer->is_object()) {
                                     done(std::unexpected(RestError{std::nullopt, "the answer is not a JSON object"}));
                                     return;
                                 }
                                 auto record = decodeRecord<T>(*answer);
                                 if (!record) {
                                     done(std::unexpected(RestError{std::nullopt, "bad answer: " + record.error()}));
                                     return;
                                 }
                                 if (arrange) arrange(*record);
                                 done(std::move(*record));
                             });
}

void arrangePlayInfo(GetVideoPreviewPlayInfoResponse& response) {
    if (response.videoPreviewPlayInfo) response.videoPreviewPlayInfo->arrange();
}

}  // namespace

void FileService::getVideoFile(const std::string& driveId, const std::string& fileId,
                               RestCallback<VideoFileModel> done) {
    Json body = Json::object();
    body["drive_id"] = driveId;
    body["file_id"] = fileId;
    body["fields"] = "*";
    postFor<VideoFileModel>("/v2/file/get", std::move(body), std::nullopt, std::move(done));
}

void FileService::getDownloadUrl(const GetDownloadUrlRequest& request, RestCallback<GetDownloadUrlResponse> done) {
    postFor<GetDownloadUrlResponse>("v2/file/get_download_url", encodeRecord(request), std::nullopt, std::move(done));
}

void FileService::getFilePath(const GetFilePathRequest& request, RestCallback<GetFilePathResponse> done) {
    postFor<GetFilePathResponse>("kestin/v1/file/get_path", encodeRecord(request), std::nullopt, std::move(done));
}

void FileService::getList(const CompilationVideoByFileIdRequest& request,
                          RestCallback<CompilationVideoByFileIdResponse> done) {
    postFor<CompilationVideoByFileIdResponse>("kestin/v2/video/compilation/listByFileInfo", encodeRecord(request),
                                              std::nullopt, std::move(done));
}

void FileService::getVideoPreviewPlayInfo(const GetVideoPreviewPlayInfoRequest& request,
                                          RestCallback<GetVideoPreviewPlayInfoResponse> done) {
    postFor<GetVideoPreviewPlayInfoResponse>("/v2/file/get_video_preview_play_info", encodeRecord(request),
                                             std::nullopt, std::move(done), arrangePlayInfo);
}

namespace {

struct PreviewRetry : std::enable_shared_from_this<PreviewRetry> {
    GetVideoPreviewPlayInfoRequest request;
    RestCallback<GetVideoPreviewPlayInfoResponse> done;
    int calls = 0;
    std::shared_ptr<Timer> wait;

    void call() {
        ++calls;
        auto self = shared_from_this();
        FileService::getVideoPreviewPlayInfo(request, [self](RestResult<GetVideoPreviewPlayInfoResponse> answer) {
            if (!answer || answer->code != "VideoPreviewWaitAndRetry" || self->calls >= FileService::kPreviewTries) {
                self->wait.reset();  // the timer held this; let go outside its callback
                self->done(std::move(answer));
                return;
            }
            self->wait = appClock().startTimer(std::chrono::milliseconds(FileService::kPreviewWaitMs), false,
                                               [self] { self->call(); });
        });
    }
};

}  // namespace

void FileService::retryableGetVideoPreviewPlayInfo(const GetVideoPreviewPlayInfoRequest& request,
                                                   RestCallback<GetVideoPreviewPlayInfoResponse> done) {
    auto retry = std::make_shared<PreviewRetry>();
    retry->request = request;
    retry->done = std::move(done);
    retry->call();
}

void FileService::updateVideoFile(const VideoUpdateRequest& request, RestCallback<VideoFileModel> done) {
    postFor<VideoFileModel>("kestin/v2/video/update", encodeRecord(request), std::nullopt, std::move(done));
}

void BusinessService::getUserInfo(RestCallback<UserInfo> done) {
    RequestOptions options;
    options.extra["specHostName"] = "user";
    postFor<UserInfo>("/v2/user/get", Json::object(), std::move(options), std::move(done));
}

}  // namespace app
