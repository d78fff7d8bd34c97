/*
 * Holds the list behind a shared pointer to const data: parse builds a new vector and swaps the
 * pointer under the lock, while matches takes a snapshot and scans it with the lock released.
 */
#include "ostreo/r2/src/download/host_list.h"

#include <utility>

#include "ostreo/r2/src/download/utils/string_utils.h"

void HostList::parse(const std::string& text) {
    auto hosts = std::make_shared<std::vector<std::string>>();
    if (!text.empty()) velora::StringUtils::splitString(text, *hosts, "|");
    std::shared_ptr<const std::vector<std::string>> installed = std::move(hosts);
    std::lock_guard lock(_mutex);
    // The old list ends up in installed, which is declared before the lock, so a last reference
    // frees it only after the mutex is released.
    _hosts.swap(installed);
}

std::shared_ptr<const std::vector<std::string>> HostList::snapshot() const {
    std::lock_guard lock(_mutex);
    return _hosts;
}

bool HostList::hostMatchesEntry(const std::string& host, const std::string& entry) {
    if (host.size() < entry.size()) return false;
    if (host.compare(host.size() - entry.size(), entry.size(), entry) != 0) return false;
    return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
}

bool HostList::matches(const std::string& host) const {
    const auto hosts = snapshot();
    if (!hosts || host.empty() || hosts->empty()) return false;
    for (const auto& entry : *hosts) {
        if (hostMatchesEntry(host, entry)) return true;
    }
    return false;
}
