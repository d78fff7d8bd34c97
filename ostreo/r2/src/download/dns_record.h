#pragma once

// Back-up addresses of one host, handed out one at a time (in text order)
// after a failed connection, until they are armed again. Filled from a text
// "host=ip,ip,...". Not thread-safe: used by its owner's thread alone.

#include <map>
#include <string>

class DNSRecord {
public:
    // Replaces the host with the text before the first "=" and arms every
    // address after it (new ones are added). A text without "=" changes
    // nothing. Always true.
    bool addBackRecord(const std::string& text);

    // The next address not yet handed out, or "" when all were, or when the
    // record has a host that the URL does not contain.
    std::string getBackRecord(const std::string& url);

private:
    std::map<std::string, bool> _records;  // address -> not yet handed out
    std::string _host;
};
