#pragma once

// The drive REST operations the app makes for itself: each builds its body,
// sends it through Request::post and decodes the answer into its record (an
// answer that is not an object of the right shape fails the call). UI
// thread only; completions arrive on it.
//
//   FileService::getVideoFile(drive, file, [](RestResult<VideoFileModel> r) { ... });

#include <functional>
#include <string>

#include "app/lib/network/models.h"
#include "app/lib/network/request.h"

namespace app {

template <class T>
using RestCallback = std::function<void(RestResult<T>)>;

struct FileService {
    static void getVideoFile(const std::string& driveId, const std::string& fileId, RestCallback<VideoFileModel> done);
    static void getDownloadUrl(const GetDownloadUrlRequest& request, RestCallback<GetDownloadUrlResponse> done);
    static void getFilePath(const GetFilePathRequest& request, RestCallback<GetFilePathResponse> done);
    static void getList(const CompilationVideoByFileIdRequest& request,
                        RestCallback<CompilationVideoByFileIdResponse> done);
    static void getVideoPreviewPlayInfo(const GetVideoPreviewPlayInfoRequest& request,
                                        RestCallback<GetVideoPreviewPlayInfoResponse> done);
    // Up to four calls, 5 s apart on the app clock, while the answer's code
    // is "VideoPreviewWaitAndRetry"; a failed call ends it at once.
    static void retryableGetVideoPreviewPlayInfo(const GetVideoPreviewPlayInfoRequest& request,
                                                 RestCallback<GetVideoPreviewPlayInfoResponse> done);
    static void updateVideoFile(const VideoUpdateRequest& request, RestCallback<VideoFileModel> done);

    static constexpr int kPreviewTries = 4;
    static constexpr int kPreviewWaitMs = 5'000;
};

struct BusinessService {
    // Sent to the user host ("specHostName" = "user").
    static void getUserInfo(RestCallback<UserInfo> done);
};

}  // namespace app
