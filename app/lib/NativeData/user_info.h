#pragma once

// The user record: what the host's launch object carries and what the drive
// answers for the signed-in user, with the tokens the app's requests send.
// It sits with the launch data, which holds it for the process; the REST
// records (network/models.h) reuse it. Plain values; any thread.
//
//   auto user = decodeRecord<UserInfo>(json);  // "need_link": 1 reads as true

#include <optional>
#include <tuple>

#include "app/lib/utils/record.h"

namespace app {

struct UserConfig {
    OptText robotUrl, encourageDesc;
    OptBool feedBackSwitch;
    OptText followingDesc;
    std::optional<AnyObject> backUpConfig;
    static constexpr auto fields() {
        using R = UserConfig;
        return std::make_tuple(field("lurrin_lurrin_robot_url", &R::robotUrl),
                               field("encourage_desc", &R::encourageDesc),
                               field("feed_back_switch", &R::feedBackSwitch),
                               field("following_desc", &R::followingDesc), field("back_up_config", &R::backUpConfig));
    }
};

struct UserInfo {
    OptText userId, userName, phone, nickName, avatar;
    std::optional<Flag> needLink;
    OptText role, backupDriveId, resourceDriveId, state, tokenType, accessToken, refreshToken;
    OptInt expiresIn;
    OptText expireTime;
    std::optional<Flag> isFirstLogin, dataPinSaved, dataPinSetup, needRpVerify;
    OptText description;                 // read, not held
    std::optional<UserConfig> userData;  // read, not held

    // The JSON form without the token values (for log lines).
    Json redactedJson() const;

    static constexpr auto fields() {
        using R = UserInfo;
        return std::make_tuple(field("user_id", &R::userId), field("user_name", &R::userName),
                               field("phone", &R::phone), field("nick_name", &R::nickName), field("avatar", &R::avatar),
                               field("need_link", &R::needLink), field("role", &R::role),
                               field("backup_drive_id", &R::backupDriveId),
                               field("resource_drive_id", &R::resourceDriveId), field("state", &R::state),
                               field("token_type", &R::tokenType), field("access_token", &R::accessToken),
                               field("refresh_token", &R::refreshToken), field("expires_in", &R::expiresIn),
                               field("expire_time", &R::expireTime), field("is_first_login", &R::isFirstLogin),
                               field("data_pin_saved", &R::dataPinSaved), field("data_pin_setup", &R::dataPinSetup),
                               field("need_rp_verify", &R::needRpVerify), readOnly("description", &R::description),
                               readOnly("user_data", &R::userData));
    }
};

}  // namespace app
