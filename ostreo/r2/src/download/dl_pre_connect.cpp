#include "ostreo/r2/src/download/dl_pre_connect.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/net/dns/pre_connect_hook.h"
#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

void DLPreConnect::processPreConnect(const std::string& text) {
    std::vector<std::string> items;
    velora::StringUtils::splitString(text, items, "&");
    // The URL may carry a signed query: only its redacted form is logged.
    VLOGD("params=%s", dl::URLUtils::getRedactedURL(dl::URLUtils::UrlDecode(text)).c_str());
    std::string url;
    int count = -1;
    for (const auto& item : items) {
        std::pair<std::string, std::string> kv;
        velora::StringUtils::splitString(item, kv, "=");
        if (kv.first.empty() || kv.second.empty()) continue;
        if (kv.first == "url") {
            url = dl::URLUtils::UrlDecode(kv.second);
        } else if (kv.first == "count") {
            count = std::atoi(kv.second.c_str());
        }
    }
    VLOGD("count=%d url=%s", count, dl::URLUtils::getRedactedURL(url).c_str());
    if (url.empty() || count < 0) return;
    net::qo::callPreConnect(url, count);
}
