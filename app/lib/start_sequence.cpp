/*
 * Applies the launch data in a fixed order: environment, socket link, native data, launch user. It
 * then asks the server for the user record, and the reply makes the launch video current and
 * passes `done` on.
 */
#include "app/lib/start_sequence.h"

#include <utility>

#include "app/lib/network/services.h"
#include "app/lib/providers/video_play_data_source.h"
#include "app/lib/socket_controller/socket_controller.h"
#include "app/lib/utils/environment.h"
#include "app/lib/utils/log.h"

namespace app {

void setNativeData(NativeData data, std::function<void()> done) {
    Json shown = encodeRecord(data);
    // The user record shows only as a placeholder, never with its fields.
    if (!shown["userInfo"].is_null()) shown["userInfo"] = "Instance of 'UserInfo'";
    Log::v("setNativeData: " + shown.dump());
    Environment::applyEnvName(data.env);
    SocketController::instance().initSocket(data.port, data.uuid);
    NativeDataCenter::instance().setNativeDataOnly(data);
    // Copied out because the reply callback needs them after `data` may be gone.
    const std::optional<UserInfo> launchUser = data.userInfo;
    if (launchUser) NativeDataCenter::instance().setUserInfo(*launchUser);
    const std::optional<SimpleVideoFileModel> video = data.videoFile;
    BusinessService::getUserInfo([launchUser, video, done = std::move(done)](RestResult<UserInfo> fetched) {
        if (fetched) {
            Log::print("userInfo ----- " + fetched->redactedJson().dump());
            UserInfo user = std::move(*fetched);
            if (launchUser) {
                // setUserInfo below replaces the launch user, so its tokens are carried over
                // first.
                user.accessToken = launchUser->accessToken;
                user.refreshToken = launchUser->refreshToken;
            }
            NativeDataCenter::instance().setUserInfo(std::move(user));
        } else {
            Log::e("fetch userInfo error: " + fetched.error().toString());
        }
        // Reached after a failed fetch too, so the start still finishes, with the launch user
        // kept. Without a launch video an empty model is set.
        VideoPlayDataSource::instance().setSimpleFileModel(video.value_or(SimpleVideoFileModel{}), false,
                                                           std::move(done));
    });
}

}  // namespace app
