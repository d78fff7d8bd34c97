/*
 * Parses the option text into a fresh map and swaps it in under the mutex. Lookups copy the shared
 * pointer under the same mutex and search without it, so a reader keeps its map even when a new
 * one arrives.
 */
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"

#include <utility>
#include <vector>

#include "ostreo/r2/src/download/utils/string_utils.h"

PreDnsRecordManager& PreDnsRecordManager::getInstance() {
    static PreDnsRecordManager& manager =
        *new PreDnsRecordManager();  // never destroyed: threads may use it during exit
    return manager;
}

void PreDnsRecordManager::parsePreDnsRecord(const std::string& text) {
    auto records = std::make_shared<RecordMap>();
    std::vector<std::string> entries;
    velora::StringUtils::splitString(text, entries, "|");
    for (const auto& entry : entries) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq + 1 == entry.size()) continue;
        (*records)[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::shared_ptr<const RecordMap> installed = std::move(records);
    std::lock_guard lock(_mutex);
    _records.swap(installed);
}

std::string PreDnsRecordManager::getPreDnsRecord(const std::string& host) const {
    std::shared_ptr<const RecordMap> records;
    {
        std::lock_guard lock(_mutex);
        records = _records;
    }
    const auto it = records->find(host);
    return it == records->end() ? std::string() : it->second;
}
