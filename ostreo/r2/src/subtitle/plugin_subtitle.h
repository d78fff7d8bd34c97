#pragma once

// Description of a subtitle the application adds to a playing item (a file
// given in memory or by URL): read from the JSON text of the instance setting,
// and turned back into the string map reported with the result of adding it.
// Plain data; the static helpers are callable from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace turbo {
class Clock;
}

namespace velora {

class PluginSubtitle {
public:
    PluginSubtitle() = default;
    // Copies every field; the content text is shared, not copied.
    PluginSubtitle(const PluginSubtitle&) = default;
    PluginSubtitle& operator=(const PluginSubtitle&) = default;

    // Never empty: text that is not a JSON object gives defaults with
    // `rawBase64` set to the Base64 of its first 512 bytes. `clock` stamps
    // `createTimeUs` (the steady clock unless given).
    static std::shared_ptr<PluginSubtitle> pluginSubtitleObjectFromJson(const std::string& json);
    static std::shared_ptr<PluginSubtitle> pluginSubtitleObjectFromJson(const std::string& json,
                                                                        const turbo::Clock& clock);

    // "subtitle_context", "subtitle_id", "subtitle_index" and "subtitle_sub_type";
    // empty for an empty pointer.
    static std::map<std::string, std::string> pluginSubtitleToMap(const std::shared_ptr<PluginSubtitle>& subtitle);

    std::string lang;
    std::string type;
    std::shared_ptr<std::string> content;  // empty when not given in memory
    std::string context;
    std::string id;     // `context` when not given
    int64_t index = 0;  // set when added
    std::string url;
    int32_t subType = 1;
    std::string charset;  // set when added
    int64_t createTimeUs = 0;
    std::string rawBase64;
};

}  // namespace velora
