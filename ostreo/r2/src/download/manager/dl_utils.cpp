#include "ostreo/r2/src/download/manager/dl_utils.h"

#include <nlohmann/json.hpp>

namespace velora {

nlohmann::json ResolutionItem::asJsonObject() const {
    nlohmann::json object = nlohmann::json::object();
    object["width"] = width;
    object["height"] = height;
    object["bandwidth"] = bandwidth;
    object["url"] = url;
    return object;
}

namespace DLUtils {

std::string getFullPath(const std::string& dir, const std::string& name) {
    std::string path = dir;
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
        if (item.url == defaultUrl) {
            document["defaultWidth"] = item.width;
            document["defaultHeight"] = item.height;
            document["defaultBandwidth"] = item.bandwidth;
        } else {
            list.push_back(item.asJsonObject());
        }
    }
    document["resolutionList"] = std::move(list);
    // Playlist URLs are not ours to vouch for: bad UTF-8 must not throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace DLUtils

}  // namespace velora
