/*
 * Reads a subtitle description from JSON text and turns part of it back into a string map. The
 * overload without a clock passes on to the one with it. Known keys count only when their value is
 * a string; a key of another type is treated as not given. Text that is not a JSON object leaves
 * early, with only `rawBase64` filled in.
 */
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>

#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/clock.h"

namespace velora {

namespace {

constexpr size_t kPluginSubtitleRawLimit = 512;

// The key's value when it is present and a string.
const std::string* pluginSubtitleString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The pointer leads into `object`, so the string has to be copied while `object` is still
    // alive.
    return it->get_ptr<const std::string*>();
}

// Leading blanks and a sign are accepted, and reading stops at the first other character: " -3 "
// gives -3 and "x7" gives 0. Values beyond 32 bits are clamped to the nearest limit.
int32_t pluginSubtitleDecimal(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

std::shared_ptr<PluginSubtitle> PluginSubtitle::pluginSubtitleObjectFromJson(const std::string& json) {
    return pluginSubtitleObjectFromJson(json, *turbo::steadyClock());
}

std::shared_ptr<PluginSubtitle> PluginSubtitle::pluginSubtitleObjectFromJson(const std::string& json,
                                                                             const turbo::Clock& clock) {
    auto subtitle = std::make_shared<PluginSubtitle>();
    // With exceptions off, malformed text comes back as a discarded value and takes the same exit
    // as valid JSON of another kind, such as an array.
    const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        subtitle->rawBase64 = StringUtils::base64Encode(json.substr(0, kPluginSubtitleRawLimit));
        return subtitle;
    }
    if (const std::string* v = pluginSubtitleString(object, "subtitle_content")) {
        subtitle->content = std::make_shared<std::string>(*v);
    }
    if (const std::string* v = pluginSubtitleString(object, "subtitle_type")) subtitle->type = *v;
    if (const std::string* v = pluginSubtitleString(object, "subtitle_lang")) subtitle->lang = *v;
    if (const std::string* v = pluginSubtitleString(object, "subtitle_context")) subtitle->context = *v;
    if (const std::string* v = pluginSubtitleString(object, "subtitle_id")) {
        subtitle->id = *v;
    } else {
        // `context` must have been read by now. An id given as "" is kept and does not fall back.
        subtitle->id = subtitle->context;
    }
    if (const std::string* v = pluginSubtitleString(object, "subtitle_url")) subtitle->url = *v;
    if (const std::string* v = pluginSubtitleString(object, "subtitle_sub_type")) {
        subtitle->subType = pluginSubtitleDecimal(*v);
    }
    subtitle->createTimeUs = clock.nowUs();
    return subtitle;
}

std::map<std::string, std::string> PluginSubtitle::pluginSubtitleToMap(
    const std::shared_ptr<PluginSubtitle>& subtitle) {
    if (!subtitle) return {};
    return {
        {"subtitle_context", subtitle->context},
        {"subtitle_id", subtitle->id},
        {"subtitle_index", std::to_string(subtitle->index)},
        {"subtitle_sub_type", std::to_string(subtitle->subType)},
    };
}

}  // namespace velora
