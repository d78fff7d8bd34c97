/*
 * Joins cache paths, looks up one entry of a player's options and writes the variants of a master
 * playlist as JSON. The functions keep no state and build their results from their arguments
 * alone. For the JSON, each variant goes either into the top-level default fields or, through the
 * item helper, into the list.
 */
#include "ostreo/r2/src/download/manager/dl_utils.h"

#include <nlohmann/json.hpp>

namespace velora {

namespace DLUtils {

namespace {

// {"bandwidth": text, "height": number, "url": text, "width": number}
nlohmann::json resolutionItemJson(const ResolutionItem& item) {
    nlohmann::json object = nlohmann::json::object();
    object["width"] = item.width;
    object["height"] = item.height;
    object["bandwidth"] = item.bandwidth;
    object["url"] = item.url;
    return object;
}

}  // namespace

std::string getFullPath(const std::string& dir, const std::string& name) {
    std::string path = dir;
    // An empty directory gets no slash, as the name would otherwise become a path from the root.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path + name;
}

std::string getHeadersFromOption(const std::shared_ptr<std::map<std::string, std::string>>& options) {
    if (!options) return {};
    auto it = options->find("headers");
    return it == options->end() ? std::string() : it->second;
}

std::string generateResolutionInfoJson(std::vector<ResolutionItem> items, const std::string& defaultUrl) {
    nlohmann::json document = nlohmann::json::object();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) {
        // The URLs must match as exact text; a default that differs only in its query matches
        // nothing and leaves every item in the list.
        if (item.url == defaultUrl) {
            document["defaultWidth"] = item.width;
            document["defaultHeight"] = item.height;
            document["defaultBandwidth"] = item.bandwidth;
        } else {
            list.push_back(resolutionItemJson(item));
        }
    }
    // Set after the loop even when the list is empty, so the key is present in every result.
    document["resolutionList"] = std::move(list);
    // Playlist URLs are not ours to vouch for: bad UTF-8 must not throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace DLUtils

}  // namespace velora
