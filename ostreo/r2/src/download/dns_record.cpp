#include "ostreo/r2/src/download/dns_record.h"

#include <vector>

#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/turbo/log.h"

bool DNSRecord::addBackRecord(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return true;
    _host = text.substr(0, eq);
    std::vector<std::string> addresses;
    velora::StringUtils::splitString(text.substr(eq + 1), addresses, ",");
    for (const auto& address : addresses) {
        // An empty piece is no address; handing out "" would read as "none".
        if (address.empty()) continue;
        _records[address] = true;
        VLOGD("%s ", address.c_str());
    }
    return true;
}

std::string DNSRecord::getBackRecord(const std::string& url) {
    if (!_host.empty() && url.find(_host) == std::string::npos) return {};
    for (auto& [address, armed] : _records) {
        if (!armed) continue;
        armed = false;
        VLOGD("%s ", address.c_str());
        return address;
    }
    return {};
}
