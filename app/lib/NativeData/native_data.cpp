/*
 * Turns the launch arguments into typed launch data, and keeps that data and the current user
 * record in one place for the process. decodeLaunchArguments undoes the prefixes through
 * launchJsonText, then logs, parses and decodes, and stops at the first step that fails. An empty
 * argument list is a valid answer without data, not an error.
 */
#include "app/lib/NativeData/native_data.h"

#include <utility>

#include "app/lib/utils/log.h"
#include "app/lib/utils/redact.h"

namespace app {

Json UserInfo::redactedJson() const {
    Json json = encodeRecord(*this);
    // These keys must match the names in UserInfo::fields(), or the token values reach the log.
    json.erase("access_token");
    json.erase("refresh_token");
    return json;
}

std::string launchJsonText(const std::vector<std::string>& args) {
    if (args.empty()) return "";
    if (args.front().starts_with("--mock=")) {
        std::string joined;
        for (size_t i = 0; i < args.size(); ++i) {
            if (i > 0) joined += ',';
            joined += args[i];
        }
        // Drops the seven characters of --mock=. The arguments --mock={"a":1 and "b":2} join to
        // {"a":1,"b":2}, which undoes a split at the comma.
        joined.erase(0, 7);
        return joined.starts_with("--args=") ? joined.substr(7) : joined;
    }
    const std::string& first = args.front();
    return first.starts_with("--args=") ? first.substr(7) : first;
}

namespace {

// The argument list for the log line, with token values left out.
std::string argumentsForLog(const std::vector<std::string>& args, const std::string& jsonText) {
    const Json json = Json::parse(jsonText, nullptr, false);
    if (!json.is_discarded()) return "[" + redactSecrets(json).dump() + "]";
    // Not JSON: say only how much there was, the text may still hold a token.
    return "[" + std::to_string(args.size()) + " argument(s), not JSON]";
}

}  // namespace

std::expected<std::optional<NativeData>, std::string> decodeLaunchArguments(const std::vector<std::string>& args) {
    if (args.empty()) return std::optional<NativeData>();
    const std::string text = launchJsonText(args);
    Log::i("启动参数: " + argumentsForLog(args, text));
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("the launch argument is not JSON"));
    if (!json.is_object()) return std::unexpected(std::string("the launch argument is not a JSON object"));
    auto data = decodeRecord<NativeData>(json);
    if (!data) return std::unexpected("the launch argument is malformed: " + data.error());
    return std::optional<NativeData>(std::move(*data));
}

NativeDataCenter& NativeDataCenter::instance() {
    static NativeDataCenter center;
    return center;
}

void NativeDataCenter::setUserInfo(UserInfo user) {
    // Logged before the move below, which takes the record's values out of user.
    Log::v("setUserInfo: " + user.redactedJson().dump());
    _userInfo = std::move(user);
}

void NativeDataCenter::reset() {
    _userInfo.reset();
    _nativeData.reset();
}

}  // namespace app
