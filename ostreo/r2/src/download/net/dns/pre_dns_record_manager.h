#pragma once

// Addresses the embedding application resolved in advance, per host, from the
// option "rw.global.pre_dns_record" ("host=ip,ip|host=ip"). The map is
// immutable once installed and replaced as a whole; thread-safe (parsed on
// the option thread, read on the range tasks' loops).

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PreDnsRecordManager {
public:
    static PreDnsRecordManager& getInstance();

    // Installs the records of the text in place of the old ones (an empty
    // text clears them). Entries without "=" or with an empty record are
    // skipped; a later entry for a host wins.
    void parsePreDnsRecord(const std::string& text);
    // The record of exactly this host, or "".
    std::string getPreDnsRecord(const std::string& host) const;

private:
    using RecordMap = std::map<std::string, std::string>;

    mutable std::mutex _mutex;
    std::shared_ptr<const RecordMap> _records = std::make_shared<const RecordMap>();
};
