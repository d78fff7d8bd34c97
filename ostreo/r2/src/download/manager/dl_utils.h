#pragma once

// Small helpers shared by the download manager and its neighbours: cache
// paths, the request headers a player passes in its options, and the
// resolution-list JSON of a master playlist. Pure functions, any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/hls/parser/resolution_item.h"

namespace velora {

// One variant stream of a master playlist.
namespace DLUtils {

// Exactly one "/" between a directory and a name; the name alone for an
// empty directory.
std::string getFullPath(const std::string& dir, const std::string& name);

// The "headers" option (the player's request-header block), or "".
std::string getHeadersFromOption(const std::shared_ptr<std::map<std::string, std::string>>& options);

// {"defaultBandwidth", "defaultHeight", "defaultWidth"} from the last item
// whose url is the default URL (absent when none is), and "resolutionList"
// with every other item in order.
std::string generateResolutionInfoJson(std::vector<ResolutionItem> items, const std::string& defaultUrl);

}  // namespace DLUtils

}  // namespace velora
