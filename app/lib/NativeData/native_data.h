#pragma once

// The launch data: the host starts the app with one argument holding a JSON
// launch object ("--args=<json>", or the JSON alone; "--mock=" joins all
// arguments at commas first). NativeDataCenter holds it and the current user
// record for the whole process. UI thread only.
//
//   auto data = decodeLaunchArguments({"--args={\"port\":4000}"});
//   if (!data) fail(data.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/lib/NativeData/user_info.h"
#include "app/lib/utils/record.h"

namespace app {

// A reference to one video in the drive (also the host's "changeVideo").
struct SimpleVideoFileModel {
    OptText driveId, fileId;
    OptInt startSeconds;
    OptText fileName;
    static constexpr auto fields() {
        using R = SimpleVideoFileModel;
        return std::make_tuple(field("driveId", &R::driveId), field("fileId", &R::fileId),
                               field("startSeconds", &R::startSeconds), field("fileName", &R::fileName));
    }
};

struct NativeData {
    std::optional<UserInfo> userInfo;
    OptText deviceId, signature, canary, userAgent, appVersion, platform, referer, env;
    OptInt multiSoundTrack, quickVideo, port;
    OptText uuid;
    std::optional<SimpleVideoFileModel> videoFile;
    static constexpr auto fields() {
        using R = NativeData;
        return std::make_tuple(field("userInfo", &R::userInfo), field("deviceId", &R::deviceId),
                               field("signature", &R::signature), field("canary", &R::canary),
                               field("userAgent", &R::userAgent), field("appVersion", &R::appVersion),
                               field("platform", &R::platform), field("referer", &R::referer), field("env", &R::env),
                               field("multiSoundTrack", &R::multiSoundTrack), field("quickVideo", &R::quickVideo),
                               field("port", &R::port), field("uuid", &R::uuid), field("videoFile", &R::videoFile));
    }
};

// What the launch arguments (without the program name) say: none for an
// empty list (the app then ends with 0), else the decoded launch object or
// why it cannot be read. Logs "启动参数: " with the tokens left out.
std::expected<std::optional<NativeData>, std::string> decodeLaunchArguments(const std::vector<std::string>& args);

// The JSON text that the launch arguments carry ("--args=" and "--mock=" undone).
std::string launchJsonText(const std::vector<std::string>& args);

class NativeDataCenter {
public:
    static NativeDataCenter& instance();

    const std::optional<UserInfo>& userInfo() const { return _userInfo; }
    const std::optional<NativeData>& nativeData() const { return _nativeData; }
    // Logs "setUserInfo: " with the record's JSON minus its tokens.
    void setUserInfo(UserInfo user);
    void setNativeDataOnly(NativeData data) { _nativeData = std::move(data); }
    // Back to the empty state (tests).
    void reset();

    std::string accessToken() const { return _userInfo ? _userInfo->accessToken.value_or("") : ""; }
    std::string refreshToken() const { return _userInfo ? _userInfo->refreshToken.value_or("") : ""; }

private:
    std::optional<UserInfo> _userInfo;
    std::optional<NativeData> _nativeData;
};

}  // namespace app
